/*
 * Tests the default log target end to end: the shape of each written line, the level threshold,
 * cutting of formatted messages, credential masking and token skipping, refusal of links, counting
 * in the registry, and the lock that serialises writers across processes. That lock is a System V
 * semaphore set found by ftok of the log path, with a file lock as the fallback. The fixture pins
 * TZ to UTC and sends the settings' home and system roots into a scratch folder, so that
 * kFixedTimeMs formats to a known date and every path stays in that folder. Several tests fork
 * writers, kill them, or run a second user, to show that lines stay whole and that no wait is left
 * without a bound.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <chrono>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "compat/platform/settings.h"
#include "foundation/log/log_file_lock.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_masking.h"
#include "foundation/log/log_sink.h"
#include "foundation/log/log_target_default.h"
#include "foundation/log/log_target_registry.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/log_key.h"
#include "foundation/tests/support/process_watch.h"
#include "foundation/tests/support/scratch_dir.h"

namespace {

// 2026-12-13 05:56:21.007 UTC.
constexpr uint64_t kFixedTimeMs = 1797141381007ull;

// A missing file leaves the stream failed, so getline stops at once and the result is empty.
// WritesBeforeOpenAreDropped relies on this. Each line comes back without its newline.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True when text matches pattern, where '9' stands for any digit.
bool matchesDigits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// An empty field counts as not all digits, so a missing tid or uid field fails the check.
bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The message field of a line: what lies between the tenth separator and the last one.
std::string messageOf(const std::string& line) {
  size_t at = 0;
  // A line has eleven fields, each followed by " | ": date, level, four categories, context,
  // module, tid, uid and message. After ten separators, at is the first character of the message.
  // For example, in "d | [INFO] | c1 | c2 | c3 | c4 | ctx | mod | 7 | 0 | msg | ", at lands on
  // "msg", and the length size - at - 3 drops the final separator. A " | " inside the message is
  // kept, because counting stops at ten.
  for (int i = 0; i < 10; ++i) at = line.find(" | ", at) + 3;
  return line.substr(at, line.size() - at - 3);
}

class LogTargetTest : public ::testing::Test {
 protected:
  // Whether TZ was set is stored apart from its value, so that TearDown can unset TZ instead of
  // leaving it empty. tzset makes the time conversion pick up UTC before any line is written.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    compat::Settings::instance().setHomeRoot(dir.sub("home"));
    compat::Settings::instance().setSystemRoot(dir.sub("root"));
    std::filesystem::create_directories(dir.sub("home"));
    std::filesystem::create_directories(logs);
  }
  // Resets the settings first, then restores TZ and calls tzset again, so later tests see the zone
  // they started with.
  void TearDown() override {
    compat::Settings::instance().reset();
    if (hadTz_)
      setenv("TZ", savedTz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  // Writes an entry with a printf argument list, as a logger does.
  static void writef(zuvu::LogTargetDefault& t, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The context fields passed here are the ones the prefix in
    // TwoProcessesWritingAtOnceProduceWholeLines expects. The address of the va_list marks the
    // text as a format.
    t.write(level, "", "Admin", "QevB", "Workflow", "", "QevB", format, &args, kFixedTimeMs, true);
    va_end(args);
  }
  static void writeText(zuvu::LogTargetDefault& t, int level, const char* text) {
    // Passing nullptr for the argument list writes the text as it is, with no formatting, so "%"
    // sequences survive (see ExpandedMessagesAreCutTextIsNot).
    t.write(level, "", "", "", "", "", "", text, nullptr, kFixedTimeMs, true);
  }

  // dir must be declared before logs and path, because both are initialised from it in declaration
  // order.
  ScratchDir dir;
  std::string logs = dir.sub("logs");
  std::string path = logs + "/Qev.log";

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(LogTargetTest, LineHasEveryFieldFollowedByTheSeparator) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  t.write(zuvu::LOG_LEVEL_INFO, "c1", "c2", "c3", "c4", "ctx", "mod", "msg", nullptr, kFixedTimeMs, true);
  t.write(zuvu::LOG_LEVEL_ERROR, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "e", nullptr, kFixedTimeMs,
          true);
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  // The ninth and tenth fields are the writing thread's id and the effective uid.
  const std::string ids = std::to_string(gettid()) + " | " + std::to_string(geteuid());
  // The date reads as month/day/two-digit year, then the time, with milliseconds after a colon.
  // Null categories in the second line become empty fields, which is why the separators there show
  // two spaces.
  EXPECT_EQ(lines[0], "12/13/26 05:56:21:007 | [INFO] | c1 | c2 | c3 | c4 | ctx | mod | " + ids + " | msg | ");
  EXPECT_EQ(lines[1], "12/13/26 05:56:21:007 | [ERROR] |  |  |  |  |  |  | " + ids + " | e | ");
}

TEST_F(LogTargetTest, CurrentTimeIsUsedForTimeZero) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  t.write(zuvu::LOG_LEVEL_INFO, "", "", "", "", "", "", "now", nullptr, 0, true);
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  // With time 0 the clock is read at write time, so only the shape of the date and level can be
  // checked.
  const std::string shape = "99/99/99 99:99:99:999 | [INFO] | ";
  EXPECT_TRUE(matchesDigits(lines[0].substr(0, shape.size()), shape)) << lines[0];
}

TEST_F(LogTargetTest, EntriesBelowTheThresholdAreNotWritten) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  // Only the WARN entry reaches the file, because INFO is below this threshold.
  t.setLogLevel(zuvu::LOG_LEVEL_WARN);
  ASSERT_TRUE(t.open());
  writeText(t, zuvu::LOG_LEVEL_INFO, "hidden");
  writeText(t, zuvu::LOG_LEVEL_WARN, "shown");
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]), "shown");
}

TEST_F(LogTargetTest, ExpandedMessagesAreCutTextIsNot) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  const std::string big(5000, 'x');
  writef(t, zuvu::LOG_LEVEL_INFO, "%s", big.c_str());
  writeText(t, zuvu::LOG_LEVEL_INFO, big.c_str());
  writeText(t, zuvu::LOG_LEVEL_INFO, "100% done %d");
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 3u);
  // A formatted message of 5000 characters is cut to 4094. The same text passed without arguments
  // is written whole.
  EXPECT_EQ(messageOf(lines[0]), std::string(4094, 'x'));
  EXPECT_EQ(messageOf(lines[1]), big);
  EXPECT_EQ(messageOf(lines[2]), "100% done %d");
}

TEST_F(LogTargetTest, MessagesWithATokenAreSkippedAtWarn) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  t.setLogLevel(zuvu::LOG_LEVEL_TRACE);
  ASSERT_TRUE(t.open());
  // The target runs at TRACE so that DEBUG entries are written at all. The formatted message
  // carries a token in two parts, so its line is replaced by a fixed WARN message. The second
  // message has only a first part and is written unchanged at DEBUG.
  writef(t, zuvu::LOG_LEVEL_DEBUG, "Authorization: Bearer %s", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln");
  writeText(t, zuvu::LOG_LEVEL_DEBUG, "payload eyJ but no second part");
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" | [WARN] | "), std::string::npos);
  EXPECT_EQ(messageOf(lines[0]), "Found access/device token. Log skipped.");
  EXPECT_NE(lines[1].find(" | [DEBUG] | "), std::string::npos);
  EXPECT_EQ(messageOf(lines[1]), "payload eyJ but no second part");
}

struct MaskCase {
  const char* in;
  const char* out;
};

TEST(LogMasking, MasksEveryCredentialElement) {
  // The cases show that the open and close tags match regardless of case and that every element of
  // a key is masked. A masked value becomes "****" whatever its length. An empty element, an
  // element with no end tag and an element with attributes are left as they are.
  const MaskCase cases[] = {
      {"<ProxyPassword>s3cret</PROXYPASSWORD>", "<ProxyPassword>****</PROXYPASSWORD>"},
      {"<user>ann</user><username>ann2</username>", "<user>****</user><username>****</username>"},
      {"<proxy-user>a</proxy-user><proxy-password>b</proxy-password>",
       "<proxy-user>****</proxy-user><proxy-password>****</proxy-password>"},
      {"<proxyusername>a</proxyusername><proxyuser>b</proxyuser><proxypass>c</proxypass>",
       "<proxyusername>****</proxyusername><proxyuser>****</proxyuser><proxypass>****</proxypass>"},
      // Every element of a key, not only the first.
      {"<password>one</password> and <password>two</password>", "<password>****</password> and <password>****</password>"},
      {"<password></password> then <password>x</password>", "<password></password> then <password>****</password>"},
      {"<password>no end", "<password>no end"},
      {"<password type=\"x\">kept</password>", "<password type=\"x\">kept</password>"},
      {"no markup at all", "no markup at all"},
  };
  for (const auto& c : cases) {
    std::string message = c.in;
    zuvu::maskCredentials(message, zuvu::defaultCredentialKeys());
    EXPECT_EQ(message, c.out) << c.in;
  }
}

TEST(LogMasking, TokenNeedsASecondPartAfterTheFirst) {
  // The token check needs a ".eyJ" part after an earlier "eyJ". In the second string the dotted
  // part comes first, so it does not count.
  EXPECT_TRUE(zuvu::containsToken("a eyJx.eyJy.z"));
  EXPECT_FALSE(zuvu::containsToken("a .eyJy then eyJx"));
  EXPECT_FALSE(zuvu::containsToken("plain"));
}

TEST_F(LogTargetTest, CredentialsAreMaskedInTheWrittenLine) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  // The credentials arrive through the %s argument, so masking is applied to the expanded message.
  writef(t, zuvu::LOG_LEVEL_INFO, "proxy %s", "<PROXYPASSWORD>pw1</PROXYPASSWORD><proxypassword>pw2</proxypassword>");
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]), "proxy <PROXYPASSWORD>****</PROXYPASSWORD><proxypassword>****</proxypassword>");
}

TEST_F(LogTargetTest, ALinkAtTheLogPathIsReplacedByAPrivateFile) {
  const std::string elsewhere = dir.write("elsewhere.txt", "do not touch\n");
  // A link planted at the log's name must be replaced by a regular file of mode 0644 that belongs
  // to the target. The file it pointed at must keep its one line.
  std::filesystem::create_symlink(elsewhere, path);
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  writeText(t, zuvu::LOG_LEVEL_INFO, "line");
  t.close();
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readLines(elsewhere), std::vector<std::string>{"do not touch"});
}

TEST_F(LogTargetTest, LinkedParentFolderOrHardLinkedFileIsRefused) {
  // A log folder reached through a symlink is refused by both setLogLocation and open. So is a log
  // file with a second hard link.
  std::filesystem::create_symlink(logs, dir.sub("linked"));
  zuvu::LogTargetDefault viaLink("installer");
  EXPECT_FALSE(viaLink.setLogLocation("Qev.log", dir.sub("linked").c_str()));
  EXPECT_FALSE(viaLink.open());

  const std::string other = dir.write("other.log", "");
  std::filesystem::create_hard_link(other, path);
  zuvu::LogTargetDefault hardLinked("installer");
  EXPECT_FALSE(hardLinked.setLogLocation("Qev.log", logs.c_str()));
  EXPECT_FALSE(hardLinked.open());
}

// Adding the same target a second time does not raise either count, so a single removal drops it
// from the registry and closes it.
TEST_F(LogTargetTest, ATargetRegisteredTwiceCountsOnceAndOneRemovalClosesIt) {
  zuvu::LogTargetDefault t("registered-twice");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  zuvu::LogTargetRegistry& registry = zuvu::LogTargetRegistry::instance();
  ASSERT_TRUE(registry.addTarget(&t));
  ASSERT_TRUE(registry.addTarget(&t));
  EXPECT_EQ(registry.targetCount("registered-twice"), 1u);
  EXPECT_EQ(t.registrationCount(), 1);
  EXPECT_TRUE(registry.removeTarget(&t));
  EXPECT_FALSE(t.isOpen());
  EXPECT_EQ(registry.targetCount("registered-twice"), 0u);
}

// With neither a callback nor a logger installed a module's message goes nowhere, and is not
// kept for a sink installed later.
TEST(LogSink, AMessageWithNoSinkIsDropped) {
  // Clears both the callback and the logger before the first message is sent.
  ZUVUUtils::setLogSink(nullptr, nullptr);
  zuvu::utilLog(nullptr, "XMLParser", zuvu::LOG_LEVEL_ERROR, "nobody hears %s", "this");
  // Only the message sent after the capture is installed is seen, and it arrives already
  // formatted.
  LogCapture capture;
  zuvu::utilLog(nullptr, "XMLParser", zuvu::LOG_LEVEL_ERROR, "heard %d", 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "heard 1");
}

TEST_F(LogTargetTest, WritesBeforeOpenAreDropped) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  // Even a FATAL entry is dropped while the target is not open, and nothing is written to the
  // path.
  writeText(t, zuvu::LOG_LEVEL_FATAL, "nowhere");
  EXPECT_TRUE(readLines(path).empty());
}

using logkey::giveTheLogAFreeKey;
using logkey::semSetFor;

TEST_F(LogTargetTest, TheLastCloserRemovesTheSemaphoreSet) {
  giveTheLogAFreeKey(path);
  zuvu::LogTargetDefault a("a"), b("b");
  ASSERT_TRUE(a.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(b.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  EXPECT_TRUE(a.hasSemaphoreLock());
  const int semId = semSetFor(path);
  ASSERT_NE(semId, -1);
  // Semaphore 0 of the set counts the targets that have the log open. With a and b open it reads
  // 2, and the set is removed only when the count is released by the last close.
  EXPECT_EQ(semctl(semId, 0, GETVAL), 2);
  a.close();
  EXPECT_EQ(semSetFor(path), semId);
  b.close();
  EXPECT_EQ(semSetFor(path), -1);
}

// The child builds its target on the heap and then kills itself with SIGKILL, so no close or
// destructor gives back its registration. _exit(1) keeps a failing child out of the rest of the
// test run.
TEST_F(LogTargetTest, AKilledWriterLeavesTheSetForTheNextOpen) {
  const pid_t child = fork();
  if (child == 0) {
    auto* t = new zuvu::LogTargetDefault("child");
    const bool ok = t->setLogLocation("Qev.log", logs.c_str()) && t->open();
    if (!ok) _exit(1);
    raise(SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The set outlives the killed writer, and a later open joins that same set instead of making a
  // new one.
  const int semId = semSetFor(path);
  ASSERT_NE(semId, -1);
  {
    zuvu::LogTargetDefault t("installer");
    ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
    ASSERT_TRUE(t.open());
    EXPECT_EQ(semSetFor(path), semId);
    writeText(t, zuvu::LOG_LEVEL_INFO, "after");
  }
  EXPECT_EQ(semSetFor(path), semId);  // the killed writer's registration stays
  // The dead writer's count can never be released, so the test removes the set itself to leave the
  // key free for later tests.
  semctl(semId, 0, IPC_RMID);
  EXPECT_EQ(readLines(path).size(), 1u);
}

// Two forked writers each append 400 long lines at the same moment. Every line must come out
// whole: the full prefix, numeric tid and uid, a message of the form "A 0000 ppp…", and the
// closing separator. Exactly 400 lines must belong to each writer.
TEST_F(LogTargetTest, TwoProcessesWritingAtOnceProduceWholeLines) {
  giveTheLogAFreeKey(path);
  constexpr int kLines = 400;
  const std::string padding(300, 'p');
  std::vector<pid_t> children;
  for (char who : {'A', 'B'}) {
    const pid_t child = fork();
    if (child == 0) {
      int code = 1;
      {
        // The inner scope lets the target's destructor close the log before _exit. _exit skips the
        // test framework's teardown in the child.
        zuvu::LogTargetDefault t("writer");
        if (t.setLogLocation("Qev.log", logs.c_str()) && t.open()) {
          for (int i = 0; i < kLines; ++i) writef(t, zuvu::LOG_LEVEL_INFO, "%c %04d %s", who, i, padding.c_str());
          code = 0;
        }
      }
      _exit(code);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u * kLines);
  const std::string prefix = "12/13/26 05:56:21:007 | [INFO] |  | Admin | QevB | Workflow |  | QevB | ";
  int a = 0;
  for (const auto& line : lines) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const size_t tidEnd = line.find(" | ", prefix.size());
    const size_t uidEnd = line.find(" | ", tidEnd + 3);
    ASSERT_NE(uidEnd, std::string::npos) << line;
    EXPECT_TRUE(allDigits(line.substr(prefix.size(), tidEnd - prefix.size()))) << line;
    EXPECT_TRUE(allDigits(line.substr(tidEnd + 3, uidEnd - tidEnd - 3))) << line;
    const std::string message = messageOf(line);
    // The pattern is built from the message's own first letter, so only the four digits and the
    // padding are checked here. The letter is checked on the next line.
    ASSERT_TRUE(matchesDigits(message, std::string(1, message[0]) + " 9999 " + padding)) << line;
    ASSERT_TRUE(message[0] == 'A' || message[0] == 'B') << line;
    ASSERT_EQ(line.substr(line.size() - 3), " | ");
    a += message[0] == 'A';
  }
  EXPECT_EQ(a, kLines);
  // Both writers closed normally, so the last close removed the set.
  EXPECT_EQ(semSetFor(path), -1);
}

TEST_F(LogTargetTest, WithoutASemaphoreSetLinesStillGetWrittenUnderAFileLock) {
  giveTheLogAFreeKey(path);
  // A set of the wrong shape under the log's key: the target cannot have its own.
  const int blocker = semget(ftok(path.c_str(), zuvu::LogFileLock::kProjectId), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(blocker, -1);
  testing::internal::CaptureStderr();
  {
    zuvu::LogTargetDefault t("installer");
    ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
    ASSERT_TRUE(t.open());
    EXPECT_FALSE(t.hasSemaphoreLock());
    writeText(t, zuvu::LOG_LEVEL_INFO, "kept");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // The blocking set is removed only after the target has closed, so it stays in the way for the
  // whole write.
  semctl(blocker, 0, IPC_RMID);
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]), "kept");
  // Warned at most once per process (another test may have triggered it first).
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(LogTargetTest, ASetRemovedUnderAnOpenTargetFallsBackToTheFileLock) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  ASSERT_TRUE(t.hasSemaphoreLock());
  // The set is removed while the target is open. The next write must notice, fall back to the file
  // lock and still write its line. The warning it prints is captured so that it stays off the
  // console.
  semctl(semSetFor(path), 0, IPC_RMID);
  testing::internal::CaptureStderr();
  writeText(t, zuvu::LOG_LEVEL_INFO, "still here");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(t.hasSemaphoreLock());
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(messageOf(lines[0]), "still here");
}

// When the lock set goes, the fallback reopens the log by its name, which may lie in a user's
// home: a pipe at the name, or a link on the way to one, is neither waited on nor followed. The
// write runs in a child; the watchdog's minutes only keep a hang from stopping the suite.
TEST_F(LogTargetTest, TheFileLockFallbackNeitherFollowsALinkNorWaitsOnAPipe) {
  namespace fs = std::filesystem;
  // The log lies below the fixture's home root, so the fallback reopens it by a name inside a
  // user's home. The fifo in a separate folder is what the planted links point at.
  const std::string logsInHome = dir.sub("home/Library/Logs");
  const std::string inHome = logsInHome + "/Qev.log";
  const std::string pipes = dir.sub("pipes");
  fs::create_directories(pipes);
  ASSERT_EQ(::mkfifo((pipes + "/Qev.log").c_str(), 0666), 0);
  struct Case {
    const char* what;
    std::function<bool()> plant;
  };
  // Each case runs after the target has opened with its semaphore lock. The case puts a fifo at
  // the name, a link to the fifo at the name, or a link to the pipes folder in place of the Logs
  // folder. Renaming first keeps the real file or folder aside.
  const Case cases[] = {
      {"a pipe at the name",
       [&] { return ::rename(inHome.c_str(), (inHome + ".aside").c_str()) == 0 && ::mkfifo(inHome.c_str(), 0666) == 0; }},
      {"a link at the name to a pipe",
       [&] {
         return ::rename(inHome.c_str(), (inHome + ".aside").c_str()) == 0 &&
                ::symlink((pipes + "/Qev.log").c_str(), inHome.c_str()) == 0;
       }},
      {"a link on the way to a pipe",
       [&] {
         return ::rename(logsInHome.c_str(), (logsInHome + ".aside").c_str()) == 0 &&
                ::symlink(pipes.c_str(), logsInHome.c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilding home/Library gives each case a fresh folder and a fresh log.
    fs::remove_all(dir.sub("home/Library"));
    fs::create_directories(logsInHome);
    giveTheLogAFreeKey(inHome);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int code = 0;
      {
        zuvu::LogTargetDefault t("installer");
        // The exit code shows which step failed: 2 for setting up or opening, 3 for planting or
        // removing the set, and 4 for a target that still claims the semaphore lock after the
        // write.
        if (!t.setLogLocation("Qev.log", logsInHome.c_str()) || !t.open() || !t.hasSemaphoreLock()) code = 2;
        const int set = semSetFor(inHome);
        if (code == 0 && (!c.plant() || semctl(set, 0, IPC_RMID) != 0)) code = 3;
        if (code == 0) {
          writeText(t, zuvu::LOG_LEVEL_INFO, "after the set went");
          if (t.hasSemaphoreLock()) code = 4;
        }
      }
      ::_exit(code);
    }
    int status = 0;
    pid_t done = 0;
    // The child is polled every 20 ms for up to three minutes. A child still running then is taken
    // to be waiting on the pipe, is killed and reaped, and the next case runs.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUp)
      ::usleep(20000);
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the fallback waited on the pipe";
      continue;
    }
    // A result other than the child's pid would be a waitpid error.
    ASSERT_EQ(done, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A process of uid/gid 65534 that does `take` and keeps what it took until it is ended: the
// console user holding what a root writer of the user's log waits for.
class OtherUserHolding {
 public:
  // The pipe reports whether take succeeded. The parent blocks on its one-byte read, and a child
  // that dies before answering closes the write end, so the read returns 0 and taken_ stays false.
  explicit OtherUserHolding(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Supplementary groups are dropped and the gid is set before the uid, because after setuid
      // the process could no longer change its groups or gid.
      const bool took = ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && take();
      const char answer = took ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      // The child stays alive, holding its descriptor, flock or semaphore, until end() kills it.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    taken_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
  }
  ~OtherUserHolding() { end(); }
  OtherUserHolding(const OtherUserHolding&) = delete;
  OtherUserHolding& operator=(const OtherUserHolding&) = delete;

  bool taken() const { return taken_; }
  // Ends the process, and with it the locks it held (not a value it set).
  void end() {
    // A second call does nothing, because pid_ is set to -1 after the child is reaped. This lets
    // the test end the user early and the destructor call end() again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool taken_ = false;
};

// As root, writing the console user's log while that user (a real uid 65534 process) holds or
// sets what the write lock is made of: the line is written within the lock's short bound, and the
// run goes on. The minute's guard only turns a wait without a bound into a failure.
TEST_F(LogTargetTest, AsRootALockTheUserHoldsHoldsALineOnlyWithinItsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The user reaches the log through the scratch folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // ftok depends on the file's inode, so the key is worked out again after each case recreates the
  // log.
  const auto key = [&] { return ftok(path.c_str(), zuvu::LogFileLock::kProjectId); };
  struct Case {
    const char* what;
    bool rootOpensFirst;
    std::function<bool()> take;
  };
  // Semaphore 1 is the write lock, and a value of 0 means taken. The first case gives the user a
  // fresh two-semaphore set before root opens. The second sets root's own set to taken. The third
  // holds flock on the log and fills the key with a one-semaphore set, so root must take the flock
  // fallback.
  const Case cases[] = {
      {"the user makes the set first, its write lock taken", false,
       [&] { return semget(key(), 2, IPC_CREAT | IPC_EXCL | 0666) != -1; }},
      {"the user sets root's own set to taken", true,
       [&] {
         const int set = semget(key(), 2, 0);
         return set != -1 && semctl(set, 1, SETVAL, 0) == 0;
       }},
      {"the user holds the file lock of the fallback", false,
       [&] {
         const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         return fd != -1 && ::flock(fd, LOCK_EX) == 0 && semget(key(), 1, IPC_CREAT | IPC_EXCL | 0666) != -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    giveTheLogAFreeKey(path);
    ::chmod(path.c_str(), 0644);
    zuvu::LogTargetDefault t("installer");
    ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
    if (c.rootOpensFirst) {
      ASSERT_TRUE(t.open());
    }
    OtherUserHolding user(c.take);
    ASSERT_TRUE(user.taken());
    testing::internal::CaptureStderr();
    // When root does not open first, the open happens inside the guarded work, because it may meet
    // the user's set there.
    bool opened = c.rootOpensFirst;
    // The second lambda ends the user's process and removes the set under the key, releasing
    // whatever the first lambda could be waiting on. byItself tells whether the writes finished
    // without needing that release.
    const bool byItself = testwatch::returnsByItself(
        [&] {
          if (!opened) opened = t.open();
          writeText(t, zuvu::LOG_LEVEL_INFO, "past the user's lock");
          writeText(t, zuvu::LOG_LEVEL_INFO, "and the run goes on");
        },
        [&] {
          user.end();
          semctl(semget(key(), 0, 0), 0, IPC_RMID);
        });
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(byItself);
    EXPECT_TRUE(opened);
    // Removes any leftover process and set, so the next case starts with neither.
    user.end();
    t.close();
    semctl(semget(key(), 0, 0), 0, IPC_RMID);
    const auto lines = readLines(path);
    // Both lines must be in the file, showing the write went past the user's lock within its bound
    // and a later write still worked.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(messageOf(lines[0]), "past the user's lock");
    EXPECT_EQ(messageOf(lines[1]), "and the run goes on");
  }
}

}  // namespace

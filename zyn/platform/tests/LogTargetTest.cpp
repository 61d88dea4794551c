/*
 * Exercises LogTargetDefault end to end: how one record or header line is laid out and redacted,
 * how the level comes from a control file or marker files, how log files are created, rotated and
 * protected from planted links, and how the factory's own target copes with many threads. The
 * fixture sets the time zone to one hour east of UTC and installs a fixed wall clock at 2024-05-01
 * 12:07:09.042 UTC. That is why rotated copies carry "2024-05-01 13-07-09-042" in their names.
 * Targets are built in the order ReadLogControlOverride, SetLogFile, then Initialize, Write and
 * Close.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogTargetDefault.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

using test::ModeOf;
using test::ReadAll;
using test::WriteAll;
namespace fs = std::filesystem;

// Record times of the tests: 2026-12-13T09:11:12.045 UTC, written one hour east of UTC.
const int64_t kRecordMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              test::UtcInstant(2026, 12, 13, 9, 11, 12, 45).time_since_epoch())
                              .count();

// Declared apart so that the format attribute can mark parameter 5 as the printf format and the
// arguments from 6 on as its values. The compiler then checks each call's arguments against its
// format.
bool WriteRecord(LogTargetDefault& target, int32_t level, const char* errorId, int64_t timeMs, const char* format, ...)
    ZYN_PRINTF_FORMAT(5, 6);
bool WriteRecord(LogTargetDefault& target, int32_t level, const char* errorId, int64_t timeMs, const char* format,
                 ...) {
  va_list args;
  va_start(args, format);
  // Session, product, library and sub-component are fixed, and the extra field is empty. Write's
  // result is handed back even when the level filters the record out.
  const bool sized = target.Write(level, "S1", "ZYN", "zyn-lib", "DataStorage", errorId, "", format, args, timeMs);
  va_end(args);
  return sized;
}

// Splits the file at newlines, so a trailing newline adds no empty last entry. The count then
// equals the number of records written.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogTargetTest : public ::testing::Test {
 protected:
  // A target on `fileName` in the SDK log folder, level files read for `appId`, brought up.
  std::unique_ptr<LogTargetDefault> MakeTarget(const std::string& fileName, const std::string& appId = "",
                                               int32_t level = kLogInfo) {
    // The level override is read before the file is named, as the target expects.
    auto target = std::make_unique<LogTargetDefault>("ZYN");
    target->ReadLogControlOverride(level, appId);
    target->SetLogFile(fileName.c_str(), "");
    return target;
  }
  std::string InFolder(const std::string& name) const { return roots_.SdkLogFolder() + "/" + name; }
  // Names in the SDK log folder that start with `prefix`.
  std::vector<std::string> Rotated(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(roots_.SdkLogFolder())) {
      const std::string name = entry.path().filename().string();
      // rfind at position 0 is a starts-with test. Callers pass the prefix with a trailing space,
      // so the live "name.log" file is never counted among the rotated copies.
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  // "UTC-1" in POSIX notation is one hour east of UTC. It yields the +0100 offset in record
  // timestamps.
  test::ScopedTimeZone zone_{"UTC-1"};
  test::ScopedSdkRoots roots_;
  // Members are built in declaration order, so the clock exists before scopedClock_ takes its
  // address. They are destroyed in reverse, so the scope ends before the clock does.
  test::FixedWallClock clock_{test::UtcInstant(2024, 5, 1, 12, 7, 9, 42)};
  compat::ScopedClock scopedClock_{&clock_};
};

TEST_F(LogTargetTest, RecordLineFieldsAndRedaction) {
  LogTargetDefault target("ZYN");
  std::string line;
  const std::string thread = GetThreadIdString();
  // The timestamp is local time with the milliseconds after a colon. Quotes inside the message are
  // written as they are, not escaped.
  target.FormatRecord("S1", "zyn-lib", "DataStorage", "", "hello \"there\"", kRecordMs, line);
  EXPECT_EQ(line, "SessionID=S1 Timestamp=2026-12-13T10:11:12:045+0100 ThreadID=" + thread +
                      " Component=zyn-lib_DataStorage Description=\"hello \"there\"\"");
  // The last record time is kept in seconds: kRecordMs / 1000.
  EXPECT_EQ(target.GetLastRecordTime(), kRecordMs / 1000);
  // An empty sub-component still leaves "zyn-lib_". An error id adds ErrorID, and an empty message
  // leaves out Description altogether.
  target.FormatRecord("", "zyn-lib", "", "E42", "", kRecordMs, line);
  EXPECT_EQ(line,
            "SessionID= Timestamp=2026-12-13T10:11:12:045+0100 ThreadID=" + thread + " Component=zyn-lib_ ErrorID=E42");

  // Judged by these rows, an "eyJ" header later followed by ".eyJ" replaces the whole message with
  // the token notice, and "password=" replaces it with "Log skipped.". The token notice wins when
  // both appear. A lone header, or ".eyJ" before the header, passes unchanged.
  const std::pair<std::string, std::string> redactions[] = {
      {"token eyJhbGciOi.eyJzdWIi.sig", "Found access/device token. Log skipped."},
      {"header eyJabc without payload", "header eyJabc without payload"},
      {"only .eyJ then eyJ", "only .eyJ then eyJ"},
      {"user=a password=b", "Log skipped."},
      {"eyJa.eyJb password=c", "Found access/device token. Log skipped."},
  };
  for (const auto& [message, written] : redactions) {
    target.FormatRecord("S", "zyn-lib", "M", "", message, kRecordMs, line);
    EXPECT_EQ(line.substr(line.find("Description=")), "Description=\"" + written + "\"") << message;
  }

  // The FormatHeader arguments are session, codec, device, OS user and extra, then the output
  // line.
  target.FormatHeader("", "codec", "", "501", "extra", line);
  EXPECT_EQ(line.substr(0, 10), "Timestamp=");
  EXPECT_NE(line.find(" CodecID=codec DeviceID= OSUserID=501 "), std::string::npos) << line;
  // Only the last field's value is checked; its nine-character key is skipped.
  EXPECT_EQ(line.substr(line.rfind(' ') + 1).substr(9), "=extra");
}

// A forked child's thread has an id of its own, not the copy of its parent's.
TEST(ThreadIdTest, ThreadIdsAreTheKernelsAlsoAfterFork) {
  const std::string parent = GetThreadIdString();
  // Ids are the kernel's thread ids, not a library's own numbering.
  EXPECT_EQ(parent, std::to_string(::gettid()));
  std::string other;
  std::thread([&] { other = GetThreadIdString(); }).join();
  EXPECT_NE(other, parent);
  const pid_t child = ::fork();
  // The child reports through its exit code. _exit keeps it from running the parent's copied exit
  // handlers and stream buffers.
  if (child == 0) ::_exit(GetThreadIdString() == std::to_string(::gettid()) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LogTargetTest, WritesFilteredRecordsAndCapsTheMessage) {
  auto target = MakeTarget("ZYNClient_app.log");
  ASSERT_TRUE(target->Initialize());
  // A record below the level is dropped without error. Only two lines reach the file.
  EXPECT_TRUE(WriteRecord(*target, kLogDebug, "", 0, "below the level"));
  EXPECT_TRUE(WriteRecord(*target, kLogInfo, "", 0, "%s", std::string(5000, 'm').c_str()));
  EXPECT_TRUE(WriteRecord(*target, kLogError, "7", 0, "n=%d", 5));
  const std::vector<std::string> lines = Lines(InFolder("ZYNClient_app.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Description=\"" + std::string(4094, 'm') + "\""), std::string::npos);
  // 14 is the length of the 13 characters of Description=" plus the closing quote.
  EXPECT_EQ(lines[0].size() - lines[0].find("Description=") - 14, 4094u);
  EXPECT_NE(lines[1].find(" ErrorID=7 Description=\"n=5\""), std::string::npos);
  // A header line is written whatever the level, giving a third line.
  target->WriteHeader("S1", "c", "d", "u", "");
  EXPECT_EQ(Lines(InFolder("ZYNClient_app.log")).size(), 3u);
  EXPECT_TRUE(target->Close());
}

TEST_F(LogTargetTest, LevelFromTheControlFileOrTheMarkers) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    int32_t requested;
    int32_t expected;
  };
  const std::string control = "ZYNClient_app.zynlogcontrolconfig";
  // Read from the rows: a valid control file decides the level, and an unrecognised word in it
  // still ends the search at info. The OverwriteZynLogControl.config marker ignores the control
  // file. A control file that fails to parse or whose level is unusable falls back to the marker
  // files. A 0xFF byte ends the reading. ZYNClientDefault.debug ends the search at debug, and
  // rvt.debug never makes a more verbose request less verbose.
  const Case cases[] = {
      {"nothing", {}, kLogInfo, kLogInfo},
      {"control file wins over markers",
       {{control, "{\"level\":\"debug\"}"}, {"ZYNClientDefault.trace", ""}},
       kLogInfo,
       kLogDebug},
      {"overwrite switches the control file off",
       {{control, "{\"level\":\"debug\"}"}, {"OverwriteZynLogControl.config", ""}, {"ZYNClientDefault.trace", ""}},
       kLogInfo,
       kLogTrace},
      {"control file of another level", {{control, "{\"level\":\"ERROR\"}"}}, kLogInfo, kLogError},
      {"unknown word", {{control, "{\"level\":\"verbose\"}"}, {"rvt.trace", ""}}, kLogDebug, kLogInfo},
      {"unparsable control file", {{control, "{level"}, {"rvt.debug", ""}}, kLogInfo, kLogDebug},
      {"control file nested deeper than the JSON reader's limit",
       {{control, "{\"level\":" + std::string(2000, '[') + std::string(2000, ']') + "}"}, {"rvt.debug", ""}},
       kLogInfo,
       kLogDebug},
      {"member of the wrong type",
       {{control, "{\"minFileUploadSize\":\"big\"}"}, {"rvt.trace", ""}},
       kLogInfo,
       kLogTrace},
      {"read up to a 0xFF byte", {{control, "{\"level\":\"WARN\"}\xff garbage"}}, kLogInfo, kLogWarn},
      {"default debug marker ends the search",
       {{"ZYNClientDefault.debug", ""}, {"rvt.trace", ""}},
       kLogDebug,
       kLogDebug},
      {"default debug marker lowers", {{"ZYNClientDefault.debug", ""}, {"rvt.trace", ""}}, kLogError, kLogDebug},
      {"rvt debug only lowers", {{"rvt.debug", ""}}, kLogTrace, kLogTrace},
  };
  for (const Case& c : cases) {
    // The folder is emptied for each case so that no earlier case's files take part.
    fs::remove_all(roots_.SdkLogFolder());
    fs::create_directories(roots_.SdkLogFolder());
    for (const auto& [name, content] : c.files) WriteAll(InFolder(name), content);
    LogTargetDefault target("ZYN");
    target.ReadLogControlOverride(c.requested, "app");
    EXPECT_EQ(target.GetLevel(), c.expected) << c.what;
    // The rotation interval stays 1800 s whatever the files hold.
    EXPECT_EQ(target.GetRotationCheckInterval(), 1800) << c.what;
  }
}

TEST_F(LogTargetTest, BadNamesDisableTheTarget) {
  LogTargetDefault target("ZYN");
  // A name holding a directory part is refused, and the refusal disables the target, so Initialize
  // fails too.
  EXPECT_FALSE(target.SetLogFile("dir/x.log", ""));
  EXPECT_FALSE(target.IsEnabled());
  EXPECT_FALSE(target.Initialize());

  LogTargetDefault elsewhere("ZYN");
  // A folder that does not exist is refused as well.
  EXPECT_FALSE(elsewhere.SetLogFile("x.log", (roots_.Dir() / "missing").c_str()));
  EXPECT_FALSE(elsewhere.IsEnabled());
}

TEST_F(LogTargetTest, NewFilesAre0644AndBelongToTheConsoleUser) {
  // With a zero umask, the mode read back is exactly what the target asked for.
  const mode_t oldMask = ::umask(0);
  // Only root can give a file to another user, so only then is the console user switched, to make
  // the ownership change visible.
  if (::geteuid() == 0) roots_.SetConsoleUser(65534);
  auto target = MakeTarget("ZYNClient_new.log");
  ASSERT_TRUE(target->Initialize());
  EXPECT_EQ(ModeOf(InFolder("ZYNClient_new.log")), 0644u);
  EXPECT_EQ(test::OwnerOf(InFolder("ZYNClient_new.log")), compat::Settings::instance().consoleUser()->uid);

  // The user's own file, as the user left it.
  WriteAll(InFolder("ZYNClient_old.log"), "");
  ::chmod(InFolder("ZYNClient_old.log").c_str(), 0600);
  const auto& console = compat::Settings::instance().consoleUser();
  ASSERT_EQ(::chown(InFolder("ZYNClient_old.log").c_str(), console->uid, console->gid), 0);
  auto existing = MakeTarget("ZYNClient_old.log");
  ASSERT_TRUE(existing->Initialize());
  // A file that already exists keeps its own mode; the target does not widen it to 0644.
  EXPECT_EQ(ModeOf(InFolder("ZYNClient_old.log")), 0600u);
  ::umask(oldMask);

  // A link planted where the log file goes is not written through.
  const std::string outside = roots_.Dir() / "outside";
  WriteAll(outside, "system file");
  fs::create_symlink(outside, InFolder("ZYNClient_link.log"));
  auto linked = MakeTarget("ZYNClient_link.log");
  // Initialize fails rather than follow the link, and the linked file is left unchanged.
  EXPECT_FALSE(linked->Initialize());
  EXPECT_EQ(ReadAll(outside), "system file");
}

TEST_F(LogTargetTest, NamedFileIsRotatedAtStartTheDefaultOnlyWhenLarge) {
  fs::create_directories(roots_.SdkLogFolder());
  WriteAll(InFolder("ZYNClient_app.log"), "earlier run\n");
  WriteAll(InFolder("ZYNClient_empty.log"), "");
  WriteAll(InFolder("ZYNClient_default.log"), std::string(1 << 20, 'x'));

  auto named = MakeTarget("ZYNClient_app.log");
  ASSERT_TRUE(named->Initialize());
  // A non-empty named log is rotated at start, whatever its size. The copy name adds the clock's
  // local time, and the live file is left empty.
  EXPECT_EQ(ReadAll(InFolder("ZYNClient_app 2024-05-01 13-07-09-042.log")), "earlier run\n");
  EXPECT_EQ(ReadAll(InFolder("ZYNClient_app.log")), "");
  WriteRecord(*named, kLogInfo, "", kRecordMs, "after rotation");
  EXPECT_EQ(Lines(InFolder("ZYNClient_app.log")).size(), 1u);

  ASSERT_TRUE(MakeTarget("ZYNClient_empty.log")->Initialize());
  // An empty log gets no copy.
  EXPECT_EQ(Rotated("ZYNClient_empty ").size(), 0u);

  ASSERT_TRUE(MakeTarget("ZYNClient_default.log")->Initialize());
  EXPECT_EQ(Rotated("ZYNClient_default ").size(), 0u);
  // 2 MiB is large enough for the default log to rotate at start.
  WriteAll(InFolder("ZYNClient_default.log"), std::string(2097152, 'x'));
  ASSERT_TRUE(MakeTarget("ZYNClient_default.log")->Initialize());
  EXPECT_EQ(Rotated("ZYNClient_default ").size(), 1u);
  EXPECT_EQ(fs::file_size(InFolder("ZYNClient_default.log")), 0u);
}

// A user makes the SDK log far larger than it ever grows (sparse, so it costs them nothing): its
// rotated copy keeps only the tail, as much as the log grows to, and the log is emptied.
TEST_F(LogTargetTest, ALogFarOverItsSizeIsCopiedOnlyAsItsTail) {
  fs::create_directories(roots_.SdkLogFolder());
  const std::string tail = "the last line\n";
  const uintmax_t size = 64u << 20;
  WriteAll(InFolder("ZYNClient_default.log"), "");
  // resize_file leaves a sparse hole, so the 64 MiB file takes almost no disk space.
  fs::resize_file(InFolder("ZYNClient_default.log"), size - tail.size());
  std::ofstream(InFolder("ZYNClient_default.log"), std::ios::app) << tail;
  ASSERT_TRUE(MakeTarget("ZYNClient_default.log")->Initialize());
  const auto rotated = Rotated("ZYNClient_default ");
  ASSERT_EQ(rotated.size(), 1u);
  const std::string copy = InFolder(rotated[0]);
  // Under 16 MiB: only a tail of the log is copied, not the whole file.
  EXPECT_LT(fs::file_size(copy), size / 4);
  std::ifstream in(copy, std::ios::binary);
  in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
  std::string end(tail.size(), '\0');
  in.read(end.data(), static_cast<std::streamsize>(end.size()));
  EXPECT_EQ(end, tail);
  EXPECT_EQ(fs::file_size(InFolder("ZYNClient_default.log")), 0u);
}

// Record times drive the rule: a check needs 1800 s between the last check and the last record,
// and a file of 100 KiB.
TEST_F(LogTargetTest, RotationOncePerIntervalFrom100KiB) {
  auto target = MakeTarget("ZYNClient_app.log");
  ASSERT_TRUE(target->Initialize());
  // The last check time is kept in seconds. It is turned into milliseconds here to serve as the
  // base for record times.
  const int64_t start = target->GetLastRotationCheck() * 1000;
  const std::string path = InFolder("ZYNClient_app.log");
  // Overwrites the log with exactly 100 KiB, the smallest size a check rotates.
  auto fill = [&] { WriteAll(path, std::string(102400, 'f')); };

  fill();
  WriteRecord(*target, kLogInfo, "", start + 1000 * 1000, "a");  // last record was the start
  WriteRecord(*target, kLogInfo, "", start + 1801 * 1000, "b");  // 1000 s since the check
  EXPECT_TRUE(Rotated("ZYNClient_app ").empty());
  WriteRecord(*target, kLogInfo, "", start + 1802 * 1000, "c");  // 1801 s: rotates first
  EXPECT_EQ(Rotated("ZYNClient_app ").size(), 1u);
  EXPECT_EQ(Lines(path).size(), 1u);
  // The check for c compares b's time, 1801 s, with the last check at 0 s. Since 1801 ≥ 1800, the
  // file rotates and the check time becomes 1801 s, b's time.
  EXPECT_EQ(target->GetLastRotationCheck(), start / 1000 + 1801);

  fill();
  // The last record, c at 1802 s, is only 1 s past the check at 1801 s, so there is no rotation.
  WriteRecord(*target, kLogInfo, "", start + 3000 * 1000, "d");
  WriteRecord(*target, kLogInfo, "", start + 3100 * 1000, "e");  // 1199 s since the check
  // e saw d at 3000 s, 1199 s past the check. The file was not rotated and so grew beyond the
  // fill.
  EXPECT_GT(fs::file_size(path), 102400u);
}

// The rotated copy is always a new file: a link planted at its name is not written through (nor is
// a dangling one, whose target a plain create would make), and a taken name passes the copy on to
// the next free one.
TEST_F(LogTargetTest, RotationCopyNeverWritesThroughAPlantedName) {
  fs::create_directories(roots_.SdkLogFolder());
  const std::string outside = roots_.Dir() / "outside";
  WriteAll(outside, "system file");
  // The first name links to an existing file, the -1 name is a dangling link and the -2 name is a
  // directory. The copy must skip all three.
  fs::create_symlink(outside, InFolder("ZYNClient_app 2024-05-01 13-07-09-042.log"));
  fs::create_symlink(roots_.Dir() / "made", InFolder("ZYNClient_app 2024-05-01 13-07-09-042-1.log"));
  fs::create_directories(InFolder("ZYNClient_app 2024-05-01 13-07-09-042-2.log"));
  WriteAll(InFolder("ZYNClient_app.log"), "earlier run\n");
  auto target = MakeTarget("ZYNClient_app.log");
  ASSERT_TRUE(target->Initialize());
  EXPECT_EQ(ReadAll(outside), "system file");
  EXPECT_FALSE(fs::exists(roots_.Dir() / "made"));
  // The copy lands at the first free name, -3.
  EXPECT_EQ(ReadAll(InFolder("ZYNClient_app 2024-05-01 13-07-09-042-3.log")), "earlier run\n");
  EXPECT_EQ(ReadAll(InFolder("ZYNClient_app.log")), "");
}

// A copy that cannot be made (every name taken) leaves the log whole; it is reopened for appending.
TEST_F(LogTargetTest, FailedRotationCopyKeepsTheLog) {
  // Directories take the base name and suffixes 1 to 99, so no copy can be made.
  fs::create_directories(InFolder("ZYNClient_app 2024-05-01 13-07-09-042.log"));  // blocks the copy
  for (int i = 1; i < 100; ++i) {
    fs::create_directories(InFolder("ZYNClient_app 2024-05-01 13-07-09-042-" + std::to_string(i) + ".log"));
  }
  WriteAll(InFolder("ZYNClient_app.log"), "earlier run\n");
  auto target = MakeTarget("ZYNClient_app.log");
  // A failed copy does not fail Initialize.
  ASSERT_TRUE(target->Initialize());
  WriteRecord(*target, kLogInfo, "", kRecordMs, "appended");
  const std::vector<std::string> lines = Lines(InFolder("ZYNClient_app.log"));
  // The earlier line stays, and the new record is appended after it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
}

// The factory's own target: the first fetch names the file in the SDK log folder, and lines of
// many threads arrive whole.
TEST_F(LogTargetTest, FactoryWritesTheSdkLogFileFromManyThreads) {
  // Clears factory state from earlier tests, so the fetch below is the first one and names the
  // file.
  ZynLibFactory::ResetSdk();
  {
    // GetLogger is called under the logging lock.
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    ASSERT_TRUE(ZynLibFactory::GetInstance()->GetLogger("ZynAppLib", "app", "1.0"));
  }
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ZynLog("DataStorage", kLogInfo, nullptr, "thread %d line %d", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Below the default info level, so it must not add to the 400 lines.
  ZynLog("DataStorage", kLogDebug, nullptr, "below the default level");
  // Ends the logger before the file is read.
  ZynLibFactory::ResetSdk();

  const std::vector<std::string> lines = Lines(InFolder("ZYNClient_app1.0.log"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    // Every line starting with SessionID= shows that no two threads' records were interleaved.
    EXPECT_EQ(line.rfind("SessionID=", 0), 0u);
    EXPECT_NE(line.find(" Component=zyn-lib_DataStorage Description=\"thread "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace orvix::zyn

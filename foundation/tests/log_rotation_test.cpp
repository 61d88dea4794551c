#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/folder_names.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "foundation/log/log_attributes.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_rotation.h"
#include "foundation/log/log_target_default.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBanner(78, '*');

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string messageOf(const std::string& line) {
  size_t at = 0;
  for (int i = 0; i < 10; ++i) at = line.find(" | ", at) + 3;
  return line.substr(at, line.size() - at - 3);
}

std::string localStamp(std::time_t when, const char* format) {
  struct tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LogRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::Settings::instance().setHomeRoot(dir.sub("home"));
    compat::Settings::instance().setSystemRoot(dir.sub("root"));
    fs::create_directories(dir.sub("home"));
    fs::create_directories(logs);
  }
  void TearDown() override { compat::Settings::instance().reset(); }

  // A live log of the given size (sparse, so big sizes cost nothing).
  void makeLog(int64_t size) {
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<uintmax_t>(size));
  }
  std::time_t now() { return std::chrono::system_clock::to_time_t(fake.wallNow()); }
  std::string datedName(std::time_t when) { return "Qev " + localStamp(when, "%Y-%m-%d %H-%M-%S") + ".log"; }
  std::string touch(const std::string& name) { return dir.write("logs/" + name, "old\n"); }
  // A log folder in the home of uid 65534, made the console user, who reaches it through the
  // scratch folder.
  bool makeUsersLogFolder(const std::string& home, const std::string& userLogs) {
    if (::chmod(dir.path().c_str(), 0755) != 0) return false;
    fs::create_directories(userLogs);
    for (const std::string& p : {home, home + "/Library", userLogs}) (void)!::chown(p.c_str(), 65534, 65534);
    compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"nobody", 65534, 65534, home});
    return true;
  }

  compat::FakeClock fake;
  compat::ScopedClock scoped{&fake};
  ScratchDir dir;
  std::string logs = dir.sub("logs");
  std::string path = logs + "/Qev.log";
};

TEST(LogRotationRules, ThresholdByLevelAndDatedName) {
  EXPECT_EQ(zuvu::rotationThresholdForLevel(zuvu::LOG_LEVEL_TRACE), 52428800);
  EXPECT_EQ(zuvu::rotationThresholdForLevel(zuvu::LOG_LEVEL_DEBUG), 20971520);
  EXPECT_EQ(zuvu::rotationThresholdForLevel(zuvu::LOG_LEVEL_INFO), 15728640);
  EXPECT_EQ(zuvu::rotationThresholdForLevel(zuvu::LOG_LEVEL_ERROR), 15728640);
  const std::time_t t = 1797141381;  // 2026-12-13 05:56:21 UTC
  EXPECT_EQ(zuvu::datedLogPath("/l/Qev.log", t), "/l/Qev " + localStamp(t, "%Y-%m-%d %H-%M-%S") + ".log");
}

TEST_F(LogRotationTest, HeaderBlockDescribesTheMachineInKeyOrder) {
  const std::string bundle = dir.sub("root/Applications/Utilities/Dazuz Udurod/OLU/Lumora.app");
  dir.write("root/Applications/Utilities/Dazuz Udurod/OLU/Lumora.app/Contents/Info.plist",
            R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>7.1.2</string></dict></plist>)");
  zuvu::LogTargetDefault t("installer");
  const auto& block = t.headerBlock();
  EXPECT_EQ(block.header, kBanner);
  EXPECT_EQ(block.footer, kBanner);
  EXPECT_FALSE(block.merge);
  std::vector<std::string> keys;
  for (const auto& [key, value] : block.attributes) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Bit: ", "OLU Version: ", "OS Locale: ", "OS Name: ", "OS Version: "}));
  EXPECT_EQ(block.attributes.at("OLU Version: "), "7.1.2");
  EXPECT_EQ(block.attributes.at("Bit: "), "64");
  EXPECT_EQ(block.attributes.at("OS Name: ").rfind("Mac OS ", 0), 0u);
  EXPECT_FALSE(t.headerPending());
}

TEST_F(LogRotationTest, HeaderBlockHasNoOluVersionWithoutTheApplication) {
  zuvu::LogTargetDefault t("installer");
  EXPECT_EQ(t.headerBlock().attributes.count("OLU Version: "), 0u);
  EXPECT_EQ(t.headerBlock().attributes.size(), 4u);
}

TEST_F(LogRotationTest, AFileAtTheThresholdIsRotatedAndRestartsWithTheHeader) {
  makeLog(15728640);
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  const std::string dated = logs + "/" + datedName(now());
  ASSERT_TRUE(fs::exists(dated));
  EXPECT_EQ(fs::file_size(dated), 15728640u);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(t.headerPending());

  t.write(zuvu::LOG_LEVEL_ERROR, "", "", "", "", "", "", "first", nullptr, 0, true);
  t.close();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(messageOf(lines[0]), kBanner);
  EXPECT_EQ(messageOf(lines[1]), "Bit: 64");
  EXPECT_EQ(messageOf(lines[2]).rfind("OS Locale: ", 0), 0u);
  EXPECT_EQ(messageOf(lines[3]).rfind("OS Name: Mac OS ", 0), 0u);
  EXPECT_EQ(messageOf(lines[4]).rfind("OS Version: ", 0), 0u);
  EXPECT_EQ(messageOf(lines[5]), kBanner);
  for (int i = 0; i < 6; ++i) EXPECT_NE(lines[i].find(" | [INFO] | "), std::string::npos) << lines[i];
  EXPECT_EQ(messageOf(lines[6]), "first");
  EXPECT_FALSE(t.headerPending());
}

// A user makes their log far larger than it ever grows (sparse, so it costs them nothing): the
// rotation keeps only its tail, as much as a log grows to, instead of copying all of it.
TEST_F(LogRotationTest, ALogFarOverItsSizeIsCopiedOnlyAsItsTail) {
  const std::string tail = "the last line\n";
  const int64_t size = 64 * 1024 * 1024;
  makeLog(size - static_cast<int64_t>(tail.size()));
  std::ofstream(path, std::ios::app) << tail;
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  const std::string dated = logs + "/" + datedName(now());
  ASSERT_TRUE(fs::exists(dated));
  const auto limit = zuvu::rotationCopyLimitForLevel(zuvu::LOG_LEVEL_INFO);
  EXPECT_LT(limit, size);
  EXPECT_EQ(fs::file_size(dated), static_cast<uintmax_t>(limit));
  std::ifstream copy(dated, std::ios::binary);
  copy.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
  std::string end(tail.size(), '\0');
  copy.read(end.data(), static_cast<std::streamsize>(end.size()));
  EXPECT_EQ(end, tail);
  EXPECT_EQ(fs::file_size(path), 0u);
}

// The header only looks the application folder up: a log opened and rotated below a system root
// that has no Applications folder leaves it without one.
TEST_F(LogRotationTest, OpeningALogMakesNoFolderOfTheMachine) {
  fs::create_directories(dir.sub("root"));
  makeLog(15728640);
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  t.write(zuvu::LOG_LEVEL_ERROR, "", "", "", "", "", "", "first", nullptr, 0, true);
  t.close();
  EXPECT_EQ(readLines(path).size(), 7u);
  EXPECT_TRUE(namesIn(dir.sub("root")).empty());
}

TEST_F(LogRotationTest, BelowTheThresholdOfTheLevelNothingHappens) {
  makeLog(30 * 1024 * 1024);
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  t.setLogLevel(zuvu::LOG_LEVEL_TRACE);
  ASSERT_TRUE(t.open());
  EXPECT_FALSE(t.headerPending());
  EXPECT_EQ(namesIn(logs), std::vector<std::string>{"Qev.log"});
  EXPECT_TRUE(t.rotateIfNeeded());
}

TEST_F(LogRotationTest, WritingChecksTheSizeAgainAfterFifteenMinutes) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  t.write(zuvu::LOG_LEVEL_INFO, "", "", "", "", "", "", "one", nullptr, 0, true);
  fs::resize_file(path, 15728640);
  t.write(zuvu::LOG_LEVEL_INFO, "", "", "", "", "", "", "two", nullptr, 0, true);
  EXPECT_FALSE(t.headerPending());
  fake.advance(std::chrono::seconds(900));
  t.write(zuvu::LOG_LEVEL_INFO, "", "", "", "", "", "", "three", nullptr, 0, true);  // line time moves on
  t.write(zuvu::LOG_LEVEL_INFO, "", "", "", "", "", "", "four", nullptr, 0, true);   // checked and rotated
  t.close();
  EXPECT_EQ(namesIn(logs).size(), 2u);
  const auto lines = readLines(path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.front()), kBanner);
  EXPECT_EQ(messageOf(lines.back()), "four");
}

TEST_F(LogRotationTest, PurgeKeepsTheLiveFileAndTheNewestCopiesOfTheLastDays) {
  makeLog(10);
  const std::time_t t0 = now();
  std::vector<std::string> dated;
  for (int i = 0; i < 8; ++i) dated.push_back(touch(datedName(t0 - i * 3 * 3600)));  // within 24 h
  const std::string oldCopy = touch(datedName(t0 - 5 * 86400));
  const std::string stray = touch("Qev-old.txt");
  const std::string other = touch("Other.log");
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  t.purgeOldLogs(4);
  std::sort(dated.begin(), dated.end());
  for (size_t i = 0; i < dated.size(); ++i) EXPECT_EQ(fs::exists(dated[i]), i >= 4) << dated[i];
  EXPECT_FALSE(fs::exists(oldCopy));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(path));
}

struct MarkerCase {
  const char* marker;  // null: no marker file
  bool purged;
  bool pipe = false;   // a pipe at the marker's name instead of a file
};

// Whoever owns the log folder may put a pipe at the marker's name: it is no marker, and the
// rotation is never held up waiting for a writer at its other end.
TEST_F(LogRotationTest, KeeplogsMarkerStopsThePurgeOfARotation) {
  const MarkerCase cases[] = {
      {"keeplogs", false}, {"keeplogs\n", true}, {"other", true}, {nullptr, true}, {"(pipe)", true, true}};
  for (const auto& c : cases) {
    fs::remove_all(logs);
    fs::create_directories(logs);
    if (c.pipe)
      ASSERT_EQ(::mkfifo((logs + "/rvt.trace").c_str(), 0644), 0);
    else if (c.marker)
      dir.write("logs/rvt.trace", c.marker);
    const std::string old = touch(datedName(now() - 6 * 86400));
    makeLog(15728640);
    zuvu::LogTargetDefault t("installer");
    ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
    ASSERT_TRUE(t.open());
    EXPECT_TRUE(t.headerPending());
    EXPECT_EQ(!fs::exists(old), c.purged) << (c.marker ? c.marker : "(none)");
    fake.advance(std::chrono::seconds(1));  // a fresh dated name for the next round
  }
}

// The user who owns the log folder may swap it for a link between the rotation's listing and
// its removals (played as root, uid 65534 the console user): old logs in the folder the link
// leads to are never removed.
TEST_F(LogRotationTest, PurgeNeverRemovesThroughALinkPlantedAtTheLogFolder) {
  const std::string home = dir.sub("home/user");
  const std::string userLogs = home + "/Library/Logs";
  ASSERT_TRUE(makeUsersLogFolder(home, userLogs));
  const std::string rootLogs = dir.sub("root-logs");
  fs::create_directories(rootLogs);
  const std::string victim = dir.write("root-logs/" + datedName(now() - 6 * 86400), "root's\n");
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", userLogs.c_str()));
  fs::rename(userLogs, home + "/Library/Aside");
  fs::create_directory_symlink(rootLogs, userLogs);
  t.purgeOldLogs(4);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(userLogs));
}

// The console user (uid 65534) can fill their log folder with any number of names, in sub-folders
// too: a root rotation's purge reads only the folder itself, at most the listing's cap of its
// entries (the rest waits for a later rotation), and nothing once a termination signal was
// recorded.
TEST_F(LogRotationTest, PurgeReadsTheUsersLogFolderOnlyToItsCap) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = dir.sub("home/user");
  const std::string userLogs = home + "/Library/Logs";
  ASSERT_TRUE(makeUsersLogFolder(home, userLogs));
  struct Case {
    const char* what;
    size_t stale;
    bool nested;
    bool terminating;
    size_t left;
  };
  const Case cases[] = {
      {"more stale names than the cap", compat::kFolderEntryCap + 100, false, false, 100},
      {"a sub-folder", 3, true, false, 0},
      {"the process ending", 3, false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string nested = userLogs + "/Qev-nested";
    const pid_t filler = ::fork();
    if (filler == 0) {
      bool made = ::setgid(65534) == 0 && ::setuid(65534) == 0;
      if (made && c.nested)
        made = ::mkdir(nested.c_str(), 0755) == 0 && ::close(::creat((nested + "/Qev-inner.txt").c_str(), 0644)) == 0;
      for (size_t i = 0; made && i < c.stale; ++i)
        made = ::close(::creat((userLogs + "/Qev-stale-" + std::to_string(i) + ".txt").c_str(), 0644)) == 0;
      ::_exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(filler, &status, 0), filler);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    zuvu::LogTargetDefault t("installer");
    ASSERT_TRUE(t.setLogLocation("Qev.log", userLogs.c_str()));
    const size_t entries = namesIn(userLogs).size();
    compat::termination::resetForTesting();
    if (c.terminating) compat::termination::record(SIGTERM);
    t.purgeOldLogs(4);
    compat::termination::resetForTesting();
    size_t left = 0;
    for (const std::string& name : namesIn(userLogs)) left += name.rfind("Qev-stale-", 0) == 0 ? 1 : 0;
    // The folder's other entries (the live log, the sub-folder) may be among those read, each
    // leaving one more stale name unread.
    EXPECT_GE(left, c.left);
    EXPECT_LE(left, c.left + (entries - c.stale));
    // The sub-folder is not read, so nothing in it is taken for a log of the folder's.
    if (c.nested) {
      EXPECT_TRUE(fs::exists(nested + "/Qev-inner.txt"));
    }
    fs::remove_all(userLogs);
    fs::create_directories(userLogs);
    (void)!::chown(userLogs.c_str(), 65534, 65534);
  }
}

TEST_F(LogRotationTest, AFailedCopyKeepsTheLiveFile) {
  makeLog(15728640);
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  // A folder at the dated copy's path cannot be opened for writing: the copy fails.
  fs::create_directories(logs + "/" + datedName(now()));
  ASSERT_TRUE(t.open());
  EXPECT_EQ(fs::file_size(path), 15728640u);
  EXPECT_TRUE(t.headerPending());
}

TEST_F(LogRotationTest, WriteWithAttributesWritesARecordOrMergesIt) {
  zuvu::LogTargetDefault t("installer");
  ASSERT_TRUE(t.setLogLocation("Qev.log", logs.c_str()));
  ASSERT_TRUE(t.open());
  zuvu::LogAttributes alone;
  alone.header = "== begin ==";
  alone.attributes = {{"b: ", "2"}, {"a: ", "1"}};
  t.writeWithAttributes(zuvu::LOG_LEVEL_INFO, "", "", "", "", alone, true);
  EXPECT_EQ(t.headerBlock().attributes.count("a: "), 0u);

  zuvu::LogAttributes merged;
  merged.merge = true;
  merged.footer = "== end ==";
  merged.attributes = {{"Bit: ", "32"}, {"Extra: ", "x"}};
  t.writeWithAttributes(zuvu::LOG_LEVEL_INFO, "", "", "", "", merged, true);
  EXPECT_EQ(t.headerBlock().attributes.at("Bit: "), "32");
  EXPECT_EQ(t.headerBlock().footer, "== end ==");
  EXPECT_EQ(t.headerBlock().header, kBanner);

  zuvu::LogAttributes filtered;
  filtered.header = "debug only";
  t.writeWithAttributes(zuvu::LOG_LEVEL_DEBUG, "", "", "", "", filtered, true);
  t.close();

  const auto lines = readLines(path);
  std::vector<std::string> messages;
  for (const auto& l : lines) messages.push_back(messageOf(l));
  ASSERT_EQ(messages.size(), 3u + 1 + 5 + 1);
  EXPECT_EQ(messages[0], "== begin ==");
  EXPECT_EQ(messages[1], "a: 1");
  EXPECT_EQ(messages[2], "b: 2");
  EXPECT_EQ(messages[3], kBanner);
  EXPECT_EQ(messages[4], "Bit: 32");
  EXPECT_EQ(messages[5], "Extra: x");
  EXPECT_EQ(messages.back(), "== end ==");
}

}  // namespace

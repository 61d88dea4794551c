/*
 * Tests log formatting and the file logger. A formatted line carries a UTC microsecond timestamp,
 * the thread id in hex, the level name, the module, the message and function.file.line. The file
 * logger rotates by size and numbers files opened in the same second. Starting it purges expired
 * files, then the oldest files over the folder limit; a stopped logger purges nothing. Unsafe
 * prefixes fall back to telvor, a statement logged on the same thread during a failing write is
 * dropped, and the session logger installs only into an empty slot.
 */
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "compat/platform/clock.h"
#include "telvor/core/logging/default_logger.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/session_logger.h"
#include "test_support.h"

namespace telvor {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedCapture;
using test::ScopedHome;

constexpr int kInfo = static_cast<int>(LogLevel::info);
constexpr int kTrace = static_cast<int>(LogLevel::trace);
// Milliseconds in a day, used for the 90-day retention default.
constexpr uint64_t kDayMs = 86400000;

// Wall time stands still at a given moment; the rest is the real clock.
class FixedWallClock : public compat::Clock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::time_point wall) : wall_(wall) {}
  // Steady time stays real, so sleeps and waits still make progress.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() override { return wall_; }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  std::chrono::system_clock::time_point wall_;
};

class Collector : public FormattedLogger {
 public:
  Collector() : FormattedLogger(kTrace) {}
  std::vector<std::string> lines;

 protected:
  // Level and module are ignored; only the formatted line is kept.
  void write(int, const char*, const std::string& line) override { lines.push_back(line); }
};

// What the purge callback reported, in order.
class PurgeLog {
 public:
  DefaultLogger::PurgeCallback callback() {
    // The callback captures this, so the PurgeLog must outlive the logger that calls it; calls may
    // come from another thread, hence the mutex.
    return [this](const std::string& reason, uint64_t count, uint64_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.emplace_back(reason, count, size);
    };
  }
  // Waits until at least n reports have arrived, then answers all reports so far; with n = 0 it
  // returns at once, which lets a test check that no further purge came.
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> waitFor(size_t n) {
    test::waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return calls_.size() >= n;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> calls_;
};

// A file of `size` bytes last modified `ageSeconds` ago.
std::string makeFile(const std::string& path, size_t size, int64_t ageSeconds) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  timeval times[2] = {};
  // Sets both access and modification time to now minus ageSeconds; 100 * 86400 is 100 days, past
  // the 90-day default.
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - ageSeconds;
  ::utimes(path.c_str(), times);
  return path;
}

// "YYYY-MM-DD_hh-mm-ss" of a time, as log file names carry it.
std::string fileStamp(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
  return buf;
}

std::vector<std::string> listNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // The names are sorted so comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

DefaultLogger::FileParams params(const std::string& prefix, uint64_t rotationSize, uint64_t folderSize = 1073741824,
                                 uint64_t retentionMs = 90 * kDayMs) {
  return {prefix, rotationSize, folderSize, retentionMs};
}

TEST(FormattedLogger, LineShape) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 mean 2024-05-01, which timegm reads
  // as UTC.
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  // The extra 123456 microseconds show up as the .123456 fraction.
  FixedWallClock clock(std::chrono::system_clock::time_point{std::chrono::seconds(timegm(&tm))} +
                       std::chrono::microseconds(123456));
  compat::ScopedClock scoped(&clock);
  char thread[32];
  std::snprintf(thread, sizeof thread, "%llx", static_cast<unsigned long long>(gettid()));

  Collector logger;
  // Level numbers map to names: 5 is debug, 9 is unknown and 2 is error, per the expected lines.
  logger.log(5, "session", "onFetchConfig", "session", 553, "Fetch session %s", "config");
  std::ostringstream message;
  message << "streamed " << 7;
  logger.log(9, "m", "f", "x.cpp", 1, message);
  const std::string longText(10000, 'y');
  logger.log(2, "m", "f", "x.cpp", 2, "%s", longText.c_str());

  ASSERT_EQ(logger.lines.size(), 3u);
  EXPECT_EQ(logger.lines[0], "2024-05-01T12:00:00.123456Z: t=" + std::string(thread) +
                                 ": debug: session: Fetch session config (onFetchConfig.session.553)");
  EXPECT_EQ(logger.lines[1], "2024-05-01T12:00:00.123456Z: t=" + std::string(thread) + ": unknown: m: streamed 7 (f.x.cpp.1)");
  // The 10000-character text must appear whole, not cut.
  EXPECT_NE(logger.lines[2].find(": error: m: " + longText + " (f.x.cpp.2)"), std::string::npos);
}

TEST(DefaultLogger, FilesRotateBySizeAndStopEndsPurging) {
  ScopedHome home;
  // Wall time stands still, so every file opens within one second. (The fake clock will not do:
  // its wall time moves on whenever the task engine's timer thread sleeps on it.)
  FixedWallClock fake(std::chrono::system_clock::now());
  compat::ScopedClock scoped(&fake);
  const std::string folder = home.logFolder();
  const std::string stamp = fileStamp(fake.wallNow());
  PurgeLog purges;
  DefaultLogger logger(kTrace, purges.callback());
  auto line = [&](const char* text) { logger.log(kInfo, "m", "f", "x", 1, "%s", text); };

  line("line A");
  const std::string first = folder + "/telvor-" + stamp + ".log";
  ASSERT_TRUE(stdfs::exists(first));
  const size_t lineSize = test::readFile(first).size();
  // Together these checks pin lineSize to 51..100 bytes, so with a rotation size of 100 each file
  // ends after two lines.
  ASSERT_LE(lineSize, 100u);  // one line fits, two pass 100 bytes
  ASSERT_GT(2 * lineSize, 100u);

  // The new parameters land on the logger's queue before the purge that start queues.
  makeFile(folder + "/old.txt", 10, 100 * 86400);
  logger.setLogFileParams(params("t", 100));
  logger.start();
  const auto reported = purges.waitFor(1);
  ASSERT_EQ(reported.size(), 1u);
  // One file expired (old.txt); the expected size is the folder's total, 10 bytes plus the first
  // log's single line.
  EXPECT_EQ(reported[0], std::make_tuple(std::string("Expire"), uint64_t{1}, uint64_t{10 + lineSize}));

  for (const char* text : {"line B", "line C", "line D", "line E"}) line(text);
  const std::string second = folder + "/t-" + stamp + ".log";
  // Every file opens within the same pinned second, so later names get _000002, _000003 and so on.
  const std::string third = folder + "/t-" + stamp + "_000002.log";
  auto texts = [](const std::string& path) {
    std::string t = test::readFile(path);
    std::string found;
    for (const char* l : {"A", "B", "C", "D", "E", "F", "G"})
      if (t.find(std::string("line ") + l) != std::string::npos) found += l;
    return found;
  };
  // A file takes lines until it passes 100 bytes: A and B go to the file opened before the change,
  // C and D to the first t file, and E to the next.
  EXPECT_EQ(texts(first), "AB");
  EXPECT_EQ(texts(second), "CD");
  EXPECT_EQ(texts(third), "E");

  // Stopped: lines are still written, and the new file they open purges nothing.
  logger.stop();
  makeFile(folder + "/old2.txt", 10, 100 * 86400);
  // F fills the third file to two lines, so G is expected to open _000003.
  line("line F");
  line("line G");
  EXPECT_EQ(texts(third), "EF");
  // G opened a file of its own after the third; list the folder when it did not, to see where it went.
  std::string gFiles;
  std::string listing;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string path = entry.path().string();
    listing += entry.path().filename().string() + "=" + texts(path) + " ";
    if (path != first && path != second && path != third && texts(path) == "G") gFiles += path;
  }
  EXPECT_EQ(gFiles, folder + "/t-" + stamp + "_000003.log") << listing;
  // old2.txt is past retention but stays, because a file opened while stopped triggers no purge.
  EXPECT_TRUE(stdfs::exists(folder + "/old2.txt"));
  // waitFor(0) answers at once, and there is still only the purge from start.
  EXPECT_EQ(purges.waitFor(0).size(), 1u);
}

TEST(DefaultLogger, PurgeExpiresThenOverflowsOldestFirst) {
  ScopedHome home;
  const std::string folder = home.logFolder();
  makeFile(folder + "/a.log", 400, 200 * 86400);  // expired
  makeFile(folder + "/b.log", 400, 3 * 3600);
  makeFile(folder + "/c.txt", 400, 2 * 3600);
  makeFile(folder + "/d.log", 400, 1 * 3600);
  makeFile(folder + "/.keep", 5000, 300 * 86400);  // hidden: never counted or purged

  PurgeLog purges;
  DefaultLogger logger(kTrace, purges.callback());
  logger.setLogFileParams(params("telvor", 1000, 900));
  logger.start();
  // Expected: a (200 days) expires; b, c and d total 1200, over the 900 limit, so the oldest, b,
  // goes and 800 remains.
  const auto reported = purges.waitFor(2);
  ASSERT_EQ(reported.size(), 2u);
  // Both reports carry 1600, the four visible 400-byte files before any removal; .keep is left
  // out.
  EXPECT_EQ(reported[0], std::make_tuple(std::string("Expire"), uint64_t{1}, uint64_t{1600}));
  EXPECT_EQ(reported[1], std::make_tuple(std::string("Overflow"), uint64_t{1}, uint64_t{1600}));
  logger.stop();
  // c.txt is counted like the .log files (it is part of the 1600) and is kept only because b was
  // older.
  EXPECT_EQ(listNames(folder), (std::vector<std::string>{".keep", "c.txt", "d.log"}));
}

TEST(DefaultLogger, PrefixMustBeOnePlainFileName) {
  ScopedCapture capture;  // installed before any engine runs, removed after the last stops
  ScopedHome home;
  FixedWallClock fake(std::chrono::system_clock::now());
  compat::ScopedClock scoped(&fake);
  const std::string folder = home.logFolder();
  const std::string stamp = fileStamp(fake.wallNow());
  PurgeLog purges;
  DefaultLogger logger(kTrace, purges.callback());
  // Path separators, parent and current directory names, the empty name and a space are all
  // refused.
  for (const char* bad : {"../evil", "a/b", "", ".", "..", "x y"}) {
    logger.setLogFileParams(params(bad, 100));
    EXPECT_TRUE(capture->has("invalid log file prefix; using telvor", LogLevel::warn)) << bad;
  }
  logger.setLogFileParams(params("ok_name-1.2", 100));
  // A bad prefix set after a good one still falls back to telvor, as the file names below show.
  logger.setLogFileParams(params("../evil", 100));

  makeFile(folder + "/old.txt", 10, 100 * 86400);
  logger.start();
  purges.waitFor(1);
  // Three lines at rotation size 100 make two files, as in the rotation test; old.txt, past
  // retention, is gone.
  for (int i = 0; i < 3; ++i) logger.log(kInfo, "m", "f", "x", 1, "line %d", i);
  logger.stop();
  EXPECT_EQ(listNames(folder), (std::vector<std::string>{"telvor-" + stamp + ".log", "telvor-" + stamp + "_000002.log"}));
  // Nothing escaped through ../evil: the parent folder holds only the log folder.
  EXPECT_EQ(listNames(home.dir().sub("Library/Logs/Orvix")), (std::vector<std::string>{"com.orvix.telvor"}));
}

TEST(DefaultLogger, StatementWhileWritingOnTheSameThreadIsDropped) {
  ScopedHome home;
  const std::string folder = home.logFolder();
  stdfs::create_directories(stdfs::path(folder).parent_path());
  stdfs::create_symlink("com.orvix.telvor", folder);  // a loop: every look inside fails
  setLogger(DefaultLogger::create(kTrace, nullptr));
  // The failing look-up during rotation logs through this same logger: dropped, no deadlock.
  TELVOR_LOG(info, "m", "while broken");

  // Replacing the loop with a real folder lets the next statement open a file.
  stdfs::remove(folder);
  stdfs::create_directories(folder);
  TELVOR_LOG(info, "m", "after repair");
  resetLogger();

  const auto names = listNames(folder);
  ASSERT_EQ(names.size(), 1u);
  const std::string text = test::readFile(folder + "/" + names[0]);
  EXPECT_NE(text.find("after repair"), std::string::npos);
  // The failure while the folder was broken left no exception line, and the dropped statement left
  // none of its text.
  EXPECT_EQ(text.find("threw exception"), std::string::npos);
  EXPECT_EQ(text.find("while broken"), std::string::npos);
}

TEST(SessionLogger, InstallsOnlyIntoAnEmptySlot) {
  ScopedHome home;
  unsetenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL");
  // With the variable unset, the level is the argument, or info when none is given.
  EXPECT_EQ(sessionLogLevel(), "info");
  EXPECT_EQ(sessionLogLevel("warn"), "warn");
  {
    ScopedCapture capture;
    Logger* installed = globalLogger()->get();
    // ScopedCapture already fills the slot, so installing fails and the installed logger stays in
    // place.
    EXPECT_FALSE(installSessionLogger("debug", nullptr));
    EXPECT_EQ(globalLogger()->get(), installed);
  }

  setenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL", "TRACE", 1);
  makeFile(home.logFolder() + "/old.txt", 10, 100 * 86400);
  PurgeLog purges;
  // The variable overrides the requested level, so the logger ends up at trace, not error; the
  // variable is unset right after, since install has already read it.
  EXPECT_TRUE(installSessionLogger("error", purges.callback()));
  unsetenv("TELVOR_CONFIG_RESERVED_LOG_LEVEL");
  ASSERT_NE(globalLogger()->get(), nullptr);
  EXPECT_EQ((*globalLogger())->getLevel(), kTrace);
  EXPECT_EQ(purges.waitFor(1).size(), 1u);  // started: the first purge ran
  resetLogger();
  EXPECT_EQ(globalLogger()->get(), nullptr);
}

}  // namespace
}  // namespace telvor

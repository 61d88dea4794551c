/*
 * Exercises BinaryLock, which opens a lock file and keeps trying to lock it up to a tries limit,
 * against files in a temporary folder. Each test reads the outcome from three places: the return
 * value, the timedOut and errno out-parameters, and the newest journal line, which reports the
 * time spent waiting and the iterations taken. The fixture installs a fake clock, so the pauses
 * between tries cost no real time. ForeignLock holds the same file from outside the lock under
 * test.
 */
#include <gtest/gtest.h>

#include <sys/file.h>

#include <cerrno>

#include "compat/platform/clock.h"
#include "zyn/platform/files/BinaryLock.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

using test::ForeignLock;
using test::ReadAll;
using test::TempDir;
using test::WriteAll;

// Lock tests log into a journal and pause on a fake clock, so a thousand tries take no time.
class BinaryLockTest : public test::FactoryLogTest {
 protected:
  // Gives an empty text when nothing was logged, so a test can compare at once without checking
  // the journal size first.
  std::string LastLine() const { return journal_->records.empty() ? "" : journal_->records.back().message; }

  TempDir dir_;
  // clock_ is declared before scopedClock_, so it is built first and destroyed last; the scope
  // keeps a pointer to it for the whole test.
  compat::FakeClock clock_;
  compat::ScopedClock scopedClock_{&clock_};
};

// Only limits from 1000 to 60000 inclusive are kept. 999, 60001 and 0 each fall back to 5000.
TEST(BinaryLockTriesTest, MaxTriesOutsideTheRangeFallBackTo5000) {
  const std::pair<uint64_t, uint64_t> cases[] = {{999, 5000}, {1000, 1000}, {60000, 60000}, {60001, 5000}, {0, 5000}};
  for (const auto& [given, kept] : cases) {
    BinaryLock lock;
    lock.setMaxTries(given);
    EXPECT_EQ(lock.getMaxTries(), kept) << given;
  }
  EXPECT_TRUE(BinaryLock::isSupported());
}

// A missing folder fails the open before any try, so the debug line shows 0 microseconds and 0
// iterations.
TEST_F(BinaryLockTest, OpenFailuresEndAtOnceWithErrnoAndNoTries) {
  BinaryLock lock;
  int64_t error = 0;
  EXPECT_FALSE(lock.createWithErrno(dir_ / "missing/lockfile", error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(LastLine(), "create: Time taken by function waiting for lockfile: 0 microseconds, iters: 0");
  EXPECT_EQ(journal_->records.back().level, kLogDebug);
  EXPECT_EQ(journal_->records.back().subComponent, "BinaryLock");

  bool timedOut = true;
  error = 0;
  // The read-lock path also fails with ENOENT, leaves timedOut false and does not create the
  // absent file.
  EXPECT_EQ(lock.getFdWithReadLock(dir_ / "absent", timedOut, error), -1);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

TEST_F(BinaryLockTest, NewLockFileIs0600AndAWriteLockEmptiesOnlyOnceHeld) {
  BinaryLock lock;
  int64_t error = 0;
  ASSERT_TRUE(lock.createWithErrno(dir_ / "new.lock", error));
  EXPECT_EQ(test::ModeOf(dir_ / "new.lock"), 0600u);
  EXPECT_TRUE(lock.release());

  WriteAll(dir_ / "data", "old");
  bool timedOut = true;
  // Getting the write lock empties the file, so "old" is gone once the descriptor comes back.
  const int fd = lock.getFdWithWriteLock(dir_ / "data", timedOut, error);
  ASSERT_NE(fd, -1);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(ReadAll(dir_ / "data"), "");
  EXPECT_TRUE(lock.release());
  EXPECT_TRUE(lock.release());  // nothing left to give back
}

// Another process holds the file exclusively for longer than the tries last.
TEST_F(BinaryLockTest, LockHeldByAnotherProcessTimesOutAndLeavesTheContent) {
  const std::string path = dir_ / "shared";
  WriteAll(path, "old content");
  ForeignLock holder(path, /*exclusive=*/true);
  ASSERT_TRUE(holder.Held());

  BinaryLock lock;
  bool timedOut = false;
  int64_t error = 0;
  // With no setMaxTries call, the wait gives up after 1000 iterations with EWOULDBLOCK.
  EXPECT_EQ(lock.getFdWithReadLock(path, timedOut, error), -1);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(error, EWOULDBLOCK);
  EXPECT_NE(LastLine().find("getFdWithReadLock: Time taken by function waiting for shared: "), std::string::npos);
  EXPECT_NE(LastLine().find("iters: 1000"), std::string::npos) << LastLine();

  timedOut = false;
  EXPECT_EQ(lock.getFdWithWriteLock(path, timedOut, error), -1);
  EXPECT_TRUE(timedOut);
  // The file is emptied only once the lock is held, so a write lock that timed out leaves the
  // content as it was.
  EXPECT_EQ(ReadAll(path), "old content");

  lock.setMaxTries(1000);
  const size_t before = journal_->records.size();
  // A timed-out create writes two records, the first at error level. The release after it still
  // returns true.
  EXPECT_FALSE(lock.create(path));
  ASSERT_EQ(journal_->records.size(), before + 2);
  EXPECT_EQ(journal_->records[before].message, "create: Lock aquire timed out!!");
  EXPECT_EQ(journal_->records[before].level, kLogError);
  EXPECT_TRUE(lock.release());  // closes the file it kept open
  EXPECT_TRUE(lock.release());
}

TEST_F(BinaryLockTest, ReadersShareTheLockAtTheFirstTry) {
  const std::string path = dir_ / "shared";
  WriteAll(path, "x");
  ForeignLock otherReader(path, /*exclusive=*/false);
  ASSERT_TRUE(otherReader.Held());

  BinaryLock first;
  BinaryLock second;
  bool timedOut = false;
  int64_t error = 0;
  // Shared locks coexist with the foreign reader and with each other, so each lock succeeds at its
  // first try, logged as iters: 0.
  EXPECT_NE(first.getFdWithReadLock(path, timedOut, error), -1);
  EXPECT_NE(second.getFdWithReadLock(path, timedOut, error), -1);
  EXPECT_FALSE(timedOut);
  EXPECT_NE(LastLine().find("iters: 0"), std::string::npos);

  // A writer in this process is held off by the readers exactly as another process would be.
  BinaryLock writer;
  EXPECT_EQ(writer.getFdWithWriteLock(path, timedOut, error), -1);
  EXPECT_TRUE(timedOut);
}

}  // namespace
}  // namespace orvix::zyn

/*
 * Tests the threading utilities: auto-reset events, the named and unnamed mutex and its locker,
 * the pthread wrapper, machine-wide System V locks (SystemLevelMutex and SemaphoreLock) and the
 * bounded lock wait. Cross-process cases fork a LockHolder child that takes a lock, reports
 * through a pipe and is then killed. The parent uses it to check that a killed holder's lock comes
 * free. Each lock test uses project ids of its own, and the tests that change the system or home
 * root reset the settings before they end.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "foundation/files/file_utils.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/scratch_dir.h"
#include "foundation/threads/bounded_wait.h"
#include "foundation/threads/events.h"
#include "foundation/threads/mutex.h"
#include "foundation/threads/semaphore_lock.h"
#include "foundation/threads/system_level_mutex.h"
#include "foundation/threads/sysv_semaphore.h"
#include "foundation/threads/thread.h"

namespace {

using namespace std::chrono_literals;

// Spins (yielding) until cond holds; the bound only keeps a broken build from hanging.
template <typename F>
bool eventually(F cond) {
  // 200000 polls of 50 µs each add up to at least ten seconds of sleeping before the check gives
  // up.
  for (int i = 0; i < 200000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(50us);
  }
  return cond();
}

// Destroys the event when the scope ends, even when an ASSERT leaves the test early.
struct EventGuard {
  ZUVU_Event_t* event = CreateEvnt();
  ~EventGuard() { DestroyEvent(event); }
};

// ---- Events ----

TEST(Events, TimeoutZeroReturnsAtOnceAndASetIsConsumed) {
  EventGuard e;
  ASSERT_NE(e.event, nullptr);
  // A timeout of 0 only polls: nothing has been set yet, so the wait times out at once instead of
  // blocking.
  EXPECT_EQ(WaitforEvent(e.event, 0), ZUVU_EVENT_TIMED_OUT);
  SetEvnt(e.event);
  EXPECT_EQ(WaitforEvent(e.event, 0), ZUVU_EVENT_SET);
  EXPECT_EQ(WaitforEvent(e.event, 0), ZUVU_EVENT_TIMED_OUT);  // auto-reset
}

TEST(Events, TwoSetsBeforeAWaitReleaseOneWait) {
  EventGuard e;
  SetEvnt(e.event);
  SetEvnt(e.event);
  // Two sets before any wait merge into one pending set: the first wait takes it, and the second
  // waits its full 100 ms and times out.
  EXPECT_EQ(WaitforEvent(e.event, 100), ZUVU_EVENT_SET);
  EXPECT_EQ(WaitforEvent(e.event, 100), ZUVU_EVENT_TIMED_OUT);
}

TEST(Events, ResetDropsAPendingSet) {
  EventGuard e;
  SetEvnt(e.event);
  ResetEvnt(e.event);
  EXPECT_EQ(WaitforEvent(e.event, 0), ZUVU_EVENT_TIMED_OUT);
}

TEST(Events, OneSetReleasesOneOfTwoWaiters) {
  EventGuard e;
  std::atomic<int> released{0};
  auto waiter = [&] {
    if (WaitforEvent(e.event, -1) == ZUVU_EVENT_SET) ++released;
  };
  std::thread a(waiter), b(waiter);
  SetEvnt(e.event);
  ASSERT_TRUE(eventually([&] { return released.load() == 1; }));
  // The pause gives a second waiter time to be released by mistake before the count is checked
  // again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(released.load(), 1);
  // The second set releases the waiter that is still blocked, so both joins can return.
  SetEvnt(e.event);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
}

TEST(Events, SetFromAnotherThreadWakesAWaiter) {
  EventGuard e;
  std::thread setter([&] { SetEvnt(e.event); });
  // The setter may run before or after the wait starts; either way the pending set is seen, and
  // the long bound only keeps a hang from lasting.
  EXPECT_EQ(WaitforEvent(e.event, 60000), ZUVU_EVENT_SET);
  setter.join();
}

TEST(Events, TimedWaitFollowsTheInjectedClock) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  EventGuard e;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = WaitforEvent(e.event, 60000); });
  // The waiter reads the clock when it starts, so time keeps moving until it is done.
  while (result.load() == -1) {
    // Each step moves fake time 10 s, so the 60000 ms wait ends after a few steps, not after a
    // minute of real time.
    fake.advance(10s);
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  EXPECT_EQ(result.load(), ZUVU_EVENT_TIMED_OUT);
}

TEST(Events, NullEventIsReportedAndRefused) {
  LogCapture capture;
  EXPECT_EQ(WaitforEvent(nullptr, 0), ZUVU_EVENT_FAILED);
  EXPECT_EQ(SetEvnt(nullptr), 0);
  ResetEvnt(nullptr);
  EXPECT_EQ(DestroyEvent(nullptr), -1);
  EXPECT_TRUE(capture.contains("NULL ZUVU_Event_t object passed in WaitforEvent ", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(capture.contains("NULL ZUVU_Event_t object passed in SetEvnt ", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(capture.contains("NULL ZUVU_Event_t object passed in ResetEvnt ", zuvu::LOG_LEVEL_ERROR));
  EXPECT_TRUE(capture.contains("NULL ZUVU_Event_t object passed in DestroyEvent ", zuvu::LOG_LEVEL_ERROR));
  // Every captured line must carry these tags, not only the four lines matched above.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.library, "ZUVUUtils");
    EXPECT_EQ(line.module, "ZUVUEvents");
  }
}

// ---- Mutex ----

TEST(Mutex, NamedLockIsRecursiveUnnamedIsPlain) {
  // Locking twice from one thread without a deadlock shows that a named mutex is recursive; an
  // empty name counts as no name.
  ZUVUUtils::Mutex named("workflow");
  EXPECT_FALSE(named.usesPlainMutex());
  named.lock();
  named.lock();
  named.unlock();
  named.unlock();
  ZUVUUtils::Mutex plain;
  EXPECT_TRUE(plain.usesPlainMutex());
  EXPECT_TRUE(ZUVUUtils::Mutex("").usesPlainMutex());
}

TEST(Mutex, LockerHoldsTheLockForItsScope) {
  ZUVUUtils::Mutex m;
  int counter = 0;
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    ZUVUUtils::MutexLocker hold(&m);
    // This thread blocks in its locker until hold leaves scope, so its write of 2 must land after
    // the main thread's write of 1.
    other = std::thread([&] {
      ZUVUUtils::MutexLocker inner(&m);
      counter = 2;
      otherDone = true;
    });
    // The 20 ms gives the other thread a chance to get past the lock if the locker did not hold
    // it.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(otherDone.load());
    counter = 1;
  }
  other.join();
  EXPECT_EQ(counter, 2);
}

// ---- Thread ----

void* markRan(void* data) {
  SetEvnt(static_cast<ZUVU_Event_t*>(data));
  return nullptr;
}

// pause is a cancellation point, so a cancel reaches this thread and a join can return.
void* blockForever(void*) {
  for (;;) pause();  // a cancellation point
  return nullptr;
}

TEST(Thread, NullEntryIsRefused) {
  ZUVUUtils::Thread t;
  // With no entry, create fails and keeps no handle, so join and cancel have nothing to act on.
  EXPECT_FALSE(t.create(nullptr, nullptr));
  EXPECT_FALSE(t.hasHandle());
  EXPECT_FALSE(t.join());
  EXPECT_FALSE(t.cancel());
}

TEST(Thread, JoinableThreadRunsAndJoinsOnce) {
  EventGuard e;
  ZUVUUtils::Thread t(false);
  pthread_t written{};
  // The third argument receives the new thread's handle, which must match the one the object
  // keeps.
  ASSERT_TRUE(t.create(&markRan, e.event, &written));
  EXPECT_TRUE(pthread_equal(written, t.getHandle()));
  int error = -1;
  EXPECT_TRUE(t.join(&error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(t.hasHandle());
  // The first join dropped the handle, so a second join has nothing to wait for.
  EXPECT_FALSE(t.join());
  EXPECT_EQ(WaitforEvent(e.event, 0), ZUVU_EVENT_SET);
}

TEST(Thread, DetachedThreadRuns) {
  EventGuard e;
  ZUVUUtils::Thread t(true);
  ASSERT_TRUE(t.create(&markRan, e.event));
  EXPECT_EQ(WaitforEvent(e.event, 60000), ZUVU_EVENT_SET);
}

TEST(Thread, JoinWithCancelFirstReturnsAtOnceAndForgetsTheHandle) {
  ZUVUUtils::Thread t(false);
  ASSERT_TRUE(t.create(&blockForever, nullptr));
  // The second argument cancels the thread before joining; blockForever never returns by itself.
  EXPECT_TRUE(t.join(nullptr, true));
  EXPECT_FALSE(t.hasHandle());
  EXPECT_FALSE(t.cancel());
}

TEST(Thread, NamesAreCutToFifteenBytes) {
  std::string name;
  std::thread([&] {
    ZUVUUtils::setCurrentThreadName("ProductsFeedDownloader");
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  }).join();
  // Linux keeps thread names to 15 bytes plus the terminator, so only the first 15 of the 22
  // characters survive.
  EXPECT_EQ(name, "ProductsFeedDow");
}

// ---- Machine-wide locks ----

// Ids of their own per test, so tests that run in parallel processes do not meet.
constexpr int kIdTwice = 0xE1;
constexpr int kIdOtherProcess = 0xE2;
constexpr int kIdLowBits = 0xE3;
constexpr int kIdKeyPath = 0xE4;
constexpr int kIdRoots = 0xE5;
constexpr int kIdRootsUnits = 0xE6;
constexpr int kIdRemoved = 0xE7;
constexpr int kIdThrownAway = 0xE8;
constexpr int kIdThrownAwayToo = 0xE9;

// Returns -1 when no set exists for the key; without IPC_CREAT, semget never makes one.
int semSetFor(const char* path, int id) { return semget(ftok(path, id), 0, 0); }

// A child process that takes a machine-wide lock, reports on a pipe, and waits to be killed.
class LockHolder {
 public:
  // take runs in the child. The parent blocks on the pipe until the child writes its one-byte
  // result, so taken() is settled when the constructor returns.
  template <typename TakeLock>
  explicit LockHolder(TakeLock take) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      const char ok = take() ? '1' : '0';
      if (::write(fds[1], &ok, 1) != 1) _exit(1);
      // Only SIGKILL ends the child, so it keeps its lock the way a holder that crashed would.
      for (;;) pause();
    }
    ::close(fds[1]);
    char got = 0;
    // A failed fork, or a child that dies before writing, gives a short read, and taken_ stays
    // false.
    taken_ = ::read(fds[0], &got, 1) == 1 && got == '1';
    ::close(fds[0]);
  }
  ~LockHolder() { kill(); }
  bool taken() const { return taken_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // waitpid returns only after the child has exited, so whatever the system frees when it exits
    // is free before the parent checks the lock.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool taken_ = false;
};

TEST(SystemLevelMutex, TryLockTwiceTakesOnceAndExcludesOtherObjects) {
  ZUVUUtils::SystemLevelMutex first(kIdTwice);
  ASSERT_TRUE(first.tryLock());
  // A second tryLock on the object that holds the lock succeeds without taking it again; one
  // unlock below frees it.
  EXPECT_TRUE(first.tryLock());
  EXPECT_TRUE(first.isLocked());
  ZUVUUtils::SystemLevelMutex second(kIdTwice);
  EXPECT_FALSE(second.tryLock());
  EXPECT_TRUE(ZUVUUtils::isSystemLevelMutexLocked(kIdTwice));
  EXPECT_TRUE(first.unlock());
  EXPECT_FALSE(first.isLocked());
  EXPECT_TRUE(second.tryLock());
  EXPECT_TRUE(second.unlock());
  EXPECT_TRUE(second.unlock());  // not held: nothing to do
}

TEST(SystemLevelMutex, OnlyTheLowEightBitsOfTheIdCount) {
  ZUVUUtils::SystemLevelMutex a(kIdLowBits);
  // 0xE3 + 0x100 is 0x1E3, whose low eight bits are 0xE3 again, so ftok gives b the same key as a.
  ZUVUUtils::SystemLevelMutex b(kIdLowBits + 0x100);
  ASSERT_TRUE(a.tryLock());
  EXPECT_FALSE(b.tryLock());
}

TEST(SystemLevelMutex, LockOfAKilledProcessIsFreedAndWaitersGoOn) {
  LockHolder owner([] {
    // Left alive for the child's life; the child is killed, never returns.
    static ZUVUUtils::SystemLevelMutex* held = new ZUVUUtils::SystemLevelMutex(kIdOtherProcess);
    return held->tryLock();
  });
  ASSERT_TRUE(owner.taken());
  ZUVUUtils::SystemLevelMutex mine(kIdOtherProcess);
  EXPECT_FALSE(mine.tryLock());
  EXPECT_TRUE(mine.isLocked());

  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = ZUVUUtils::SystemLevelMutex(kIdOtherProcess).waitForUnlock(); });
  const int semId = semSetFor(ZUVUUtils::sysv::machineKeyFolder().c_str(), kIdOtherProcess);
  // GETNCNT counts processes waiting for the value to rise; a positive count shows the waiter is
  // blocked before the holder is killed.
  ASSERT_TRUE(eventually([&] { return semctl(semId, 0, GETNCNT) > 0; }));
  EXPECT_FALSE(waited.load());
  // Killing the holder must free its lock and wake the waiter without any unlock call.
  owner.kill();
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_FALSE(ZUVUUtils::isSystemLevelMutexLocked(kIdOtherProcess));
  EXPECT_TRUE(mine.tryLock());
}

// The holder removes the set as it unlocks: no run leaves a set behind, a waiter takes the
// removal as the release, and the next locker makes a fresh set.
TEST(SystemLevelMutex, UnlockLeavesNoSetAndAWaiterGoesOn) {
  const std::string folder = ZUVUUtils::sysv::machineKeyFolder();
  ZUVUUtils::SystemLevelMutex held(kIdRemoved);
  ASSERT_TRUE(held.tryLock());
  const int semId = semSetFor(folder.c_str(), kIdRemoved);
  ASSERT_NE(semId, -1);
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = ZUVUUtils::SystemLevelMutex(kIdRemoved).waitForUnlock(); });
  ASSERT_TRUE(eventually([&] { return semctl(semId, 0, GETNCNT) > 0; }));
  EXPECT_TRUE(held.unlock());
  waiter.join();
  EXPECT_TRUE(waited.load());
  // The unlock removed the set instead of leaving it for the next locker.
  EXPECT_EQ(semSetFor(folder.c_str(), kIdRemoved), -1);
  EXPECT_FALSE(ZUVUUtils::isSystemLevelMutexLocked(kIdRemoved));
  {
    ZUVUUtils::SystemLevelMutex next(kIdRemoved);
    EXPECT_TRUE(next.tryLock());
    ZUVUUtils::SystemLevelMutex other(kIdRemoved);
    // While next holds the fresh set, another object is refused; both go out of scope before the
    // check below.
    EXPECT_FALSE(other.tryLock());
  }
  EXPECT_EQ(semSetFor(folder.c_str(), kIdRemoved), -1);
}

class SemaphoreLockTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // The key file lies inside the scratch folder, so each test keys its own sets.
  std::string key = dir.sub("install.lock");
};

TEST_F(SemaphoreLockTest, UnheldLockReadsFreeAndLeavesNoSetBehind) {
  EXPECT_FALSE(ZUVUUtils::isSemaphoreLockAcquired(7, 1, 2, key.c_str()));
  // Asking whether the lock is held must not create a set for it.
  EXPECT_EQ(semSetFor(key.c_str(), 7), -1);
}

TEST_F(SemaphoreLockTest, UnitsAreCountedAcrossObjectsAndTheLastUserRemovesTheSet) {
  {
    // With two units, a and b take them and c is refused until a releases one.
    ZUVUUtils::SemaphoreLock a(7, 2, 2, key.c_str());
    ZUVUUtils::SemaphoreLock b(7, 2, 2, key.c_str());
    ZUVUUtils::SemaphoreLock c(7, 2, 2, key.c_str());
    EXPECT_FALSE(a.isAcquired());
    EXPECT_TRUE(a.tryAcquire());
    EXPECT_TRUE(a.isAcquired());
    EXPECT_TRUE(b.tryAcquire());
    EXPECT_FALSE(c.tryAcquire());
    EXPECT_TRUE(ZUVUUtils::isSemaphoreLockAcquired(7, 2, 2, key.c_str()));
    EXPECT_TRUE(a.release());
    EXPECT_TRUE(c.tryAcquire());
    EXPECT_NE(semSetFor(key.c_str(), 7), -1);
  }
  // Destroying the last of the three objects removes the set.
  EXPECT_EQ(semSetFor(key.c_str(), 7), -1);
}

TEST_F(SemaphoreLockTest, ModeOneSwapsTheSemaphores) {
  ZUVUUtils::SemaphoreLock a(9, 1, 2, key.c_str(), 1);
  ASSERT_TRUE(a.tryAcquire());
  const int semId = semSetFor(key.c_str(), 9);
  EXPECT_EQ(semctl(semId, 1, GETVAL), 0);  // the lock
  EXPECT_EQ(semctl(semId, 0, GETVAL), 1);  // the users
}

TEST_F(SemaphoreLockTest, NamedLockKeepsItsKeyFile) {
  ASSERT_FALSE(std::filesystem::exists(key));
  {
    ZUVUUtils::SemaphoreLock a(7, 1, 2, key.c_str());
    ASSERT_TRUE(a.tryAcquire());
    EXPECT_TRUE(std::filesystem::exists(key));
  }
  // The key file outlives the lock object, even though the set keyed by it is removed.
  EXPECT_TRUE(std::filesystem::exists(key));
}

TEST_F(SemaphoreLockTest, LockOfAKilledProcessCanBeTaken) {
  const std::string path = key;
  // The path is captured by value because the lambda runs in the forked child.
  LockHolder holder([path] {
    static auto* held = new ZUVUUtils::SemaphoreLock(7, 1, 2, path.c_str());
    return held->tryAcquire();
  });
  ASSERT_TRUE(holder.taken());
  ZUVUUtils::SemaphoreLock mine(7, 1, 2, key.c_str());
  EXPECT_FALSE(mine.tryAcquire());
  EXPECT_TRUE(mine.isAcquired());
  holder.kill();
  // Once the holder is killed, the lock reads as free without any release.
  EXPECT_FALSE(mine.isAcquired());
  EXPECT_TRUE(mine.tryAcquire());
}

// Processes below one system root are one machine: their locks never meet another root's, as
// two demo runs or tests side by side each have a root of their own.
TEST(SystemLevelMutex, EachSystemRootIsAMachineOfItsOwn) {
  ScratchDir first, second;
  auto& settings = compat::Settings::instance();
  settings.setSystemRoot("/");
  // The root "/" keeps /tmp as the key folder; any other root gets private/tmp below it, which is
  // created when it is asked for.
  EXPECT_EQ(ZUVUUtils::sysv::machineKeyFolder(), "/tmp");
  settings.setSystemRoot(first.path());
  EXPECT_EQ(ZUVUUtils::sysv::machineKeyFolder(), first.sub("private/tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(first.sub("private/tmp")));
  LockHolder owner([] {
    static auto* held = new ZUVUUtils::SystemLevelMutex(kIdRoots);
    static auto* unit = new ZUVUUtils::SemaphoreLock(kIdRootsUnits, 1, ZUVUUtils::kSemaphoreKeyTmp, nullptr);
    // Both kinds of lock are taken inside the first root.
    return held->tryLock() && unit->tryAcquire();
  });
  ASSERT_TRUE(owner.taken());
  EXPECT_TRUE(ZUVUUtils::isSystemLevelMutexLocked(kIdRoots));
  EXPECT_TRUE(ZUVUUtils::isSemaphoreLockAcquired(kIdRootsUnits, 1, ZUVUUtils::kSemaphoreKeyTmp, nullptr));

  settings.setSystemRoot(second.path());
  // The same ids read as free here because their keys come from another folder.
  EXPECT_FALSE(ZUVUUtils::isSystemLevelMutexLocked(kIdRoots));
  EXPECT_FALSE(ZUVUUtils::isSemaphoreLockAcquired(kIdRootsUnits, 1, ZUVUUtils::kSemaphoreKeyTmp, nullptr));
  {
    ZUVUUtils::SystemLevelMutex mine(kIdRoots);
    EXPECT_TRUE(mine.tryLock());
    ZUVUUtils::SemaphoreLock unit(kIdRootsUnits, 1, ZUVUUtils::kSemaphoreKeyTmp, nullptr);
    EXPECT_TRUE(unit.tryAcquire());
  }
  // Released in the second root: nothing of it is left.
  EXPECT_EQ(semSetFor(second.sub("private/tmp").c_str(), kIdRoots), -1);
  owner.kill();
  // A root thrown away takes the sets a killed holder left along, and no other root's: a set
  // held in the second root stays. (Counts of removed sets are not compared: the key space is
  // the machine's, shared with whatever else runs beside this test.)
  ZUVUUtils::SystemLevelMutex kept(kIdRoots);
  ASSERT_TRUE(kept.tryLock());
  settings.setSystemRoot(first.path());
  EXPECT_NE(semSetFor(first.sub("private/tmp").c_str(), kIdRoots), -1);
  // One of the sets removed is the first root's set for kIdRoots, left behind by the killed
  // holder.
  EXPECT_GE(ZUVUUtils::sysv::removeMachineKeyedSets(), 1);
  EXPECT_EQ(semSetFor(first.sub("private/tmp").c_str(), kIdRoots), -1);
  EXPECT_NE(semSetFor(second.sub("private/tmp").c_str(), kIdRoots), -1);
  // The machine's own root is never thrown away.
  settings.setSystemRoot("/");
  EXPECT_EQ(ZUVUUtils::sysv::removeMachineKeyedSets(), 0);
  settings.setSystemRoot(second.path());
  EXPECT_TRUE(kept.unlock());
  // Reset so that later tests see the default roots.
  settings.reset();
}

// A file thrown away with the processes that used it takes the sets keyed by it along, whatever
// their project ids, and leaves the sets of other files alone.
TEST(SysvSets, TheSetsKeyedByAFileGoWithIt) {
  ScratchDir dir;
  const std::string file = dir.sub("Qev.log"), other = dir.sub("other");
  for (const std::string& path : {file, other}) std::ofstream(path).close();
  // IPC_EXCL makes the test fail instead of reusing a set that already has the same key.
  const int kept = semget(ftok(other.c_str(), kIdThrownAway), 1, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(kept, -1);
  for (int id : {kIdThrownAway, kIdThrownAwayToo})
    ASSERT_NE(semget(ftok(file.c_str(), id), 1, IPC_CREAT | IPC_EXCL | 0600), -1);
  // Both sets keyed by file go, whatever their ids; the set keyed by the other file stays.
  EXPECT_EQ(ZUVUUtils::sysv::removeSetsKeyedBy(file), 2);
  for (int id : {kIdThrownAway, kIdThrownAwayToo}) EXPECT_EQ(semSetFor(file.c_str(), id), -1);
  EXPECT_EQ(semSetFor(other.c_str(), kIdThrownAway), kept);
  // A missing file gives no key, so nothing is removed.
  EXPECT_EQ(ZUVUUtils::sysv::removeSetsKeyedBy(dir.sub("missing")), 0);
  // The set keyed by the other file is removed here, because removeSetsKeyedBy was not called on
  // that file.
  semctl(kept, 0, IPC_RMID);
}

TEST(SemaphoreLock, KeyPathByKind) {
  ScratchDir dir;
  compat::Settings::instance().setHomeRoot(dir.path());
  // Kind 0 keys on the machine key folder, kind 1 puts a relative name in the home folder, and
  // kind 5 takes the path as given.
  EXPECT_EQ(ZUVUUtils::SemaphoreLock(kIdKeyPath, 1, 0, nullptr).keyPath(), ZUVUUtils::sysv::machineKeyFolder());
  std::string home;
  ASSERT_TRUE(FileUtils::getFolderPath(folder_type::kHome, home));
  EXPECT_EQ(ZUVUUtils::SemaphoreLock(kIdKeyPath, 1, 1, "qev.lock").keyPath(), home + "/qev.lock");
  EXPECT_EQ(ZUVUUtils::SemaphoreLock(kIdKeyPath, 1, 5, dir.sub("k").c_str()).keyPath(), dir.sub("k"));
  EXPECT_EQ(ZUVUUtils::SemaphoreLock(kIdKeyPath, 1, 5, "").keyPath(), "");
  // An empty key path cannot be opened.
  EXPECT_FALSE(ZUVUUtils::SemaphoreLock(kIdKeyPath, 1, 5, "").open());
  compat::Settings::instance().reset();
}

}  // namespace

// A lock that another user can hold for ever: the wait tries once at once, then slice by slice up
// to the bound, and after a termination signal only the try at once is left (a free lock is still
// taken, so the last lines stay whole).
TEST(BoundedWait, TriesWithinTheBoundAndGivesWayToATerminationSignal) {
  struct Case {
    const char* what;
    bool terminating;
    int freeAtTry;  // 0: never
    int slices;
    bool taken;
    int tries;
  };
  // For example, "held for ever" makes one immediate try plus one per slice, while "freed during
  // the wait" stops at its fourth try.
  const Case cases[] = {
      {"held for ever", false, 0, ZUVUUtils::kLockWaitSlices, false, 1 + ZUVUUtils::kLockWaitSlices},
      {"freed during the wait", false, 4, ZUVUUtils::kLockWaitSlices, true, 4},
      {"free at once", false, 1, ZUVUUtils::kLockWaitSlices, true, 1},
      {"no wait asked", false, 0, 0, false, 1},
      {"held, the process ending", true, 0, ZUVUUtils::kLockWaitSlices, false, 1},
      {"free, the process ending", true, 1, ZUVUUtils::kLockWaitSlices, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears any recorded signal so that one case's termination does not carry over into the next.
    compat::termination::resetForTesting();
    if (c.terminating) compat::termination::record(SIGTERM);
    int tries = 0;
    std::vector<std::chrono::milliseconds> slices;
    const bool taken = ZUVUUtils::waitBounded(
        [&](std::chrono::milliseconds slice) {
          ++tries;
          slices.push_back(slice);
          // A wait without a bound is a failure here, not a hang.
          if (tries == c.freeAtTry || tries > 10 * ZUVUUtils::kLockWaitSlices) return true;
          errno = EAGAIN;
          return false;
        },
        c.slices);
    // errno is read right away, before the EXPECT macros can change it.
    const int error = errno;
    EXPECT_EQ(taken, c.taken);
    if (!taken) {
      EXPECT_EQ(error, EAGAIN);
    }
    EXPECT_EQ(tries, c.tries);
    ASSERT_FALSE(slices.empty());
    // The first try waits zero time; every later try waits exactly one slice.
    EXPECT_EQ(slices.front(), 0ms);
    for (size_t i = 1; i < slices.size(); ++i) EXPECT_EQ(slices[i], ZUVUUtils::kLockWaitSlice);
  }
  // Cleared again so the last terminating case does not affect later tests.
  compat::termination::resetForTesting();
}

// A lock that cannot be had at all (a removed set) ends the wait at once with its own error.
TEST(BoundedWait, ALockThatCannotBeHadEndsTheWaitWithItsError) {
  int tries = 0;
  // No slice count is given, so the default bound applies. EIDRM is not EAGAIN, and a single try
  // shows the wait stops on it instead of retrying.
  EXPECT_FALSE(ZUVUUtils::waitBounded([&](std::chrono::milliseconds) {
    ++tries;
    errno = EIDRM;
    return false;
  }));
  EXPECT_EQ(errno, EIDRM);
  EXPECT_EQ(tries, 1);
}

// The machine-wide locks of the workflow. Each test uses its own lock ids (only their low 8
// bits make the key), so tests never meet the locks of a real installer or of each other.

#include <chrono>

#include "app/tests/workflow_test_support.h"
#include "compat/platform/clock.h"
#include "foundation/threads/semaphore_lock.h"
#include "foundation/threads/system_level_mutex.h"

namespace {

using wftest::WorkflowTest;

// Fixture that points the workflow manager at test-only lock ids and probes the machine-wide locks
// directly, so a test can see whether the manager still holds them or has released them.
class WorkflowLockTest : public WorkflowTest {
 protected:
  // Six ids with low bytes of their own for the test's block.
  static WorkflowLockIds idsFor(int block) {
    // Each block spans eight ids, of which six are used; block 2, for example, gives base 0xB0 +
    // 16 = 0xC0, so its ids run from 0xC0 to 0xC5. Blocks 0 to 5 used below cover 0xB0 to 0xDD
    // with no low byte shared.
    const int base = 0xB0 + block * 8;
    WorkflowLockIds ids;
    ids.bootstrapper = base;
    ids.installer = base + 1;
    ids.dovanWorkflow = base + 2;
    ids.skarnWorkflow = base + 3;
    ids.veskWorkflow = base + 4;
    ids.oluInstallation = base + 5;
    return ids;
  }
  // Sets the manager's ids and the fixture's copy together, so the probes look at the very locks
  // the manager takes; call it before any lock call in a test.
  void use(int block) { wm_->lockIds = ids_ = idsFor(block); }

  bool bootstrapperHeld() { return ZUVUUtils::isSystemLevelMutexLocked(ids_.bootstrapper); }
  // The installer and installation locks are semaphores probed with a count of 1, unlike the
  // bootstrapper's system-level mutex; the same arguments are used where the tests take these
  // locks themselves.
  bool installerHeld() { return ZUVUUtils::isSemaphoreLockAcquired(ids_.installer, 1, 0, nullptr); }
  bool installationHeld() { return ZUVUUtils::isSemaphoreLockAcquired(ids_.oluInstallation, 1, 0, nullptr); }

  // Copy of the ids last passed to use(); holds default-constructed ids until use() runs.
  WorkflowLockIds ids_;
};

// Pins the default-constructed ids exactly; these are the values a manager uses when no test ids
// are set, so any change alters which machine-wide locks a real run takes.
TEST_F(WorkflowLockTest, DefaultIdsAreTheFamilysProtocol) {
  const WorkflowLockIds ids;
  EXPECT_EQ(ids.bootstrapper, 36875944);
  EXPECT_EQ(ids.installer, 1133816989);
  EXPECT_EQ(ids.dovanWorkflow, 2097308744);
  EXPECT_EQ(ids.skarnWorkflow, 1724655217);
  EXPECT_EQ(ids.veskWorkflow, 8744545);
  EXPECT_EQ(ids.oluInstallation, 19791198);
}

// On a free machine acquireBoskLock takes the bootstrapper mutex and the installer semaphore
// together; releasing twice must succeed both times and report released, the second time with
// nothing left to drop.
TEST_F(WorkflowLockTest, FreeMachineGivesBothLocksAndReleasingIsIdempotent) {
  use(0);
  ASSERT_TRUE(wm_->acquireBoskLock());
  EXPECT_EQ(wm_->lockResult, kLockResultAcquired);
  EXPECT_TRUE(bootstrapperHeld());
  EXPECT_TRUE(installerHeld());

  EXPECT_TRUE(wm_->releaseLocks(false));
  EXPECT_EQ(wm_->lockResult, kLockResultReleased);
  EXPECT_FALSE(bootstrapperHeld());
  EXPECT_FALSE(installerHeld());
  // Cleared so the second release has to set the released result itself rather than leave the old
  // one standing.
  wm_->lockResult = 0;
  EXPECT_TRUE(wm_->releaseLocks(false));
  EXPECT_EQ(wm_->lockResult, kLockResultReleased);
}

// The fake clock makes the retry waits instant but measurable: four attempts span 3 seconds and
// eight span 7, one second between attempts and none after the last.
TEST_F(WorkflowLockTest, BusyBootstrapperLockIsTriedFourTimesThenEightAfterARetry) {
  use(1);
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  // Another holder of the bootstrapper mutex, so every attempt by the manager fails until it
  // unlocks.
  ZUVUUtils::SystemLevelMutex other(ids_.bootstrapper);
  ASSERT_TRUE(other.tryLock());

  // Counts attempts by the failure line logged once per attempt.
  auto attempts = [](apptest::CallbackCapture& capture) {
    int n = 0;
    for (const apptest::Line& line : capture.lines())
      if (line.message == "Failed to acquire Bootstrapper Lock") ++n;
    return n;
  };
  {
    apptest::CallbackCapture capture;
    const auto start = clock.now();
    EXPECT_FALSE(wm_->acquireBoskLock());
    // Four attempts with one-second gaps between them give three gaps, so 3 seconds.
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(3));
    EXPECT_EQ(attempts(capture), 4);
    EXPECT_EQ(wm_->lockResult, kLockResultBootstrapperBusy);
  }
  // The user's retry at ACQUIRE_LOCKS asks for the long wait.
  wm_->setCurrentState(ACQUIRE_LOCKS);
  wm_->setCurrentUIAction(kUIActionRetry);
  // The retry action at ACQUIRE_LOCKS switches the next acquisition to the longer run of eight
  // attempts.
  wm_->executeUIAction();
  {
    apptest::CallbackCapture capture;
    const auto start = clock.now();
    EXPECT_FALSE(wm_->acquireBoskLock());
    // Eight attempts give seven one-second gaps, so 7 seconds.
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(7));
    EXPECT_EQ(attempts(capture), 8);
  }
  EXPECT_FALSE(installerHeld()) << "the installer lock is not tried without the bootstrapper lock";

  // Once the other holder lets go, the lock is taken at the first attempt.
  ASSERT_TRUE(other.unlock());
  // acquireBootstrapperLock takes only the bootstrapper mutex; releaseLocks(false) drops it again
  // so the block's lock is free after the test.
  EXPECT_TRUE(wm_->acquireBootstrapperLock());
  wm_->releaseLocks(false);
}

// With the installer semaphore held elsewhere, the manager logs an error, records the
// installer-busy result and description, shows one alert with buttonsKind 0, and holds no
// bootstrapper lock afterwards.
TEST_F(WorkflowLockTest, BusyInstallerLockGivesEightyOneAndLetsTheBootstrapperLockGo) {
  use(2);
  ZUVUUtils::SemaphoreLock other(ids_.installer, 1, 0, nullptr);
  ASSERT_TRUE(other.tryAcquire());
  apptest::CallbackCapture capture;
  EXPECT_FALSE(wm_->acquireBoskLock());
  EXPECT_TRUE(capture.contains("Failed to acquire BOSK Lock", zuvu::LOG_LEVEL_ERROR));
  EXPECT_EQ(wm_->lockResult, kLockResultInstallerBusy);
  EXPECT_EQ(description(), "BOSKLockAcquireFailed");
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.init.anotherInstallerRunning");
  EXPECT_EQ(record_.alerts[0].buttonsKind, 0);
  EXPECT_FALSE(bootstrapperHeld());

  // A silent run never takes the installer lock, so the other holder does not stop it.
  ctx_->silentMode = true;
  // Succeeds although other still holds the installer semaphore.
  EXPECT_TRUE(wm_->acquireBoskLock());
  EXPECT_EQ(wm_->lockResult, kLockResultAcquired);
  wm_->releaseLocks(false);
}

// A dependent workflow counts as running while its system-level mutex is held. The acquisition
// then fails, keeps neither the bootstrapper nor the installer lock, and its description gathers
// the names of the running ones.
TEST_F(WorkflowLockTest, RunningDependentWorkflowsGiveEightyOneWithTheirNames) {
  use(3);
  ZUVUUtils::SystemLevelMutex dovan(ids_.dovanWorkflow);
  ZUVUUtils::SystemLevelMutex skarn(ids_.skarnWorkflow);
  ASSERT_TRUE(dovan.tryLock());

  // Only dovan is held here, so the result is Dovan's and no lock stays held.
  EXPECT_FALSE(wm_->acquireBoskLock());
  EXPECT_EQ(wm_->lockResult, kLockResultDovanRunning);
  EXPECT_EQ(description(), "DepWorkflowDOVAN");
  EXPECT_FALSE(bootstrapperHeld());
  EXPECT_FALSE(installerHeld());

  ASSERT_TRUE(skarn.tryLock());
  // With both held the result is Skarn's, while the description carries both names,
  // DepWorkflowDOVANSKARN.
  EXPECT_FALSE(wm_->acquireBoskLock());
  EXPECT_EQ(wm_->lockResult, kLockResultSkarnRunning);
  EXPECT_EQ(description(), "DepWorkflowDOVANSKARN");
  ASSERT_EQ(record_.alerts.size(), 2u);
  EXPECT_EQ(record_.alerts[1].dialogKey, "lui.error.init.anotherInstallerRunning");
  EXPECT_EQ(record_.alerts[1].buttonsKind, 0) << "quit only";

  // A silent update is not stopped by a running Skarn workflow.
  ASSERT_TRUE(dovan.unlock());
  // Only Skarn remains held; silentUpdate lets the acquisition succeed despite it.
  ctx_->silentUpdate = true;
  EXPECT_TRUE(wm_->acquireBoskLock());
  wm_->releaseLocks(false);
}

// The Vesk workflow lock is a semaphore with count 255, taken here once. While it is held the
// manager logs an error and shows the Vesk alert with buttonsKind 1, not the 0 of the other
// alerts, and it keeps neither lock.
TEST_F(WorkflowLockTest, RunningVeskWorkflowGivesEightyTwoWithARetry) {
  use(4);
  ZUVUUtils::SemaphoreLock vesk(ids_.veskWorkflow, 255, 0, nullptr);
  ASSERT_TRUE(vesk.tryAcquire());
  apptest::CallbackCapture capture;
  EXPECT_FALSE(wm_->acquireBoskLock());
  EXPECT_TRUE(capture.contains("VESK workflow is going on", zuvu::LOG_LEVEL_ERROR));
  EXPECT_EQ(wm_->lockResult, kLockResultVeskRunning);
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.install.veskRunning");
  EXPECT_EQ(record_.alerts[0].buttonsKind, 1);
  EXPECT_FALSE(bootstrapperHeld());
  EXPECT_FALSE(installerHeld());
}

// The Olu installation lock is separate from the other two. releaseLocks(true) drops the
// bootstrapper lock but keeps the installation lock, and releaseLocks(false) drops that one as
// well.
TEST_F(WorkflowLockTest, InstallationLockIsKeptOnRequestAndExcludesOthers) {
  use(5);
  ASSERT_TRUE(wm_->acquireBoskLock());
  ASSERT_TRUE(wm_->acquireOluInstallationLock());

  // A second manager in the same process still fails while the first holds the lock, so the
  // exclusion follows the id, not the manager object.
  WorkflowManager other;
  other.lockIds = ids_;
  apptest::CallbackCapture capture;
  EXPECT_FALSE(other.acquireOluInstallationLock());
  EXPECT_TRUE(capture.contains("Failed to Acquire olu installation lock.", zuvu::LOG_LEVEL_ERROR));

  EXPECT_TRUE(wm_->releaseLocks(true));
  EXPECT_FALSE(bootstrapperHeld());
  EXPECT_TRUE(installationHeld());
  EXPECT_TRUE(wm_->releaseLocks(false));
  EXPECT_FALSE(installationHeld());
  EXPECT_EQ(wm_->lockResult, kLockResultReleased);
}

}  // namespace

// The machine-wide locks that keep installers of the family from working at the same time.

#include <memory>
#include <string>

#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "foundation/threads/semaphore_lock.h"
#include "foundation/threads/system_level_mutex.h"

namespace {

constexpr int kShortRetryAttempts = 4;
constexpr int kLongRetryAttempts = 8;
constexpr int64_t kRetryPauseMs = 1000;
// Every workflow lock is keyed by "/tmp", unnamed, with the lock as semaphore 0.
constexpr int kLockFolderTmp = ZUVUUtils::kSemaphoreKeyTmp;
constexpr int kLockMode = 0;
constexpr int kExclusiveCount = 1;
constexpr int kVeskLockCount = 255;

void logLine(int level, const char* text) { qevLog(kWorkflowModule, level, nullptr, "%s", text); }

}  // namespace

// Drops any bootstrapper mutex object held before and keeps the new one only if tryLock succeeds,
// so on failure bootstrapperLock is left empty.
bool WorkflowManager::acquireBootstrapperLock() {
  bootstrapperLock.reset();
  auto lock = std::make_unique<ZUVUUtils::SystemLevelMutex>(lockIds.bootstrapper);
  if (lock->tryLock()) {
    bootstrapperLock = std::move(lock);
    logLine(zuvu::LOG_LEVEL_INFO, "Bootstrapper Lock acquired");
    return true;
  }
  logLine(zuvu::LOG_LEVEL_ERROR, "Failed to acquire Bootstrapper Lock");
  return false;
}

// Tries up to kShortRetryAttempts or kLongRetryAttempts times with kRetryPauseMs between tries and
// no pause after the last, so 4 tries wait about 3 s and 8 about 7 s. Only the final failure sets
// lockResult to busy.
bool WorkflowManager::retryBootstrapperLock() {
  const int attempts = bootstrapperLockShortRetry ? kShortRetryAttempts : kLongRetryAttempts;
  for (int attempt = 1;; ++attempt) {
    if (acquireBootstrapperLock()) return true;
    if (attempt >= attempts) break;
    compat::sleepMs(kRetryPauseMs);
  }
  lockResult = kLockResultBootstrapperBusy;
  return false;
}

// Needs the bootstrapper lock first, then, unless silent, the exclusive installer semaphore, and
// then checks that no other workflow holds its lock. Each failure after the bootstrapper lock
// drops both lock objects before returning false, so only success leaves them held.
bool WorkflowManager::acquireBoskLock() {
  if (!retryBootstrapperLock()) return false;

  ApplicationContext* ctx = context();
  const bool silent = ctx && ctx->silentMode;
  const bool silentUpdate = ctx && ctx->silentUpdate;

  // Silent runs take no installer semaphore and go straight to the workflow checks.
  if (!silent) {
    installerLock = std::make_unique<ZUVUUtils::SemaphoreLock>(lockIds.installer, kExclusiveCount, kLockFolderTmp,
                                                               nullptr, kLockMode);
    if (!installerLock->tryAcquire()) {
      logLine(zuvu::LOG_LEVEL_ERROR, "Failed to acquire BOSK Lock");
      setErrorDescription("BOSKLockAcquireFailed");
      setWorkflowError(kErrorOtherInstallerRunning, false);
      lockResult = kLockResultInstallerBusy;
      installerLock.reset();
      bootstrapperLock.reset();
      return false;
    }
    logLine(zuvu::LOG_LEVEL_INFO, "BOSK Lock acquired");
  }

  const bool dovan = ZUVUUtils::isSystemLevelMutexLocked(lockIds.dovanWorkflow);
  // A silent update does not check the skarn workflow's mutex.
  const bool skarn = !silentUpdate && ZUVUUtils::isSystemLevelMutexLocked(lockIds.skarnWorkflow);
  const bool vesk =
      ZUVUUtils::isSemaphoreLockAcquired(lockIds.veskWorkflow, kVeskLockCount, kLockFolderTmp, nullptr, kLockMode);

  // Both can hold at once: the description then becomes "DepWorkflowDOVANSKARN" and lockResult
  // ends as kLockResultSkarnRunning, the later assignment.
  if (dovan || skarn) {
    logLine(zuvu::LOG_LEVEL_ERROR, "Dep workflow is going on");
    std::string description = "DepWorkflow";
    if (dovan) {
      description += "DOVAN";
      lockResult = kLockResultDovanRunning;
    }
    if (skarn) {
      description += "SKARN";
      lockResult = kLockResultSkarnRunning;
    }
    setErrorDescription(description);
    setWorkflowError(kErrorOtherInstallerRunning, false);
    installerLock.reset();
    bootstrapperLock.reset();
    return false;
  }
  // Checked only after the dep workflows, so when both hold, the dep workflow is the one reported.
  if (vesk) {
    logLine(zuvu::LOG_LEVEL_ERROR, "VESK workflow is going on");
    setWorkflowError(kErrorVeskRunning, true);
    lockResult = kLockResultVeskRunning;
    installerLock.reset();
    bootstrapperLock.reset();
    return false;
  }
  lockResult = kLockResultAcquired;
  return true;
}

// Replaces any held installation semaphore with a fresh one and returns only whether that new one
// was acquired.
bool WorkflowManager::acquireOluInstallationLock() {
  oluInstallationLock.reset();
  oluInstallationLock = std::make_unique<ZUVUUtils::SemaphoreLock>(lockIds.oluInstallation, kExclusiveCount,
                                                                   kLockFolderTmp, nullptr, kLockMode);
  const bool acquired = oluInstallationLock->tryAcquire();
  if (!acquired) logLine(zuvu::LOG_LEVEL_ERROR, "Failed to Acquire olu installation lock.");
  return acquired;
}

// Releases and drops whichever locks are held, logging a failed release without stopping;
// keepInstallationLock keeps the installation semaphore across the call. It always ends with
// kLockResultReleased and true.
bool WorkflowManager::releaseLocks(bool keepInstallationLock) {
  if (bootstrapperLock) {
    if (!bootstrapperLock->unlock()) logLine(zuvu::LOG_LEVEL_ERROR, "Failed to release bootstrapper lock");
    bootstrapperLock.reset();
  }
  if (installerLock) {
    if (!installerLock->release()) logLine(zuvu::LOG_LEVEL_ERROR, "Failed to release bosk lock");
    installerLock.reset();
  }
  if (!keepInstallationLock && oluInstallationLock) {
    if (!oluInstallationLock->release()) logLine(zuvu::LOG_LEVEL_ERROR, "Failed to release oluInstallation lock");
    oluInstallationLock.reset();
  }
  lockResult = kLockResultReleased;
  return true;
}

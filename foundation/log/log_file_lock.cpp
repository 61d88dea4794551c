/*
 * Implements the log file's two-semaphore lock. open attaches to or creates the set and counts
 * itself in semaphore 0; lock and unlock move semaphore 1 with undo; release uncounts and removes
 * the set at zero users, and the destructor calls it.
 */
#include "foundation/log/log_file_lock.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include "foundation/threads/bounded_wait.h"
#include "foundation/threads/sysv_semaphore.h"

namespace zuvu {
namespace {

constexpr int kUsers = 0;
constexpr int kWriteLock = 1;

// Passed to lookupOrCreate as the set's initialiser; it marks the write lock free so the first
// lock can take it.
bool initFree(int semId, void*) { return ZUVUUtils::sysv::setValue(semId, kWriteLock, 1); }

}  // namespace

namespace sysv = ZUVUUtils::sysv;

LogFileLock::~LogFileLock() { release(); }

bool LogFileLock::open(const std::string& path, int projectId) {
  if (semId_ != -1) return true;
  const key_t key = sysv::keyFor(path, projectId);
  if (key == -1) return false;
  const int semId = sysv::lookupOrCreate(key, 2, &initFree, nullptr);
  if (semId == -1) return false;
  if (!sysv::op(semId, kUsers, +1, IPC_NOWAIT)) return false;
  semId_ = semId;
  return true;
}

bool LogFileLock::lock(bool wait) {
  if (semId_ == -1) return false;
  const int semId = semId_;
  return ZUVUUtils::waitBounded(
      [semId](std::chrono::milliseconds slice) { return sysv::timedOp(semId, kWriteLock, -1, SEM_UNDO, slice); },
      wait ? ZUVUUtils::kLockWaitSlices : 0);
}

bool LogFileLock::unlock() { return semId_ != -1 && sysv::op(semId_, kWriteLock, +1, SEM_UNDO); }

bool LogFileLock::release() {
  if (semId_ == -1) return true;
  const int semId = semId_;
  // Cleared before the semaphore calls, so a failing release is not repeated by the destructor.
  semId_ = -1;
  if (!sysv::op(semId, kUsers, -1, IPC_NOWAIT)) return false;
  if (sysv::value(semId, kUsers) > 0) return true;
  return sysv::remove(semId);
}

}  // namespace zuvu

#include "foundation/threads/system_level_mutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>

#include "foundation/threads/sysv_semaphore.h"

namespace ZUVUUtils {
namespace {

key_t keyFor(int id) { return sysv::keyFor(sysv::machineKeyFolder(), id); }

bool initFree(int semId, void*) { return sysv::setValue(semId, 0, 1); }

// The set went away between finding it and using it: its holder released the lock.
bool setRemoved() { return errno == EIDRM || errno == EINVAL; }

constexpr int kLookupAttempts = 3;

}  // namespace

SystemLevelMutex::SystemLevelMutex(int id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() { unlock(); }

bool SystemLevelMutex::tryLock() {
  if (locked_) return true;
  const key_t key = keyFor(id_);
  if (key == -1) return false;
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    semId_ = sysv::lookupOrCreate(key, 1, &initFree, nullptr);
    if (semId_ == -1) return false;
    if (sysv::op(semId_, 0, -1, SEM_UNDO | IPC_NOWAIT)) {
      locked_ = true;
      return true;
    }
    // Removed by the holder that just released it: look again (a new set is free).
    if (!setRemoved()) break;
  }
  semId_ = -1;
  return false;
}

bool SystemLevelMutex::unlock() {
  if (!locked_) return true;
  if (semId_ == -1) return false;
  // The holder removes the set instead of giving the unit back, so no set outlives the
  // installers: while it is held nobody else can hold it, a waiter sees the removal as the
  // release, and the next locker makes a fresh set.
  if (!sysv::remove(semId_) && !sysv::op(semId_, 0, +1, SEM_UNDO)) return false;
  semId_ = -1;
  locked_ = false;
  return true;
}

bool SystemLevelMutex::isLocked() {
  const key_t key = keyFor(id_);
  if (key == -1) return false;
  const int semId = sysv::lookup(key, 1, 0666);
  return semId != -1 && sysv::value(semId, 0) == 0;
}

bool SystemLevelMutex::waitForUnlock() {
  const key_t key = keyFor(id_);
  if (key == -1) return true;
  const int semId = sysv::lookup(key, 1, 0666);
  if (semId == -1) return true;
  if (!sysv::op(semId, 0, -1, SEM_UNDO)) return setRemoved();
  return sysv::op(semId, 0, +1, SEM_UNDO) || setRemoved();
}

bool isSystemLevelMutexLocked(int id) { return SystemLevelMutex(id).isLocked(); }

}  // namespace ZUVUUtils

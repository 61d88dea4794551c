#include "foundation/threads/system_level_mutex.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include "foundation/threads/sysv_semaphore.h"

namespace ZUVUUtils {
namespace {

key_t keyFor(int id) { return ftok(sysv::machineKeyFolder().c_str(), id); }

bool initFree(int semId, void*) { return sysv::setValue(semId, 0, 1); }

}  // namespace

SystemLevelMutex::SystemLevelMutex(int id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() { unlock(); }

bool SystemLevelMutex::tryLock() {
  if (locked_) return true;
  const key_t key = keyFor(id_);
  semId_ = key == -1 ? -1 : sysv::lookupOrCreate(key, 1, &initFree, nullptr);
  if (semId_ == -1) return false;
  if (!sysv::op(semId_, 0, -1, SEM_UNDO | IPC_NOWAIT)) return false;
  locked_ = true;
  return true;
}

bool SystemLevelMutex::unlock() {
  if (!locked_) return true;
  if (semId_ == -1) return false;
  if (!sysv::op(semId_, 0, +1, SEM_UNDO)) return false;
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
  semId_ = sysv::lookup(key, 1, 0666);
  if (semId_ == -1) return true;
  if (!sysv::op(semId_, 0, -1, SEM_UNDO)) return false;
  return sysv::op(semId_, 0, +1, SEM_UNDO);
}

bool isSystemLevelMutexLocked(int id) { return SystemLevelMutex(id).isLocked(); }

}  // namespace ZUVUUtils

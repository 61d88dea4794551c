/*
 * SemaphoreLock builds its key path from the kind and name, makes sure a key file exists there,
 * and opens or creates its two-semaphore set through the sysv helpers. The constructor opens the
 * set, and the destructor releases any held unit and then closes it.
 */
#include "foundation/threads/semaphore_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files/file_utils.h"
#include "foundation/threads/sysv_semaphore.h"

namespace ZUVUUtils {
namespace {

// For example, kind kSemaphoreKeyHome with name "x" gives the home folder + "/x", and an empty
// name gives the folder itself. If the home folder cannot be found, the path is empty and open
// fails.
std::string keyPathFor(int kind, const char* name) {
  const std::string n = name ? name : "";
  std::string base;
  if (kind == kSemaphoreKeyTmp) {
    base = sysv::machineKeyFolder();
  } else if (kind == kSemaphoreKeyHome) {
    if (!FileUtils::getFolderPath(folder_type::kHome, base)) return "";
  } else {
    return n;
  }
  return n.empty() ? base : base + "/" + n;
}

struct InitContext {
  int index;
  int count;
};

// Passed to lookupOrCreate as its start-up step: it gives the lock semaphore its count units.
bool initLock(int semId, void* ctx) {
  auto* c = static_cast<InitContext*>(ctx);
  return sysv::setValue(semId, c->index, c->count);
}

}  // namespace

SemaphoreLock::SemaphoreLock(int projectId, int count, int kind, const char* name, int mode)
    : projectId_(projectId), count_(count), keyPath_(keyPathFor(kind, name)), mode_(mode) {
  if (!keyPath_.empty()) {
    struct stat st{};
    // lstat counts a link at the path as existing. O_EXCL with O_NOFOLLOW creates only a new
    // regular file and never follows a link.
    if (lstat(keyPath_.c_str(), &st) != 0) {
      // The key file stays: deleting it would let a later file with a new inode give
      // another key while this lock is held.
      int fd = ::open(keyPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  open();
}

SemaphoreLock::~SemaphoreLock() {
  release();
  close();
}

bool SemaphoreLock::open() {
  if (semId_ != -1) return true;
  if (keyPath_.empty()) return false;
  const key_t key = sysv::keyFor(keyPath_, projectId_);
  if (key == -1) return false;
  InitContext ctx{lockIndex(), count_};
  const int semId = sysv::lookupOrCreate(key, 2, &initLock, &ctx);
  if (semId == -1) return false;
  // This object is counted as a user with SEM_UNDO, so the count drops again if the process ends.
  if (!sysv::op(semId, userIndex(), +1, SEM_UNDO)) return false;
  semId_ = semId;
  return true;
}

void SemaphoreLock::close() {
  if (semId_ == -1) return;
  // When this object was the last user and the count reaches 0, the set is removed.
  if (sysv::op(semId_, userIndex(), -1, SEM_UNDO | IPC_NOWAIT) && sysv::value(semId_, userIndex()) == 0)
    sysv::remove(semId_);
  semId_ = -1;
}

bool SemaphoreLock::tryAcquire() {
  if (!open()) return false;
  // IPC_NOWAIT makes this fail at once when no unit is free.
  if (!sysv::op(semId_, lockIndex(), -1, SEM_UNDO | IPC_NOWAIT)) return false;
  held_ = true;
  return true;
}

bool SemaphoreLock::release() {
  if (!held_) return true;
  if (semId_ != -1 && !sysv::op(semId_, lockIndex(), +1, SEM_UNDO)) return false;
  held_ = false;
  return true;
}

bool SemaphoreLock::isAcquired() {
  const int v = semId_ == -1 ? 0 : sysv::value(semId_, lockIndex());
  // For example, with count 1 a value of 0 means a unit is taken, so this gives true.
  return v < count_;
}

bool isSemaphoreLockAcquired(int projectId, int count, int kind, const char* name, int mode) {
  SemaphoreLock lock(projectId, count, kind, name, mode);
  // A lock that cannot be opened is reported as acquired.
  if (!lock.isOpen()) return true;
  return lock.isAcquired();
}

}  // namespace ZUVUUtils

// A machine-wide lock with `count` units on a two-semaphore System V set: the lock
// semaphore and a count of the objects of all processes that have the set open. The last
// object to close removes the set. Both are changed with SEM_UNDO, so a process that ends
// gives back what it held.
#pragma once

#include <string>

namespace ZUVUUtils {

// Where the key file of a SemaphoreLock lives.
enum SemaphoreLockKind : int {
  kSemaphoreKeyTmp = 0,   // "/tmp" (sysv::machineKeyFolder), plus "/" + name when named
  kSemaphoreKeyHome = 1,  // the user's home folder, plus "/" + name when named
  // any other kind: the name is the key path itself
};

class SemaphoreLock {
 public:
  // mode 0: semaphore 0 is the lock and 1 the user count; mode 1 the reverse.
  SemaphoreLock(int projectId, int count, int kind, const char* name, int mode = 0);
  // Releases a held unit, closes, and removes the set when this was its last user.
  ~SemaphoreLock();
  SemaphoreLock(const SemaphoreLock&) = delete;
  SemaphoreLock& operator=(const SemaphoreLock&) = delete;

  // Opens (creating when missing) the set and counts this object as a user; true when open.
  bool open();
  // Takes one unit without waiting; true when taken.
  bool tryAcquire();
  // Gives a held unit back; true when nothing was held or it was given back.
  bool release();
  // True when some process holds a unit of the lock.
  bool isAcquired();

  bool isOpen() const { return semId_ != -1; }
  bool held() const { return held_; }
  const std::string& keyPath() const { return keyPath_; }

 private:
  int lockIndex() const { return mode_ == 0 ? 0 : 1; }
  int userIndex() const { return mode_ == 0 ? 1 : 0; }
  void close();

  int projectId_;
  int semId_ = -1;
  int count_;
  bool held_ = false;
  std::string keyPath_;
  int mode_;
};

// True when the lock cannot be opened or some process holds a unit of it; leaves no
// semaphore set behind when nobody else has it open.
bool isSemaphoreLockAcquired(int projectId, int count, int kind, const char* name, int mode = 0);

}  // namespace ZUVUUtils

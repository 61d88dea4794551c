// The cross-process write lock of one log file: a System V set of two semaphores keyed by
// ftok(log path, 11). Semaphore 0 counts the open targets of all processes (no undo, so a
// killed process leaves its registration); semaphore 1 is the write lock (with undo, so a
// killed holder gives it back). The last target to release removes the set.
#pragma once

#include <string>

namespace zuvu {

class LogFileLock {
 public:
  static constexpr int kProjectId = 11;

  LogFileLock() = default;
  // Releases a set that is still open.
  ~LogFileLock();
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Opens (creating when missing) the set for path and registers one user; true when open.
  bool open(const std::string& path, int projectId = kProjectId);
  // Waits for and takes the write lock.
  bool lock();
  // Gives the write lock back.
  bool unlock();
  // Unregisters this user and removes the set when it was the last; true when not open,
  // or when unregistered (and, when last, removed).
  bool release();

  bool isOpen() const { return semId_ != -1; }
  int semId() const { return semId_; }

 private:
  int semId_ = -1;
};

}  // namespace zuvu

// The cross-process write lock of one log file: a System V set of two semaphores keyed by
// ftok(log path, 11). Semaphore 0 counts the open targets of all processes (no undo, so a
// killed process leaves its registration); semaphore 1 is the write lock (with undo, so a
// killed holder gives it back). The last target to release removes the set. The set is open to
// every user (the console user's installer and root's elevated child write the same log), so no
// wait on it is without a bound.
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
  // Takes the write lock, waiting for it within the bound of ZUVUUtils::waitBounded (none when
  // `wait` is false): another user's process can hold the set or set it to taken. False with
  // errno EAGAIN when it was still held (the caller writes without it), otherwise with the
  // error of a set that cannot be used (removed under us).
  bool lock(bool wait = true);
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

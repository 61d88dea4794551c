// The engine's own lock: a plain, non-recursive POSIX mutex whose failures end the process,
// because an engine that cannot lock can no longer keep its shared state consistent.
#pragma once

#include <pthread.h>

namespace zure {

// Process exit codes of a failed mutex operation.
enum EngineMutexExitCode : int {
  MUTEX_EXIT_CREATE = -21,   // "Error initializing mutex"
  MUTEX_EXIT_LOCK = -22,     // "Error acquiring mutex"
  MUTEX_EXIT_UNLOCK = -23,   // "Error releasing mutex"
  MUTEX_EXIT_DESTROY = -24,  // "Error deleting mutex"
};

class EngineMutex {
 public:
  // Creates the mutex; ends the process when that fails.
  EngineMutex();
  // Destroys the mutex; ends the process when that fails (for example while it is held).
  ~EngineMutex();
  EngineMutex(const EngineMutex&) = delete;
  EngineMutex& operator=(const EngineMutex&) = delete;

  // Blocks until held; ends the process when locking fails. Never lock twice on one thread.
  void lock();
  // Releases the mutex; ends the process when that fails.
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

}  // namespace zure

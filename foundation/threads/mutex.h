// The in-process lock of the installer and its scope guard.
#pragma once

#include <mutex>
#include <string>

namespace ZUVUUtils {

// A named lock may be locked again by the thread that holds it; an unnamed one may not.
// The name is only a label: two objects with one name are two independent locks.
class Mutex {
 public:
  explicit Mutex(const char* name = nullptr);
  ~Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until the calling thread holds the lock.
  void lock();
  // Releases one hold of the lock.
  void unlock();

  const std::string& name() const { return name_; }
  bool usesPlainMutex() const { return usePlainMutex_; }

 private:
  std::string name_;
  bool usePlainMutex_;
  std::recursive_mutex recursiveLock_;
  std::mutex mutex_;
};

// Holds a Mutex locked for the life of a scope.
class MutexLocker {
 public:
  explicit MutexLocker(Mutex* mutex) : mutex_(mutex) {
    if (mutex_) mutex_->lock();
  }
  ~MutexLocker() {
    if (mutex_) mutex_->unlock();
  }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace ZUVUUtils

/*
 * Each Mutex picks one of two standard locks when it is built: a non-empty name selects the
 * recursive one, and a null or empty name selects the plain one. lock and unlock forward to the
 * chosen lock.
 */
#include "foundation/threads/mutex.h"

namespace ZUVUUtils {

Mutex::Mutex(const char* name) : name_(name ? name : ""), usePlainMutex_(name_.empty()) {}

void Mutex::lock() {
  if (usePlainMutex_)
    mutex_.lock();
  else
    recursiveLock_.lock();
}

void Mutex::unlock() {
  if (usePlainMutex_)
    mutex_.unlock();
  else
    recursiveLock_.unlock();
}

}  // namespace ZUVUUtils

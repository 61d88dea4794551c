#include "foundation/threads/thread.h"

#include <cstring>
#include <memory>
#include <string>

namespace ZUVUUtils {
namespace {

struct StartRecord {
  ThreadFunction entry;
  void* userData;
};

void* threadMain(void* arg) {
  // Owned here so it is freed after the entry returns, and also when the thread is cancelled
  // (cancellation unwinds the stack).
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(arg));
  record->entry(record->userData);
  return nullptr;
}

}  // namespace

Thread::Thread(bool detached) : detached_(detached) {}

void Thread::forget() {
  handle_ = pthread_t{};
  hasHandle_ = false;
}

bool Thread::create(ThreadFunction entry, void* userData, pthread_t* handleOut) {
  if (!entry) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, detached_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  auto* record = new StartRecord{entry, userData};
  pthread_t handle{};
  int rc = pthread_create(&handle, &attr, &threadMain, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return false;
  }
  handle_ = handle;
  hasHandle_ = true;
  if (handleOut) *handleOut = handle;
  return true;
}

bool Thread::cancel() {
  if (!hasHandle_) return false;
  if (pthread_cancel(handle_) != 0) return false;
  // Nobody can join a forgotten thread, so let the system reclaim it when it ends.
  if (!detached_) pthread_detach(handle_);
  forget();
  return true;
}

bool Thread::join(int* errorOut, bool cancelFirst) {
  if (!hasHandle_) return false;
  if (cancelFirst && cancel()) return true;
  int rc = pthread_join(handle_, nullptr);
  if (errorOut) *errorOut = rc;
  if (rc != 0) return false;
  forget();
  return true;
}

void setCurrentThreadName(const char* name) {
  if (!name) return;
  char cut[16];
  std::strncpy(cut, name, 15);
  cut[15] = '\0';
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace ZUVUUtils

// A thread handle that starts a function with one user-data pointer.
#pragma once

#include <pthread.h>

namespace ZUVUUtils {

// The function a new thread runs; its result is ignored.
using ThreadFunction = void* (*)(void* userData);

class Thread {
 public:
  // detached: create the thread detached (true) or joinable (false).
  explicit Thread(bool detached = false);
  // Forgets the handle; neither joins, detaches nor cancels the thread.
  ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts a thread running entry(userData); stores its handle (and writes it to
  // handleOut when given). False for a null entry or when the thread cannot start.
  bool create(ThreadFunction entry, void* userData, pthread_t* handleOut = nullptr);
  // Requests cancellation; on success forgets the handle. False when there is no handle.
  bool cancel();
  // Joins the thread (with cancelFirst, a successful cancellation request returns true at
  // once instead); the join's error number goes to errorOut. False when there is no handle
  // or the join failed.
  bool join(int* errorOut = nullptr, bool cancelFirst = false);
  // The started thread's handle; 0 when none.
  pthread_t getHandle() const { return handle_; }
  bool hasHandle() const { return hasHandle_; }
  bool isDetached() const { return detached_; }

 private:
  void forget();

  pthread_t handle_{};
  bool hasHandle_ = false;
  bool detached_;
};

// Names the calling thread; the name is cut to 15 bytes, the longest Linux keeps.
void setCurrentThreadName(const char* name);

}  // namespace ZUVUUtils

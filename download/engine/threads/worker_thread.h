// A thread that runs the jobs of one queue of a JobPoolContainer: the download workers serve the
// download queue, the serializer thread the serialization queue. The control thread pauses,
// resumes and stops it; idle or paused, it waits on its queue at most 100 ms at a time, and new
// work, a resume or a stop ends the wait at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "download/engine/file/engine_mutex.h"

namespace zure {

class BaseJob;
class JobPoolContainer;

// WorkerThread::threadState values.
enum ThreadState : int32_t {
  THREAD_PAUSING = 0,   // pause requested; the thread turns it into THREAD_PAUSED
  THREAD_PAUSED = 1,    // idle, waiting at most 100 ms at a time
  THREAD_STOPPING = 2,  // stop requested; the thread leaves its loop
  THREAD_STOPPED = 3,   // closed
  THREAD_RUNNING = 4,   // running jobs
};

class IThread {
 public:
  virtual bool start() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool stop() = 0;
  // Has no effect.
  virtual bool idle() { return true; }

 protected:
  ~IThread() = default;
};

class WorkerThread final : public IThread {
 public:
  WorkerThread();
  // Joins a thread that is still running (closeThread should have run before).
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Binds the thread to queue `queueType` (0 or 1) of `pool`; false for a null pool or type 2.
  bool init(int32_t queueType, JobPoolContainer* pool);
  // Starts the thread in THREAD_PAUSED; false when not initialised or the thread cannot start.
  bool start() override;
  // Asks the thread and its current job to pause; false when not initialised or stopped.
  bool pause() override;
  // Lets the thread run jobs and resumes its current job; false when not initialised or stopped.
  bool resume() override;
  // Asks the thread to leave its loop after the current job. Always true.
  bool stop() override;
  // Interrupts the current job (hang detection).
  void terminateCurrentJob();
  // Stops the current job (terminating it after about 3 s, giving up after about 10 s), joins
  // the thread and marks it THREAD_STOPPED. Always true.
  bool closeThread();

  int32_t threadState() const { return threadState_.load(); }
  int32_t threadIndex() const { return threadIndex_; }
  void setThreadIndex(int32_t index) { threadIndex_ = index; }

 private:
  void threadProc();
  void requeue(BaseJob* job);

  bool initialised_ = false;
  EngineMutex lock_;
  std::thread handle_;
  BaseJob* currentJob_ = nullptr;
  JobPoolContainer* pool_ = nullptr;
  int32_t queueType_ = 0;
  std::atomic<int32_t> threadState_{THREAD_PAUSED};
  int32_t threadIndex_ = 0;
};

}  // namespace zure

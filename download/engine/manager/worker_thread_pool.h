// The download worker threads of one file download, by id (0, 1, 2 ...), each active (running
// jobs) or inactive (paused). The adaptive thread count activates and deactivates them one at
// a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "download/engine/file/engine_mutex.h"

namespace zure {

class JobPoolContainer;
class WorkerThread;

class WorkerThreadPool {
 public:
  WorkerThreadPool();
  // Closes every thread.
  ~WorkerThreadPool();
  WorkerThreadPool(const WorkerThreadPool&) = delete;
  WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

  // Closes the existing threads, then starts `count` threads on the download queue of `jobs`,
  // the first `activeAtOnce` of them active as soon as each has started, the others inactive;
  // false (all closed) when one cannot start.
  bool createWorkers(int32_t count, JobPoolContainer* jobs, int32_t activeAtOnce = 0);
  // Resumes the inactive thread with the lowest id; nothing when all are active.
  void activateNextThread();
  // Pauses the active thread with the highest id; nothing when none is active.
  void deactivateLastThread();
  // Resumes every thread.
  void activateAllThreads();
  // Resumes the threads marked active.
  void resumeActiveThreads();
  // Pauses every thread and waits until each has paused.
  void pauseAllThreads();
  // Stops every thread at once and cuts the jobs they run, then joins and destroys each.
  void closeAllThreads();

  // Interrupts the current job of thread `id` (hang detection).
  void terminateCurrentJob(int32_t id);
  // The thread state of `id` (ThreadState), THREAD_STOPPED for an unknown id.
  int32_t threadState(int32_t id);
  // Whether thread `id` is marked active.
  bool isActive(int32_t id);

  int32_t activeCount();
  int32_t threadCount();
  bool created() const { return created_; }

 private:
  struct Entry {
    std::unique_ptr<WorkerThread> thread;
    bool active = false;
  };
  void closeAllLocked();

  bool created_ = false;
  EngineMutex lock_;
  int32_t count_ = 0;
  int32_t activeCount_ = 0;
  std::map<int32_t, Entry> threads_;
};

}  // namespace zure

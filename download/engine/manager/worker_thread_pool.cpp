#include "download/engine/manager/worker_thread_pool.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "compat/platform/clock.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/threads/worker_thread.h"

namespace zure {
namespace {

constexpr int64_t kStartPauseMs = 10;
constexpr int64_t kPausePollMs = 10;

}  // namespace

WorkerThreadPool::WorkerThreadPool() = default;

WorkerThreadPool::~WorkerThreadPool() { closeAllThreads(); }

bool WorkerThreadPool::createWorkers(int32_t count, JobPoolContainer* jobs, int32_t activeAtOnce) {
  closeAllThreads();
  std::lock_guard<EngineMutex> guard(lock_);
  // The pauses are counted from the first creation, so the time each creation and start takes
  // (and a late wake-up under load) does not pile up on the later workers.
  const auto firstCreated = compat::steadyNow();
  for (int32_t id = 0; id < count; ++id) {
    auto thread = std::make_unique<WorkerThread>();
    const auto due = firstCreated + std::chrono::milliseconds(kStartPauseMs * (id + 1));
    const auto now = compat::steadyNow();
    if (due > now) compat::sleepFor(due - now);
    if (!thread->init(DOWNLOAD_QUEUE, jobs) || !thread->start()) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "Failed to create a new worker thead .");
      created_ = true;
      closeAllLocked();
      return false;
    }
    thread->setThreadIndex(id);
    // Working at once: the first threads download while the later ones are being created.
    const bool active = id < activeAtOnce;
    if (active) {
      thread->resume();
      ++activeCount_;
      engineLog(zuvu::LOG_LEVEL_TRACE, "activating a thread - %d", id);
    }
    threads_[id] = Entry{std::move(thread), active};
  }
  created_ = true;
  return true;
}

void WorkerThreadPool::activateNextThread() {
  engineLog(zuvu::LOG_LEVEL_TRACE, "inside activate next thread api");
  std::lock_guard<EngineMutex> guard(lock_);
  for (auto& [id, entry] : threads_) {
    if (entry.active) continue;
    entry.thread->resume();
    entry.active = true;
    ++activeCount_;
    engineLog(zuvu::LOG_LEVEL_TRACE, "activating a thread - %d", id);
    return;
  }
}

void WorkerThreadPool::deactivateLastThread() {
  std::lock_guard<EngineMutex> guard(lock_);
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
    if (!it->second.active) continue;
    it->second.thread->pause();
    it->second.active = false;
    --activeCount_;
    engineLog(zuvu::LOG_LEVEL_TRACE, "deactivating a thread - %d", it->first);
    return;
  }
}

void WorkerThreadPool::activateAllThreads() {
  std::lock_guard<EngineMutex> guard(lock_);
  for (auto& [id, entry] : threads_) {
    entry.thread->resume();
    entry.active = true;
  }
  activeCount_ = static_cast<int32_t>(threads_.size());
  engineLog(zuvu::LOG_LEVEL_INFO, "thread count is %d and active thread count is %d",
            static_cast<int32_t>(threads_.size()), activeCount_);
}

void WorkerThreadPool::resumeActiveThreads() {
  std::lock_guard<EngineMutex> guard(lock_);
  for (auto& [id, entry] : threads_)
    if (entry.active) entry.thread->resume();
}

void WorkerThreadPool::pauseAllThreads() {
  std::vector<WorkerThread*> waiting;
  {
    std::lock_guard<EngineMutex> guard(lock_);
    for (auto& [id, entry] : threads_) {
      entry.thread->pause();
      waiting.push_back(entry.thread.get());
    }
  }
  // Threads are only destroyed by closeAllThreads, which the owner never runs during a pause.
  for (WorkerThread* thread : waiting) {
    for (;;) {
      const int32_t state = thread->threadState();
      if (state == THREAD_PAUSED || state == THREAD_STOPPED || state == THREAD_STOPPING) break;
      compat::sleepMs(kPausePollMs);
    }
  }
}

void WorkerThreadPool::closeAllLocked() {
  if (!created_) return;
  for (auto& [id, entry] : threads_) entry.thread->stop();
  // The stopped threads take no new job; the running ones are cut now, so that a transfer to a
  // server that does not answer is not waited for through its read step and the forced end.
  for (auto& [id, entry] : threads_) entry.thread->terminateCurrentJob();
  for (auto& [id, entry] : threads_) entry.thread->closeThread();
  threads_.clear();
  count_ = 0;
  activeCount_ = 0;
  created_ = false;
}

void WorkerThreadPool::closeAllThreads() {
  std::lock_guard<EngineMutex> guard(lock_);
  closeAllLocked();
}

void WorkerThreadPool::terminateCurrentJob(int32_t id) {
  std::lock_guard<EngineMutex> guard(lock_);
  auto it = threads_.find(id);
  if (it != threads_.end()) it->second.thread->terminateCurrentJob();
}

int32_t WorkerThreadPool::threadState(int32_t id) {
  std::lock_guard<EngineMutex> guard(lock_);
  auto it = threads_.find(id);
  return it == threads_.end() ? THREAD_STOPPED : it->second.thread->threadState();
}

bool WorkerThreadPool::isActive(int32_t id) {
  std::lock_guard<EngineMutex> guard(lock_);
  auto it = threads_.find(id);
  return it != threads_.end() && it->second.active;
}

int32_t WorkerThreadPool::activeCount() {
  std::lock_guard<EngineMutex> guard(lock_);
  return activeCount_;
}

int32_t WorkerThreadPool::threadCount() {
  std::lock_guard<EngineMutex> guard(lock_);
  return static_cast<int32_t>(threads_.size());
}

}  // namespace zure

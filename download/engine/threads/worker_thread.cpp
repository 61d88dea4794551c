/*
 * Runs one queue's jobs on a std::thread that other threads steer through an atomic state. Pause,
 * resume and stop set that state, pass the request to the published job under lock_, and wake the
 * queue's waiters. Each pass of threadProc reads the state, pops a job only when it holds none,
 * publishes it as currentJob_ and executes it outside the lock; the outcome decides whether the
 * job is deleted or put back. closeThread stops the job, waits for it and joins the thread.
 */
#include "download/engine/threads/worker_thread.h"

#include <mutex>
#include <system_error>

#include "compat/platform/clock.h"
#include "download/engine/jobs/base_job.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/net/curl_transfer.h"

namespace zure {
namespace {

// Idle and paused waits last at most 100 ms. closeThread checks the job every 10 ms, terminates it
// after 300 checks (about 3 s) and gives up after 1000 (about 10 s).
constexpr int64_t kIdlePollMs = 100;
constexpr int64_t kClosePollMs = 10;
constexpr int kPollsBeforeTerminate = 300;
constexpr int kPollsBeforeGivingUp = 1000;

}  // namespace

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
  if (handle_.joinable()) {
    // The loop leaves only on THREAD_STOPPING, so that state is set before the join.
    threadState_ = THREAD_STOPPING;
    handle_.join();
  }
}

bool WorkerThread::init(int32_t queueType, JobPoolContainer* pool) {
  // Type 2 is refused, so a worker serves only queue 0 or 1.
  if (!pool || queueType == 2) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "WorkerThread::init : invalid paramters");
    return false;
  }
  pool_ = pool;
  queueType_ = queueType;
  initialised_ = true;
  return true;
}

bool WorkerThread::start() {
  if (!initialised_) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "Thread is not initialized, so it cannot run");
    return false;
  }
  // The new thread starts paused and runs jobs only after resume.
  threadState_ = THREAD_PAUSED;
  if (handle_.joinable()) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "thread (%d) is already running. Closing it first", threadIndex_);
    closeThread();
    threadState_ = THREAD_PAUSED;
  }
  try {
    handle_ = std::thread(&WorkerThread::threadProc, this);
  } catch (const std::system_error& error) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a new thread. Fatal Error. %d", error.code().value());
    return false;
  }
  threadIndex_ = 0;
  return true;
}

bool WorkerThread::pause() {
  if (!initialised_ || threadState_.load() == THREAD_STOPPED) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "thread is either stopped or not initialized");
    return false;
  }
  // The state is set before the job is paused so that the loop fetches no other job; the wake cuts
  // short any 100 ms wait.
  threadState_ = THREAD_PAUSING;
  engineLog(zuvu::LOG_LEVEL_TRACE, "pausing the thread (%d)", threadIndex_);
  {
    std::lock_guard<EngineMutex> guard(lock_);
    if (currentJob_) currentJob_->pauseJob();
  }
  pool_->wakeWaiters(queueType_);
  return true;
}

bool WorkerThread::resume() {
  if (!initialised_ || threadState_.load() == THREAD_STOPPED) {
    engineLog(zuvu::LOG_LEVEL_INFO, "thread is either stopped or not initialized");
    return false;
  }
  threadState_ = THREAD_RUNNING;
  engineLog(zuvu::LOG_LEVEL_TRACE, "running the thread (%d)", threadIndex_);
  {
    std::lock_guard<EngineMutex> guard(lock_);
    if (currentJob_) currentJob_->resumeJob();
  }
  pool_->wakeWaiters(queueType_);
  return true;
}

bool WorkerThread::stop() {
  if (initialised_ && threadState_.load() != THREAD_STOPPED) {
    threadState_ = THREAD_STOPPING;
    {
      std::lock_guard<EngineMutex> guard(lock_);
      if (currentJob_) currentJob_->stopJob();
    }
    pool_->wakeWaiters(queueType_);
  }
  return true;
}

void WorkerThread::terminateCurrentJob() {
  {
    std::lock_guard<EngineMutex> guard(lock_);
    if (currentJob_) currentJob_->terminateJob();
  }
  pool_->wakeWaiters(queueType_);
}

bool WorkerThread::closeThread() {
  if (!initialised_) return true;
  // The wake makes an idle or paused loop see THREAD_STOPPING at once.
  threadState_ = THREAD_STOPPING;
  pool_->wakeWaiters(queueType_);
  {
    std::lock_guard<EngineMutex> guard(lock_);
    if (currentJob_) {
      currentJob_->stopJob();
      // lock_ is held during the polling, so the worker blocks at its next lock and cannot swap
      // currentJob_.
      for (int polls = 1;; ++polls) {
        const int32_t state = currentJob_->jobState();
        if (state == STOPPED_STATE || state == COMPLETED_STATE) break;
        compat::sleepMs(kClosePollMs);
        if (polls == kPollsBeforeTerminate) {
          engineLog(zuvu::LOG_LEVEL_INFO, "forcing the job (%d) to terminate.", currentJob_->jobId());
          currentJob_->terminateJob();
        }
        if (polls == kPollsBeforeGivingUp) {
          engineLog(zuvu::LOG_LEVEL_INFO, "job (%d) is still not terminated. Closing the thread handle now",
                    currentJob_->jobId());
          break;
        }
      }
    }
  }
  if (handle_.joinable()) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "trying to close the thread handle (%d)", threadIndex_);
    try {
      handle_.join();
    } catch (const std::system_error&) {
      engineLog(zuvu::LOG_LEVEL_WARN, "failed to join with the current worker thread (%d)", threadIndex_);
      // A thread that cannot be joined is detached, so handle_ is no longer joinable.
      handle_.detach();
    }
  }
  threadState_ = THREAD_STOPPED;
  return true;
}

// If the queue refuses the job, the worker deletes it, so ownership ends here either way.
void WorkerThread::requeue(BaseJob* job) {
  // Every job that goes back waits at the front of the download queue.
  if (!pool_->enqueueJobAtFront(job, DOWNLOAD_QUEUE)) delete job;
}

void WorkerThread::threadProc() {
  if (threadState_.load() == THREAD_STOPPED) return;
  // A download worker fetches its segments one after another over the same connection.
  if (queueType_ == DOWNLOAD_QUEUE) CurlTransfer::keepHandlesOnThisThread();
  BaseJob* job = nullptr;
  for (;;) {
    int32_t state = threadState_.load();
    if (state == THREAD_STOPPING) break;
    if (state == THREAD_PAUSING) {
      // compare_exchange only turns PAUSING into PAUSED, so a resume or stop that came in between
      // is not overwritten.
      threadState_.compare_exchange_strong(state, THREAD_PAUSED);
      state = threadState_.load();
    }
    if (state != THREAD_RUNNING) {
      // Paused: a resume or a stop ends the wait at once.
      pool_->waitOnQueue(queueType_, std::chrono::milliseconds(kIdlePollMs), false,
                         [this, state] { return threadState_.load() != state; });
      continue;
    }
    {
      std::lock_guard<EngineMutex> guard(lock_);
      // A job held from an earlier pass is reused. A new one is popped only when none is held or
      // the held one has completed.
      if (!job || job->jobState() == COMPLETED_STATE) {
        job = nullptr;
        pool_->popNextJob(&job, queueType_);
      }
      // A pause or stop that came meanwhile leaves the job held for the next pass.
      if (job && threadState_.load() == THREAD_RUNNING) currentJob_ = job;
    }
    if (!job) {
      // Waits for new work on the queue itself, at most one poll interval; a pause or a stop
      // ends the wait too.
      pool_->waitOnQueue(queueType_, std::chrono::milliseconds(kIdlePollMs), true,
                         [this] { return threadState_.load() != THREAD_RUNNING; });
      continue;
    }
    // A held job that was not published is not executed; the next pass waits as paused or leaves
    // the loop.
    if (currentJob_ != job) continue;
    // Runs outside lock_, so pause, stop and terminate can reach the job through currentJob_
    // meanwhile.
    const int32_t outcome = job->execute(threadIndex_);
    {
      std::lock_guard<EngineMutex> guard(lock_);
      // Cleared before the job may be deleted, so no control call reaches a freed job.
      currentJob_ = nullptr;
    }
    switch (outcome) {
      case JOB_DONE:
        delete job;
        break;
      case JOB_FAILED:
        // A reset job that is still not in ERROR_STATE gets another run.
        job->resetJob();
        if (job->jobState() == ERROR_STATE) {
          engineLog(zuvu::LOG_LEVEL_INFO, "WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
          delete job;
        } else {
          requeue(job);
        }
        break;
      case JOB_PAUSED:
        // Only a job that really paused pauses the thread, and only if nothing has moved the state
        // away from RUNNING.
        if (job->jobState() == PAUSED_STATE) {
          int32_t running = THREAD_RUNNING;
          threadState_.compare_exchange_strong(running, THREAD_PAUSED);
        }
        requeue(job);
        break;
      default:
        requeue(job);
        break;
    }
    job = nullptr;
  }
  // A job held when the stop came goes back to the queue.
  if (job) requeue(job);
}

}  // namespace zure

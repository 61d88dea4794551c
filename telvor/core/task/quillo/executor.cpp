#include "telvor/core/task/quillo/executor.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "compat/platform/clock.h"

namespace quillo::v1::detail {
namespace {

// Enough to keep going while tasks block on each other; more is never needed by the SDK.
constexpr size_t kMaxWorkers = 64;
// While timers are pending, the timer thread looks at the clock this often.
constexpr auto kTimerPoll = std::chrono::milliseconds(10);

class Dispatcher {
 public:
  // The process-wide instance, created on first use; never deleted, so late submissions after
  // exit are dropped instead of reaching freed memory.
  static Dispatcher& instance() {
    static Dispatcher* dispatcher = [] {
      auto* d = new Dispatcher;
      std::atexit([] { instance().shutdown(); });
      // A forked child has none of the threads: it starts afresh, without the parent's jobs.
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().restartInChild(); });
      return d;
    }();
    return *dispatcher;
  }

  void submit(task<void()> job, bool inGroup) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutDown_) return;  // the job is dropped with `job` after the lock
    jobs_.push_back({std::move(job), inGroup});
    if (inGroup) ++groupCount_;
    if (jobs_.size() > idle_ && workers_ < kMaxWorkers && startThread(&Dispatcher::workerEntry)) ++workers_;
    work_.notify_one();
  }

  void after(std::chrono::milliseconds delay, task<void()> job) {
    const auto due = compat::steadyNow() + delay;
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutDown_) return;
    timers_.emplace(due, std::move(job));
    if (!timerRunning_ && startThread(&Dispatcher::timerEntry)) timerRunning_ = true;
    timersChanged_.notify_one();
  }

 private:
  struct Job {
    task<void()> run;
    bool inGroup;
  };

  // The threads are joined at exit, so that none still runs its own clean-up (thread-local
  // state of the libraries it used) while the process's exit handlers run.
  bool startThread(void* (*entry)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, entry, this) != 0) return false;
    threads_.push_back(thread);
    return true;
  }
  static void* workerEntry(void* self) {
    static_cast<Dispatcher*>(self)->workerLoop();
    return nullptr;
  }
  static void* timerEntry(void* self) {
    static_cast<Dispatcher*>(self)->timerLoop();
    return nullptr;
  }

  // At process exit: waits for every job of the group, then ends and joins the threads; queued
  // and pending timer jobs are dropped.
  void shutdown() {
    std::deque<Job> dropped;
    std::multimap<std::chrono::steady_clock::time_point, task<void()>> droppedTimers;
    std::vector<pthread_t> threads;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      groupDone_.wait(lock, [this] { return groupCount_ == 0; });
      shutDown_ = true;
      dropped.swap(jobs_);
      droppedTimers.swap(timers_);
      work_.notify_all();
      timersChanged_.notify_all();
      threadsDone_.wait(lock, [this] { return workers_ == 0 && !timerRunning_; });
      threads.swap(threads_);
    }
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }

  void restartInChild() {
    std::deque<Job> dropped;
    std::multimap<std::chrono::steady_clock::time_point, task<void()>> droppedTimers;
    dropped.swap(jobs_);
    droppedTimers.swap(timers_);
    threads_.clear();  // the parent's threads; none of them exists here
    workers_ = 0;
    idle_ = 0;
    groupCount_ = 0;
    timerRunning_ = false;
    // The parent's waiters do not exist here: the condition variables start empty.
    for (std::condition_variable* cv : {&work_, &groupDone_, &timersChanged_, &threadsDone_})
      new (cv) std::condition_variable;
    mutex_.unlock();
  }

  void workerLoop() {
    pthread_setname_np(pthread_self(), "telvor-pool");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return shutDown_ || !jobs_.empty(); });
      --idle_;
      if (shutDown_) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.run();
      job.run = nullptr;  // the job goes before it counts as done
      lock.lock();
      if (job.inGroup && --groupCount_ == 0) groupDone_.notify_all();
    }
    if (--workers_ == 0) threadsDone_.notify_all();
  }

  void timerLoop() {
    pthread_setname_np(pthread_self(), "telvor-timer");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!shutDown_) {
      if (timers_.empty()) {
        timersChanged_.wait(lock);
        continue;
      }
      const auto now = compat::steadyNow();
      auto first = timers_.begin();
      if (first->first <= now) {
        task<void()> job = std::move(first->second);
        timers_.erase(first);
        lock.unlock();
        submit(std::move(job), false);
        lock.lock();
        continue;
      }
      const auto wait = std::min<std::chrono::steady_clock::duration>(first->first - now, kTimerPoll);
      lock.unlock();
      compat::sleepFor(wait);
      lock.lock();
    }
    timerRunning_ = false;
    threadsDone_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable groupDone_;
  std::condition_variable timersChanged_;
  std::condition_variable threadsDone_;
  std::deque<Job> jobs_;
  std::vector<pthread_t> threads_;  // every thread started, joined at exit
  size_t workers_ = 0;  // worker threads alive
  size_t idle_ = 0;
  size_t groupCount_ = 0;
  bool shutDown_ = false;
  std::multimap<std::chrono::steady_clock::time_point, task<void()>> timers_;
  bool timerRunning_ = false;
};

}  // namespace

void executor_type::operator()(task<void()> job) const { Dispatcher::instance().submit(std::move(job), true); }

void system_timer_type::operator()(std::chrono::milliseconds delay, task<void()> job) const {
  Dispatcher::instance().after(delay, std::move(job));
}

}  // namespace quillo::v1::detail

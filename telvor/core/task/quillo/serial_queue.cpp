/*
 * Runs tasks one at a time on an executor. enqueue appends under the mutex and submits a drain job
 * only when none is in flight. The drain, single or all as fixed by the mode, runs tasks outside
 * the lock and resubmits itself while tasks remain.
 */
#include "telvor/core/task/quillo/serial_queue.h"

#include <utility>

namespace quillo::v1 {
namespace detail {

serial_instance_t::serial_instance_t(executor_t executor, schedule_mode mode)
    : executor_(std::move(executor)),
      kickstart_(mode == schedule_mode::all ? &serial_instance_t::all : &serial_instance_t::single) {}

void serial_instance_t::enqueue(task<void()> job) {
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    was = running_;
    running_ = true;
  }
  if (!was) submitDrain();
}

void serial_instance_t::submitDrain() {
  // Capturing shared_from_this keeps the instance alive until the drain runs, even after every
  // serial_queue_t copy is gone.
  executor_([self = shared_from_this()] { (self.get()->*(self->kickstart_))(); });
}

void serial_instance_t::single() {
  task<void()> job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job();
  job = nullptr;
  if (!empty()) submitDrain();
}

void serial_instance_t::all() {
  std::deque<task<void()>> local;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    local.swap(queue_);
  }
  for (auto& job : local) {
    job();
    job = nullptr;
  }
  if (!empty()) submitDrain();
}

bool serial_instance_t::empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) return false;
  // running_ is cleared only here, under the same lock enqueue takes, so a push that races the
  // last drain is either seen by it or starts a new drain.
  running_ = false;
  return true;
}

}  // namespace detail

serial_queue_t::serial_queue_t(executor_t executor, schedule_mode mode)
    : impl_(std::make_shared<detail::serial_instance_t>(std::move(executor), mode)) {}

executor_t serial_queue_t::executor() const {
  return [impl = impl_](task<void()> job) { impl->enqueue(std::move(job)); };
}

}  // namespace quillo::v1

// A serial queue: tasks run one at a time, in the order they were enqueued, each handed to the
// executor as its own job (mode single) or in batches (mode all). An idle queue holds no thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "telvor/core/task/quillo/executor.h"
#include "telvor/core/task/quillo/task.h"

namespace quillo::v1 {

enum class schedule_mode : int { single = 0, all = 1 };

using executor_t = std::function<void(task<void()>)>;

namespace detail {

class serial_instance_t : public std::enable_shared_from_this<serial_instance_t> {
 public:
  serial_instance_t(executor_t executor, schedule_mode mode);

  // Appends a task; starts a drain job when the queue was idle.
  void enqueue(task<void()> job);

 private:
  void single();
  void all();
  // Marks the queue idle when it is empty; answers whether it was.
  bool empty();
  void submitDrain();

  std::mutex mutex_;
  bool running_ = false;
  std::deque<task<void()>> queue_;
  executor_t executor_;
  void (serial_instance_t::*kickstart_)();
};

}  // namespace detail

// Copies share one queue.
class serial_queue_t {
 public:
  explicit serial_queue_t(executor_t executor = detail::executor_type{}, schedule_mode mode = schedule_mode::single);

  // A function that enqueues on this queue.
  executor_t executor() const;
  void enqueue(task<void()> job) const { impl_->enqueue(std::move(job)); }

 private:
  std::shared_ptr<detail::serial_instance_t> impl_;
};

}  // namespace quillo::v1

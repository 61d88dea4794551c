// A task engine with its own serial queue: the component's tasks run one at a time, in the
// order they were scheduled, on the shared pool; process exit waits for them.
#pragma once

#include <utility>

#include "telvor/core/task/quillo/serial_queue.h"
#include "telvor/core/task/task_engine.h"

namespace telvor {

class SerialQueue : public TaskEngine {
 public:
  // Starts the engine and schedules one empty task.
  SerialQueue();

  using TaskEngine::schedule;
  // Schedules an empty task (its only trace is the schedule and perform lines).
  void schedule();

  // Appends a wrapped task to the queue; the parameter is not read.
  template <class Param>
  void scheduleImpl(Param&&, quillo::v1::task<void()> job) {
    queue_.enqueue(std::move(job));
  }

 private:
  quillo::v1::serial_queue_t queue_;
};

}  // namespace telvor

// Where queued work runs: a shared pool of worker threads that grows while all of its threads
// are busy, and one timer thread that hands delayed jobs to the pool when they are due.
// Jobs of the default executor belong to one process-wide group that process exit waits for;
// timer jobs do not.
#pragma once

#include <chrono>

#include "telvor/core/task/quillo/task.h"

namespace quillo::v1::detail {

// Runs a job soon on the pool, as a member of the exit group.
struct executor_type {
  void operator()(task<void()> job) const;
};

// Runs a job once on the pool after at least `delay`, measured on the injectable clock.
struct system_timer_type {
  void operator()(std::chrono::milliseconds delay, task<void()> job) const;
};

}  // namespace quillo::v1::detail

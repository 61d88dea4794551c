// One-shot delayed tasks: `engine.schedule<Timer>(std::chrono::milliseconds(d), closure)` runs
// the closure once, after at least d on the injectable clock, on the shared pool, concurrently
// with anything else of its component. Process exit does not wait for pending timers.
#pragma once

#include <chrono>

#include "telvor/core/task/quillo/task.h"

namespace telvor {

struct Timer {
  static void scheduleImpl(std::chrono::milliseconds delay, quillo::v1::task<void()> job);
};

}  // namespace telvor

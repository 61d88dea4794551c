/*
 * Hands each delayed job, with its delay, to a newly made system_timer_type.
 */
#include "telvor/core/task/timer.h"

#include "telvor/core/task/quillo/executor.h"

namespace telvor {

void Timer::scheduleImpl(std::chrono::milliseconds delay, quillo::v1::task<void()> job) {
  quillo::v1::detail::system_timer_type{}(delay, std::move(job));
}

}  // namespace telvor

#include "zyn/platform/threads/ClockWait.h"

#include <algorithm>

#include "compat/platform/clock.h"

namespace orvix::zyn {
namespace {

// Longest real-time slice of a wait under a test clock, so that the wait notices that clock
// moving on.
constexpr std::chrono::milliseconds kSlice(20);

}  // namespace

bool WaitWithClock(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::duration span, const std::function<bool()>& stop) {
  return WaitUntilWithClock(condition, lock, compat::steadyNow() + span, stop);
}

bool WaitUntilWithClock(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                        std::chrono::steady_clock::time_point clockDeadline, const std::function<bool()>& stop) {
  // With the real clock one wait lasts to the deadline: an idle thread wakes only for a notify
  // or when its time has come.
  if (compat::realClockInForce()) return condition.wait_until(lock, clockDeadline, stop);
  const auto realDeadline = std::chrono::steady_clock::now() + (clockDeadline - compat::steadyNow());
  while (!stop()) {
    const auto realNow = std::chrono::steady_clock::now();
    if (realNow >= realDeadline || compat::steadyNow() >= clockDeadline) return false;
    condition.wait_until(lock, std::min(realDeadline, realNow + kSlice));
  }
  return true;
}

}  // namespace orvix::zyn

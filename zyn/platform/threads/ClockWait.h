// A timed wait on a condition variable that also ends when the injectable clock reaches the
// deadline, so tests of minute- and day-long pauses run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvix::zyn {

// Waits with `lock` held (released while blocked) until `stop()` is true or `span` has passed on
// either the injectable clock or the real monotonic clock, whichever comes first. A notify on
// `condition` makes the wait test `stop()` at once. With the real clock in force the thread
// sleeps to the deadline; under a test clock it looks at that clock every 20 ms. Returns the last
// answer of `stop()`.
bool WaitWithClock(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::duration span, const std::function<bool()>& stop);

// The same wait up to `deadline` on the injectable clock. A caller that reckoned its deadline
// from a reading of the clock passes the deadline itself: a span counted again from a later
// reading would miss a test clock that moved on in between.
bool WaitUntilWithClock(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                        std::chrono::steady_clock::time_point deadline, const std::function<bool()>& stop);

}  // namespace orvix::zyn

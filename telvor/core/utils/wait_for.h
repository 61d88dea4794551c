// The SDK's polling wait for a counter to drop to zero (no time-out), in 1 ms steps of the
// injectable clock, framed by "Begin wait for ..."/"End wait for ..." lines.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace telvor {

namespace detail {
void waitUntilZero(const std::string& description, const std::function<bool()>& isZero);
}  // namespace detail

template <class T>
void waitFor(const std::string& description, const std::atomic<T>& counter) {
  detail::waitUntilZero(description, [&counter] { return counter.load() == 0; });
}

// The same wait for any condition; `done` is asked before the first sleep and after each one.
inline void waitForCondition(const std::string& description, const std::function<bool()>& done) {
  detail::waitUntilZero(description, done);
}

}  // namespace telvor

// A clock that moves only when the test advances it, so delayed tasks come due exactly when
// the test says and measured durations are exact. Waits sleep briefly in real time.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "compat/platform/clock.h"

namespace telvor::test {

class ManualClock : public compat::Clock {
 public:
  // A fresh clock that is never destroyed: the shared timer thread may still be inside a call
  // on the clock it read just before a test put the real one back.
  static ManualClock& make() {
    static std::mutex mutex;
    static auto* clocks = new std::deque<ManualClock>;  // reachable, so no leak is reported
    std::lock_guard<std::mutex> lock(mutex);
    return clocks->emplace_back();
  }

  std::chrono::steady_clock::time_point now() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return steady_ + offset_;
  }
  std::chrono::system_clock::time_point wallNow() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
  }
  void sleepFor(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1)));
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ += d;
  }
  // Advances a step at a time, giving each step's tasks a moment of real time, until `done`
  // holds; false after twenty steps. (A task arms its next delay a moment after it runs, so
  // stepping is what keeps a test from outrunning it.)
  bool advanceUntil(std::chrono::nanoseconds step, const std::function<bool()>& done) {
    for (int i = 0; i < 20; ++i) {
      advance(step);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return done();
  }

 private:
  std::mutex mutex_;
  std::chrono::nanoseconds offset_{0};
  const std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
};

// Installs a fresh manual clock for a scope. At the end it moves two days on, so delayed tasks
// the test left pending come due now (their stopped engines drop them) instead of lingering
// into later tests.
class ScopedManualClock {
 public:
  ScopedManualClock() : clock_(ManualClock::make()) { compat::setClock(&clock_); }
  ~ScopedManualClock() {
    clock_.advance(std::chrono::hours(48));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    compat::setClock(nullptr);
  }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;
  ManualClock& clock() { return clock_; }

 private:
  ManualClock& clock_;
};

}  // namespace telvor::test

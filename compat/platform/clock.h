// The one clock behind every wait, poll and time-out, so tests of minute-long rules run
// in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace compat {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for intervals and time-outs.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Wall-clock time for time stamps.
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
};

// The clock in force: the real one unless a test installed another.
Clock& clock();
// Installs a clock (not owned); null restores the real one.
void setClock(Clock* c);
// Whether the real clock is in force (no test clock installed).
bool realClockInForce();

inline std::chrono::steady_clock::time_point steadyNow() { return clock().now(); }
inline void sleepFor(std::chrono::nanoseconds d) { clock().sleepFor(d); }
inline void sleepMs(int64_t ms) { clock().sleepFor(std::chrono::milliseconds(ms)); }
// Milliseconds on the steady clock, for elapsed-time arithmetic.
int64_t steadyMs();

// A clock for tests: sleeping advances time at once instead of waiting.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  void sleepFor(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);

 private:
  std::chrono::nanoseconds offset_{0};
  std::chrono::steady_clock::time_point steadyBase_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wallBase_ = std::chrono::system_clock::now();
};

// Installs a clock for the life of a scope.
class ScopedClock {
 public:
  explicit ScopedClock(Clock* c) { setClock(c); }
  ~ScopedClock() { setClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace compat

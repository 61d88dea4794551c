/*
 * Reads the wall clock as seconds and microseconds, and measures the milliseconds since such a
 * reading.
 */
#include "download/engine/threads/elapsed_time.h"

#include <chrono>

#include "compat/platform/clock.h"

namespace zure {

void wallTimeNow(int64_t& seconds, int64_t& microseconds) {
  const int64_t total =
      std::chrono::duration_cast<std::chrono::microseconds>(compat::clock().wallNow().time_since_epoch()).count();
  seconds = total / 1000000;
  microseconds = total % 1000000;
}

double getElapsedMilliseconds(int64_t seconds, int64_t microseconds) {
  int64_t nowSeconds = 0;
  int64_t nowMicroseconds = 0;
  wallTimeNow(nowSeconds, nowMicroseconds);
  int64_t secondsPassed = nowSeconds - seconds;
  int64_t microsecondsPassed = nowMicroseconds - microseconds;
  // For example, a start of 10 s 900000 µs and a now of 12 s 100000 µs give 2 s and -800000 µs,
  // which become 1 s and 200000 µs, so 1200 ms.
  if (microsecondsPassed < 0) {
    --secondsPassed;
    microsecondsPassed += 1000000;
  }
  return static_cast<double>(secondsPassed) * 1000.0 + static_cast<double>(microsecondsPassed) / 1000.0;
}

}  // namespace zure

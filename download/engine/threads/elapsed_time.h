// Elapsed wall-clock time for the engine's completion log.
#pragma once

#include <cstdint>

namespace zure {

// The wall-clock time now as whole seconds and microseconds.
void wallTimeNow(int64_t& seconds, int64_t& microseconds);
// Milliseconds since the time given as seconds and microseconds, borrowing a second when the
// microseconds went backwards.
double getElapsedMilliseconds(int64_t seconds, int64_t microseconds);

}  // namespace zure

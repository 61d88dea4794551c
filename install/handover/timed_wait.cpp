#include "install/handover/timed_wait.h"

#include <algorithm>

#include "compat/platform/clock.h"
#include "foundation/threads/events.h"

namespace install {
namespace {

// Each slice looks at the clock again, so a moved clock ends the wait within one slice.
constexpr int64_t kSliceMs = 250;

}  // namespace

std::chrono::steady_clock::time_point deadlineAfterMs(int milliseconds) {
  return compat::steadyNow() + std::chrono::milliseconds(milliseconds);
}

int waitForEventUntil(ZUVU_Event_t* event, std::chrono::steady_clock::time_point deadline) {
  if (!event) return ZUVU_EVENT_FAILED;
  for (;;) {
    const auto now = compat::steadyNow();
    if (now >= deadline) return ZUVU_EVENT_TIMED_OUT;
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int result = WaitforEvent(event, static_cast<int>(std::min(left, kSliceMs)));
    if (result != ZUVU_EVENT_TIMED_OUT) return result;
  }
}

}  // namespace install

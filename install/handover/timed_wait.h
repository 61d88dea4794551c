// A wait on an event against a deadline fixed before the event is published, so that whoever
// signals or watches the wait (a test moving the injected clock) never meets a deadline that
// is still to be computed.
#pragma once

#include <chrono>

struct ZUVU_Event_t;

namespace install {

// The deadline milliseconds from now on the installer's clock.
std::chrono::steady_clock::time_point deadlineAfterMs(int milliseconds);
// Waits until event is set or the installer's clock reaches deadline; a ZUVU_EventWaitResult.
int waitForEventUntil(ZUVU_Event_t* event, std::chrono::steady_clock::time_point deadline);

}  // namespace install

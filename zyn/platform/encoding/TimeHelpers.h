// The SDK's notion of "now", the local time stamp of its user agent, stored second counts, and
// the process-wide session id. Wall-clock time comes from the injectable clock.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::zyn {

// Milliseconds since 1970 UTC, or `floor` when that is larger.
uint64_t GetCurrentTimeMs(uint64_t floor);

// The current local time as 2026-03-04T05:06:07.089+0100.
std::string FormatLocalTimestamp();

// Reads a whole number of seconds ("%lld" form: leading blanks, a sign, digits, anything after)
// into milliseconds. False, with `millis` untouched, when no number is there or when it does not
// fit in 64 bits once multiplied by 1000.
bool ParseSecondsToMillis(const std::string& text, int64_t& millis);

// The session id (random id, ".", decimal milliseconds), made on the first call after start or
// reset; every caller gets a copy of the same text.
std::string GetSessionId();
// The same text, after passing the session-id lock.
std::string SessionIdLockedRead(const std::string& sessionId);
// Discards the session id so that the next GetSessionId makes a new one. Always true.
bool ResetSessionId();

}  // namespace orvix::zyn

// Time texts of the SDK: event times, log lines and log file names, and their reader. Current
// time comes from the injectable clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace telvor::utils {

using TimePoint = std::chrono::system_clock::time_point;

// Seconds since the epoch; `micros` receives the microseconds within the second.
int64_t nowWithMicros(int64_t& micros);

// UTC "2024-05-01T12:00:00.123456Z" (27 characters); empty when the time cannot be formatted.
std::string iso8601Micros(TimePoint time);
std::string nowIso8601Micros();

// Local "2024-05-01T14:00:00.123+0200" (28 characters) for the current time.
std::string nowIso8601Millis();

// UTC "2024-05-01T12:00:00Z".
std::string iso8601Seconds(TimePoint time);

// Reads the texts above: the fields count as UTC, an optional fraction and an optional zone
// ("Z" or a sign and HHMM) follow the seconds. A text under 20 characters gives the epoch.
TimePoint parseIso8601(const std::string& text);

}  // namespace telvor::utils

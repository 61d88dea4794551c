#include "telvor/core/utils/time_utils.h"

#include <cstdlib>
#include <ctime>

#include "compat/platform/clock.h"

namespace telvor::utils {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Whole seconds (rounded down) and the microseconds within them.
void split(TimePoint time, std::time_t& seconds, int64_t& micros) {
  const int64_t total = duration_cast<microseconds>(time.time_since_epoch()).count();
  int64_t s = total / 1000000;
  int64_t us = total % 1000000;
  if (us < 0) {
    us += 1000000;
    s -= 1;
  }
  seconds = static_cast<std::time_t>(s);
  micros = us;
}

// strftime of a time's UTC or local fields; empty when it fails. With `digits` > 0 the pattern
// holds "." and that many zeros, which receive the fraction of the second.
std::string formatTime(TimePoint time, bool local, const char* pattern, int digits) {
  std::time_t seconds = 0;
  int64_t micros = 0;
  split(time, seconds, micros);
  std::tm tm{};
  if (!(local ? localtime_r(&seconds, &tm) : gmtime_r(&seconds, &tm))) return "";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  if (n == 0) return "";
  std::string text(buf, n);
  if (digits > 0) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return "";
    // The leading digits of the six-digit microseconds.
    const std::string fraction = std::to_string(1000000 + micros).substr(1, static_cast<size_t>(digits));
    text.replace(dot + 1, fraction.size(), fraction);
  }
  return text;
}

}  // namespace

int64_t nowWithMicros(int64_t& micros) {
  std::time_t seconds = 0;
  split(compat::clock().wallNow(), seconds, micros);
  return seconds;
}

std::string iso8601Micros(TimePoint time) { return formatTime(time, false, "%FT%T.000000Z", 6); }

std::string nowIso8601Micros() { return iso8601Micros(compat::clock().wallNow()); }

std::string nowIso8601Millis() { return formatTime(compat::clock().wallNow(), true, "%FT%T.000%z", 3); }

std::string iso8601Seconds(TimePoint time) { return formatTime(time, false, "%FT%TZ", 0); }

TimePoint parseIso8601(const std::string& text) {
  if (text.size() < 20) return TimePoint{};
  const char* s = text.c_str();
  std::tm tm{};
  tm.tm_year = std::atoi(s) - 1900;
  tm.tm_mon = std::atoi(s + 5) - 1;
  tm.tm_mday = std::atoi(s + 8);
  tm.tm_hour = std::atoi(s + 11);
  tm.tm_min = std::atoi(s + 14);
  tm.tm_sec = std::atoi(s + 17);
  // The fields are UTC: timegm reads them so, with no daylight-saving guess of the local zone.
  const int64_t fieldSeconds = timegm(&tm);

  int64_t micros = 0;
  const size_t dot = text.find('.', 19);
  if (dot != std::string::npos) micros = static_cast<int64_t>(std::atof(s + dot) * 1000000);

  int64_t offset = 0;
  const size_t zone = text.find_first_of("+-Z", 19);
  if (zone != std::string::npos) {
    const int z = text[zone] == 'Z' ? 0 : std::atoi(s + zone);
    offset = static_cast<int64_t>(z / 100) * 3600 + static_cast<int64_t>(z % 100) * 60;
  }
  return TimePoint{std::chrono::seconds(fieldSeconds - offset)} + microseconds(micros);
}

}  // namespace telvor::utils

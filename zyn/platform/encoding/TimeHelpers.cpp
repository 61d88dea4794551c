/*
 * Supplies wall-clock milliseconds from the compat clock, a local time stamp, a strtoll-based
 * second reader with an overflow check, and a process-wide session id. The session id is made
 * lazily by GetSessionId on the first call after start or after ResetSessionId. GetSessionId,
 * ResetSessionId and SessionIdLockedRead all take the one mutex in SessionIdState.
 */
#include "zyn/platform/encoding/TimeHelpers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "compat/platform/clock.h"
#include "zyn/platform/http/RequestUtils.h"

namespace orvix::zyn {
namespace {

struct SessionIdState {
  std::mutex mutex;
  std::optional<std::string> id;
};

// Never destroyed: the logger reads the session id from any thread, also during exit.
SessionIdState& SessionState() {
  // A function-local static makes the one-time creation thread-safe.
  static auto* state = new SessionIdState();
  return *state;
}

int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

uint64_t GetCurrentTimeMs(uint64_t floor) {
  const uint64_t now = static_cast<uint64_t>(WallMillis());
  // The result is never below `floor`: with floor 1000 and a clock reading of 900, it is 1000.
  return now > floor ? now : floor;
}

std::string FormatLocalTimestamp() {
  const int64_t millis = WallMillis();
  const time_t seconds = static_cast<time_t>(millis / 1000);
  // For 1700000000123 ms, the seconds are 1700000000 and the fraction is 123.
  const int fraction = static_cast<int>(millis % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char offset[16] = "";
  // "%z" gives an offset such as "+0100"; if strftime writes nothing, the offset stays empty.
  std::strftime(offset, sizeof(offset), "%z", &local);
  char text[96];
  std::snprintf(text, sizeof(text), "%d-%02d-%02dT%02d:%02d:%02d.%03d%s", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction, offset);
  return text;
}

bool ParseSecondsToMillis(const std::string& text, int64_t& millis) {
  const char* start = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on error, so it is cleared first.
  errno = 0;
  const long long seconds = std::strtoll(start, &end, 10);
  if (end == start || errno == ERANGE) return false;
  long long product = 0;
  // For example 9223372036854776 seconds times 1000 exceeds int64, so the call returns false.
  if (__builtin_mul_overflow(seconds, 1000LL, &product)) return false;
  millis = product;
  return true;
}

std::string GetSessionId() {
  SessionIdState& state = SessionState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Made under the lock, so callers that race on the first call all get one id.
  if (!state.id) state.id = MakeRandomId() + "." + std::to_string(GetCurrentTimeMs(0));
  return *state.id;
}

std::string SessionIdLockedRead(const std::string& sessionId) {
  std::lock_guard<std::mutex> lock(SessionState().mutex);
  return sessionId;
}

bool ResetSessionId() {
  SessionIdState& state = SessionState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.id.reset();
  return true;
}

}  // namespace orvix::zyn

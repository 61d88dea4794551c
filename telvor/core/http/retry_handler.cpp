/*
 * Decides, per failed response, whether to try again. The error code must be in a set of retriable
 * codes, and the owner's wait function must agree to wait out the delay. retryCount_ is handed to
 * the wait before it is incremented, so the first retry's wait sees attempt 0.
 */
#include "telvor/core/http/retry_handler.h"

#include <algorithm>
#include <utility>

#include "telvor/core/http/status.h"
#include "telvor/core/logging/log.h"

namespace telvor::http {

RetryHandler::RetryHandler(int maxRetries, uint64_t defaultDelayMs, WaitFunction wait)
    : maxRetries_(maxRetries), defaultDelay_(defaultDelayMs), wait_(std::move(wait)) {
  for (int status : {408, 429, 500, 502, 503, 504}) retriableErrors_.insert(std::error_code(status, httpErrorCategory()));
}

void RetryHandler::addRetriableError(int value, const std::error_category& category) {
  retriableErrors_.insert(std::error_code(value, category));
}

bool RetryHandler::shouldRetry(const Response& response) {
  if (response.error.value() == 0) return false;
  // Example: "retry-after: 30" gives 30000 ms; a header of 0, a negative one or none falls back to
  // the default delay.
  const int retryAfter = response.getRetryAfter();
  // Seconds to milliseconds in 64 bits: a large header value must not wrap into a short delay.
  const std::chrono::milliseconds delay(
      retryAfter > 0 ? std::min<int64_t>(int64_t{retryAfter} * 1000, kMaxRetryAfterMs)
                     : static_cast<int64_t>(std::min<uint64_t>(defaultDelay_, INT64_MAX)));
  if (!retriableErrors_.count(response.error)) return false;
  if (wait_(delay, static_cast<unsigned>(retryCount_))) {
    ++retryCount_;
    return true;
  }
  TELVOR_LOG(info, "http", "Cancelled during wait before retry, erroring out");
  return false;
}

}  // namespace telvor::http

// Whether a failed request is tried again, and after how long. The owner's wait function
// arranges the retry and answers false when it was cancelled; the handler itself sets no limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <system_error>

#include "telvor/core/http/response.h"

namespace telvor::http {

class RetryHandler {
 public:
  using WaitFunction = std::function<bool(std::chrono::milliseconds delay, unsigned attempt)>;

  // Longest delay a retry-after header can ask for (about 24.8 days); larger values are cut to it.
  static constexpr int64_t kMaxRetryAfterMs = 2147483647;

  // Starts with the retriable http_error statuses 408, 429, 500, 502, 503 and 504.
  RetryHandler(int maxRetries, uint64_t defaultDelayMs, WaitFunction wait);

  void addRetriableError(int value, const std::error_category& category);

  // False when the response has no error or its error is not retriable. Otherwise calls
  // wait(delay, retryCount) with the retry-after seconds (when positive) or the default delay;
  // true, counting the retry, when the wait says so.
  bool shouldRetry(const Response& response);

  int retryCount() const { return retryCount_; }
  int maxRetries() const { return maxRetries_; }

 private:
  int retryCount_ = 0;
  int maxRetries_;
  uint64_t defaultDelay_;
  std::set<std::error_code> retriableErrors_;
  WaitFunction wait_;
};

}  // namespace telvor::http

/*
 * Fills a Response from what a responder reports: the status, the header map, and body chunks
 * placed at byte offsets. It also reads headers back for callers. A 4xx or 5xx status doubles as
 * the record's error code, which RetryHandler::shouldRetry tests.
 */
#include "telvor/core/http/response.h"

#include "telvor/core/http/status.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/utils/stoi.h"

namespace telvor::http {

void Response::setStatus(int value) {
  status = value;
  if (value >= 400 && value <= 599) error = std::error_code(value, httpErrorCategory());
}

void Response::setError(int value, const std::error_category& category) { error = std::error_code(value, category); }

void Response::setHeaders(const HeaderMap& map) { headers = map; }

void Response::addBodyChunk(uint64_t offset, const char* data, size_t length) {
  const uint64_t have = body.size();
  if (offset == have) {
    body.append(data, length);
  } else if (offset < have) {
    // Example: body "abcd" with "XY" at offset 2 becomes "abXYcd"; the cast cannot lose bits since
    // offset is below the current size.
    body.insert(static_cast<size_t>(offset), data, length);
  } else {
    TELVOR_SLOG(error, "http",
                "Missing chunk of the response body. Asked to insert '" << std::string(data, length) << "' at offset "
                                                                        << offset << ", but our body only has length "
                                                                        << have);
  }
}

std::string Response::getHeader(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

int Response::getRetryAfter() const {
  const auto it = headers.find("retry-after");
  if (it == headers.end()) return 0;
  return utils::stoi(it->second);
}

}  // namespace telvor::http

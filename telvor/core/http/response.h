// The response record that a responder fills while the host reports an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "telvor/core/http/header_map.h"

namespace telvor::http {

struct Response {
  explicit Response(int status = 0) : status(status) {}

  // Stores the status; a 4xx or 5xx status is also recorded as `error` (http_error category),
  // other statuses leave `error` as it is.
  void setStatus(int value);
  void setError(int value, const std::error_category& category);
  void setHeaders(const HeaderMap& map);
  // Places a piece of the body at its offset: appended at the end, inserted before existing
  // bytes when it lies inside, dropped (with an error line) when it would leave a gap.
  void addBodyChunk(uint64_t offset, const char* data, size_t length);
  // The value of the header, found ignoring case, or "".
  std::string getHeader(const std::string& name) const;
  // Seconds of the "retry-after" header: 0 without one, -1 when it is not a number (a date),
  // negative numbers unchanged.
  int getRetryAfter() const;

  int status = 0;
  HeaderMap headers;
  std::string body;
  std::error_code error;
};

}  // namespace telvor::http

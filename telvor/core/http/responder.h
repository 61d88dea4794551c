// What receives a response as the transfer layer reports it: the status, the headers, body
// pieces any number of times, then exactly one of onCompletion or onError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "telvor/core/http/header_map.h"

namespace telvor::http {

class Responder {
 public:
  virtual ~Responder() = default;
  virtual void onStatusLine(int status) = 0;
  virtual void onResponseHeaders(const HeaderMap& headers) = 0;
  virtual void onResponseBody(uint64_t offset, const char* data, size_t length) = 0;
  // Both responders of the SDK answer true; nothing asks.
  virtual bool isReady() = 0;
  virtual void onCompletion() = 0;
  // The request failed: a transfer-layer code, or 4 (telvor_http_error) when it was cancelled.
  virtual void onError(int value, const std::error_category& category) = 0;
};

}  // namespace telvor::http

// One HTTP request in flight, as the executor drives it (TransferRequest) and as the engine's
// host handlers feed it (TransferResponder).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "telvor/core/http/header_map.h"
#include "telvor/core/http/status.h"

namespace telvor::transfer {

// What the completion and error handlers receive.
struct TransferResponse {
  int status = 0;
  std::string reason;
  std::string errorMessage;  // the host's message of an error completion
  std::string body;          // what the body handler has not already taken
  http::HeaderMap headers;
  uint64_t bodyLength = 0;
  std::error_code error;
};

class TransferRequest {
 public:
  using CompletionHandler = std::function<void(const TransferResponse&)>;
  using StatusLineHandler = std::function<void(std::string protocol, http::Status status, std::string reason)>;
  using ErrorHandler = std::function<void(const TransferResponse&)>;
  using CancellationHandler = std::function<void()>;
  using ResponseHeadersHandler = std::function<void(const http::HeaderMap&)>;
  using ResponseBodyHandler = std::function<void(uint64_t position, const std::string& data)>;

  virtual ~TransferRequest() = default;
  // Asks for cancellation; acts once, never throws.
  virtual void cancel() = 0;
  // Hands the request to the engine: true when the host now holds it under a non-zero
  // identifier; `error` receives the engine's answer. A missing send callback throws.
  virtual bool perform(std::error_code& error) = 0;
  // The setters are called before perform.
  virtual void setCompletionHandler(CompletionHandler handler) = 0;
  virtual void setStatusLineHandler(StatusLineHandler handler) = 0;
  virtual void setErrorHandler(ErrorHandler handler) = 0;
  virtual void setCancellationHandler(CancellationHandler handler) = 0;
  // The response-headers and response-body handlers run under the transfer's callback lock:
  // they must not call back into the transfer.
  virtual void setResponseHeadersHandler(ResponseHeadersHandler handler) = 0;
  virtual void setResponseBodyHandler(ResponseBodyHandler handler) = 0;
};

class TransferResponder {
 public:
  virtual ~TransferResponder() = default;
  virtual void onCompletion() = 0;
  virtual void onCancellation() = 0;
  virtual void onError(int code, const std::error_category& category, const std::string& message) = 0;
  // Replaces the map's contents with the request headers.
  virtual void onAddHeaders(http::HeaderMap& headers) = 0;
  virtual void onRequestBodyContentLength(uint64_t* length) = 0;
  // Copies min(body length - offset, capacity) bytes from the offset, without a terminator.
  virtual void onRequestBody(uint64_t offset, char* buffer, uint64_t* bytesWritten, uint64_t capacity) = 0;
  virtual void onStatusLine(const std::string& protocol, int status, const std::string& reason) = 0;
  virtual void onResponseHeaders(const http::HeaderMap& headers) = 0;
  virtual void onResponseBody(uint64_t offset, const char* data, uint64_t length) = 0;
};

}  // namespace telvor::transfer

/*
 * Implements one transfer that is both the request the caller drives and the responder the engine
 * calls. perform sends the transfer through the engine and records the host's identifier. Each
 * host pull (headers, body length, body) and each host push (status, headers, body) enters through
 * beginCallback and leaves through endCallback, which keep a count under callbackMutex_. Every
 * completion path goes through setCompleted, and only the first one is admitted. A cancellation
 * that finds callbacks still counted is deferred, and the last endCallback runs it instead.
 */
#include "telvor/core/transfer/transfer_impl.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <utility>

#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "telvor/core/transfer/scope_exit.h"
#include "telvor/core/transfer/transfer_engine.h"
#include "telvor/core/types/errors.h"

namespace telvor::transfer {
namespace {

constexpr const char* kModule = "transfer";

// "Unexpected exception <what><separator>request=<id>", or without the text for an exception
// that carries none. Called inside a catch block.
void logCurrentException(const char* function, const char* separator, uint64_t id) {
  // Rethrowing the current exception lets one helper tell a std::exception, whose text is logged,
  // apart from anything else.
  try {
    throw;
  } catch (const std::exception& e) {
    TELVOR_SLOG_FN(error, kModule, function,
                   "Unexpected exception " << e.what() << separator << "request=" << id);
  } catch (...) {
    TELVOR_SLOG_FN(error, kModule, function, "Unexpected exception" << separator << "request=" << id);
  }
}

}  // namespace

TransferImpl::TransferImpl(const http::Request& request, const std::shared_ptr<TransferEngine>& engine)
    : engine_(engine), request_(request) {}

void TransferImpl::setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }
void TransferImpl::setStatusLineHandler(StatusLineHandler handler) { statusLineHandler_ = std::move(handler); }
void TransferImpl::setErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }
void TransferImpl::setCancellationHandler(CancellationHandler handler) { cancellationHandler_ = std::move(handler); }

void TransferImpl::setResponseHeadersHandler(ResponseHeadersHandler handler) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  responseHeadersHandler_ = std::move(handler);
}

void TransferImpl::setResponseBodyHandler(ResponseBodyHandler handler) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  responseBodyHandler_ = std::move(handler);
}

bool TransferImpl::perform(std::error_code& error) {
  bool scheduled = false;
  if (const std::shared_ptr<TransferEngine> engine = engine_.lock()) {
    uint64_t id = 0;
    // shared_from_this requires that a shared_ptr already owns this transfer. The engine holds
    // that reference while the host holds the request, which keeps the transfer alive.
    error = engine->send(request_.verb, std::string(request_.url), shared_from_this(), &id);
    requestId_.store(id);
    // The transfer counts as scheduled only with a nonzero host identifier and error value 0.
    // Failing either leaves it unscheduled, and a later cancel then completes it locally.
    scheduled = id != 0 && error.value() == 0;
  } else {
    error = telvor_http_error::unknown;
  }
  TELVOR_SLOG(info, kModule, "Perform request=" << requestId() << " scheduled=" << (scheduled ? 1 : 0));
  std::lock_guard<std::mutex> lock(performMutex_);
  scheduled_ = scheduled;
  return scheduled;
}

bool TransferImpl::isCompleted() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  return completed_;
}

void TransferImpl::cancel() {
  const uint64_t id = requestId();
  LogScope scope(kModule, static_cast<int>(LogLevel::info), "cancel", __FILE__, __LINE__);
  try {
    scope.stream() << "Cancelling request=" << id;
    scope.begin();
    // A transfer that has already completed needs no cancel. The cancelRequested_ flag below then
    // lets only the first of several cancel calls go on.
    if (isCompleted()) return;
    {
      std::lock_guard<std::mutex> lock(cancelMutex_);
      if (cancelRequested_) return;
      cancelRequested_ = true;
    }
    bool scheduled;
    {
      std::lock_guard<std::mutex> lock(performMutex_);
      scheduled = scheduled_;
    }
    // The request never reached the host, so no host completion will come, and the cancellation is
    // delivered here directly.
    if (!scheduled) {
      onCancellation();
      return;
    }
    const std::shared_ptr<TransferEngine> engine = engine_.lock();
    if (!engine) return;
    const std::error_code rc = engine->cancel(id);
    TELVOR_SLOG(info, kModule,
                "Cancellation returned rc=" << rc.category().name() << ":" << rc.value() << " request=" << id);
    if (rc.value() == static_cast<int>(telvor_http_error::cancel_ignored)) return;
    // On invalid_input, a completion that has already arrived wins. Otherwise a warning is logged
    // and the cancellation is delivered locally so the transfer still ends. Any other code also
    // falls through to onCancellation.
    if (rc.value() == static_cast<int>(telvor_http_error::invalid_input)) {
      if (isCompleted()) return;
      TELVOR_SLOG(warn, kModule, "Cancellation rejected; no completion callback received; request=" << id);
    }
    onCancellation();
  } catch (...) {
    logCurrentException("cancel", "; ", id);
  }
}

bool TransferImpl::beginCallback() {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  // Refused after completion, so host events that arrive late never reach the handlers or the
  // collected data.
  if (completed_) return false;
  ++outstandingCallbacks_;
  return true;
}

void TransferImpl::endCallback() {
  bool runCancel = false;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    --outstandingCallbacks_;
    // Example: a cancellation arrives while two callbacks are running, and setCompleted sets
    // pendingCancel_. The first endCallback drops the count to 1; the second drops it to 0 and
    // runs performCancel.
    if (pendingCancel_ && outstandingCallbacks_ == 0) {
      pendingCancel_ = false;
      runCancel = true;
    }
  }
  // Runs outside the lock, so a cancellation handler that calls back into this transfer does not
  // block on callbackMutex_.
  if (runCancel) performCancel();
}

bool TransferImpl::setCompleted(bool isCancellation) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (completed_) return false;
  // The streaming handlers are cleared under the same lock the callbacks use, so no headers or
  // body chunk reaches the caller once completion is marked.
  responseBodyHandler_ = nullptr;
  responseHeadersHandler_ = nullptr;
  // Set even when delivery is deferred, so from this point later callbacks and other completions
  // are refused.
  completed_ = true;
  if (outstandingCallbacks_ > 0) {
    TELVOR_SLOG(warn, kModule,
                "Deferring completion due to outstanding callbacks; isCancellation=" << (isCancellation ? 1 : 0));
    // A cancellation must not overtake a callback that is still talking to the responder; a
    // normal or error completion comes from the host, which has finished with the request.
    if (isCancellation) {
      pendingCancel_ = true;
      // Returning false makes onCancellation skip the handler; the last endCallback runs it
      // instead.
      return false;
    }
  }
  return true;
}

void TransferImpl::doLogMessage(const char* what) {
  const auto now = compat::steadyNow();
  if (!detail::loggerFor(static_cast<int>(LogLevel::info))) return;
  int status;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status = status_;
  }
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    reason = reason_;
  }
  // Rebuilds the time point from the tick count that the first header pull stored. The nanoseconds
  // are then divided by 1000 and truncated, so 2,500,999 ns logs as 2500 microseconds.
  const auto start = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(latencyStart_.load()));
  const auto latencyUs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count() / 1000;
  TELVOR_SLOG(info, kModule,
              "Request " << what << ". url=" << compat::addressForLog(request_.url) << ", status=" << http::Status(status) << ", reason="
                         << reason << ", verb=" << request_.verb << ", latency=" << latencyUs << " microseconds");
}

TransferResponse TransferImpl::makeResponse(std::error_code error, int status) {
  TransferResponse response;
  response.status = status;
  {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    response.reason = reason_;
  }
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    response.headers = responseHeaders_;
    // Headers and body are read under callbackMutex_, the lock under which onResponseHeaders and
    // onResponseBody write them.
    response.body = responseData_.drain();
  }
  response.bodyLength = response.body.size();
  response.error = error;
  return response;
}

void TransferImpl::onCompletion() {
  doLogMessage("completed sucessfully");
  const uint64_t id = requestId();
  TransferResponse response;
  try {
    int status;
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      status = status_;
    }
    response = makeResponse(std::error_code(0, std::generic_category()), status);
  } catch (...) {
    logCurrentException("onCompletion", "; ", id);
  }
  // setCompleted settles the race between this completion and any concurrent cancel or error; only
  // the first one gets its handler called.
  if (setCompleted(false)) {
    TELVOR_SLOG(debug, kModule, "Normal-completion accepted; request=" << id);
    if (completionHandler_) completionHandler_(response);
  } else {
    TELVOR_SLOG(info, kModule, "Normal-completion rejected; already completed; request=" << id);
  }
}

void TransferImpl::onCancellation() {
  doLogMessage("is cancelled");
  const uint64_t id = requestId();
  // False means the transfer is either already completed or deferred until the outstanding
  // callbacks end. In the deferred case endCallback runs performCancel later.
  if (setCompleted(true)) {
    TELVOR_SLOG(debug, kModule, "Cancel-completion accepted; request=" << id);
    performCancel();
  } else {
    TELVOR_SLOG(info, kModule, "Cancel-completion rejected; callbacks in progress or already completed; request=" << id);
  }
}

void TransferImpl::performCancel() {
  LogScope scope(kModule, static_cast<int>(LogLevel::info), "performCancel", __FILE__, __LINE__);
  scope.stream() << "Cancel callback; request=" << requestId();
  scope.begin();
  if (cancellationHandler_) cancellationHandler_();
}

void TransferImpl::onError(int code, const std::error_category& category, const std::string& message) {
  doLogMessage("completed with error");
  const uint64_t id = requestId();
  LogScope scope(kModule, static_cast<int>(LogLevel::info), "onError", __FILE__, __LINE__);
  scope.stream() << "Error-completion errorCode=" << category.name() << ":" << code << " errorMsg=" << message
                 << " request=" << id;
  scope.begin();
  if (isCompleted()) return;
  std::unique_ptr<TransferResponse> response;
  try {
    // Status 0 marks the error response, which still carries whatever headers and body arrived
    // before the error.
    response = std::make_unique<TransferResponse>(makeResponse(std::error_code(code, category), 0));
    response->errorMessage = message;
  } catch (...) {
    logCurrentException("onError", "; ", id);
    response.reset();
  }
  onErrorCompleted(response.get());
}

void TransferImpl::onErrorCompleted(const TransferResponse* response) {
  const uint64_t id = requestId();
  LogScope scope(kModule, static_cast<int>(LogLevel::trace), "onErrorCompleted", __FILE__, __LINE__);
  try {
    scope.stream() << "Error-completion request=" << id;
    scope.begin();
    if (!response) {
      TELVOR_SLOG(always, kModule, "Error-completion rejected; null response; request=" << id);
      return;
    }
    if (setCompleted(false)) {
      TELVOR_SLOG(debug, kModule, "Error-completion accepted request=" << id);
      if (errorHandler_) errorHandler_(*response);
    } else {
      TELVOR_SLOG(info, kModule, "Error-completion rejected; already completed request=" << id);
    }
  } catch (...) {
    logCurrentException("onErrorCompleted", " ", id);
  }
}

void TransferImpl::onAddHeaders(http::HeaderMap& headers) {
  // call_once makes the first header pull the start of the latency measurement, even if the host
  // asks again or the callback is then refused.
  std::call_once(latencyStarted_, [this] { latencyStart_.store(compat::steadyNow().time_since_epoch().count()); });
  if (!beginCallback()) return;
  // ScopeExit drops the count on every exit, exceptions included, so a pending cancellation is
  // never left waiting.
  const ScopeExit end([this] { endCallback(); });
  headers = request_.headers;
}

void TransferImpl::onRequestBodyContentLength(uint64_t* length) {
  if (!beginCallback()) return;
  const ScopeExit end([this] { endCallback(); });
  *length = request_.body.size();
}

void TransferImpl::onRequestBody(uint64_t offset, char* buffer, uint64_t* bytesWritten, uint64_t capacity) {
  if (!beginCallback()) return;
  const ScopeExit end([this] { endCallback(); });
  const uint64_t size = request_.body.size();
  // Example: with a 10-byte body and capacity 4, offset 4 copies 4 bytes, offset 8 copies 2, and
  // offset 10 or more copies 0.
  const uint64_t count = offset >= size ? 0 : std::min(size - offset, capacity);
  if (count) std::memcpy(buffer, request_.body.data() + offset, count);
  *bytesWritten = count;
}

void TransferImpl::onStatusLine(const std::string& protocol, int status, const std::string& reason) {
  if (!beginCallback()) return;
  const ScopeExit end([this] { endCallback(); });
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status_ = status;
  }
  {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    reason_ = reason;
  }
  if (statusLineHandler_) statusLineHandler_(protocol, static_cast<http::Status>(status), reason);
}

void TransferImpl::onResponseHeaders(const http::HeaderMap& headers) {
  if (!beginCallback()) return;
  const ScopeExit end([this] { endCallback(); });
  // The lock is held across the handler call, so setCompleted waits for the handler to return
  // before clearing it.
  std::lock_guard<std::mutex> lock(callbackMutex_);
  responseHeaders_ = headers;
  if (responseHeadersHandler_) responseHeadersHandler_(responseHeaders_);
}

void TransferImpl::onResponseBody(uint64_t offset, const char* data, uint64_t length) {
  if (!beginCallback()) return;
  const ScopeExit end([this] { endCallback(); });
  std::lock_guard<std::mutex> lock(callbackMutex_);
  responseData_.push(offset, std::string(data, length));
  if (!responseBodyHandler_) return;
  // Pops pieces until pop returns an empty string, and passes each piece with the position
  // reported just before it was popped.
  for (;;) {
    const uint64_t position = responseData_.nextPosition();
    const std::string piece = responseData_.pop();
    if (piece.empty()) break;
    responseBodyHandler_(position, piece);
  }
}

}  // namespace telvor::transfer

// One HTTP request in flight: keeps a copy of the request, answers the host's pulls, collects
// what the host pushes and ends in exactly one completion (normal, cancel or error). Events
// after the completion are refused; a cancellation waits for host callbacks still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "telvor/core/http/request.h"
#include "telvor/core/transfer/transfer_request.h"
#include "telvor/core/transfer/transfer_response_data.h"

namespace telvor::transfer {

class TransferEngine;

class TransferImpl : public TransferRequest,
                     public TransferResponder,
                     public std::enable_shared_from_this<TransferImpl> {
 public:
  // Keeps a copy of the request and only a weak reference to the engine.
  TransferImpl(const http::Request& request, const std::shared_ptr<TransferEngine>& engine);

  // TransferRequest
  void cancel() override;
  bool perform(std::error_code& error) override;
  void setCompletionHandler(CompletionHandler handler) override;
  void setStatusLineHandler(StatusLineHandler handler) override;
  void setErrorHandler(ErrorHandler handler) override;
  void setCancellationHandler(CancellationHandler handler) override;
  void setResponseHeadersHandler(ResponseHeadersHandler handler) override;
  void setResponseBodyHandler(ResponseBodyHandler handler) override;

  // TransferResponder
  void onCompletion() override;
  void onCancellation() override;
  void onError(int code, const std::error_category& category, const std::string& message) override;
  void onAddHeaders(http::HeaderMap& headers) override;
  void onRequestBodyContentLength(uint64_t* length) override;
  void onRequestBody(uint64_t offset, char* buffer, uint64_t* bytesWritten, uint64_t capacity) override;
  void onStatusLine(const std::string& protocol, int status, const std::string& reason) override;
  void onResponseHeaders(const http::HeaderMap& headers) override;
  void onResponseBody(uint64_t offset, const char* data, uint64_t length) override;

  uint64_t requestId() const { return requestId_.load(); }

 private:
  // Admission of a host callback: refused once completed, else counted as outstanding.
  bool beginCallback();
  // Ends a counted callback; runs a pending cancellation when it was the last one.
  void endCallback();
  // Marks the transfer completed; answers whether this completion is delivered now.
  bool setCompleted(bool isCancellation);
  void performCancel();
  void onErrorCompleted(const TransferResponse* response);
  TransferResponse makeResponse(std::error_code error, int status);
  void doLogMessage(const char* what);
  bool isCompleted();

  std::weak_ptr<TransferEngine> engine_;
  // Written once by perform; read by log lines on host threads.
  std::atomic<uint64_t> requestId_{0};
  const http::Request request_;

  std::mutex cancelMutex_;
  bool cancelRequested_ = false;

  std::mutex performMutex_;
  bool scheduled_ = false;

  std::mutex callbackMutex_;
  bool completed_ = false;
  int32_t outstandingCallbacks_ = 0;
  bool pendingCancel_ = false;
  http::HeaderMap responseHeaders_;    // guarded by callbackMutex_
  TransferResponseData responseData_;  // guarded by callbackMutex_

  std::mutex statusMutex_;
  int status_ = 0;

  std::mutex reasonMutex_;
  std::string reason_;

  CompletionHandler completionHandler_;
  ErrorHandler errorHandler_;
  CancellationHandler cancellationHandler_;
  StatusLineHandler statusLineHandler_;
  ResponseHeadersHandler responseHeadersHandler_;  // guarded by callbackMutex_ once performed
  ResponseBodyHandler responseBodyHandler_;        // guarded by callbackMutex_ once performed

  std::once_flag latencyStarted_;
  std::atomic<std::chrono::steady_clock::rep> latencyStart_{0};
};

}  // namespace telvor::transfer

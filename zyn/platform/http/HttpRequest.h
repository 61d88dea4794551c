// The SDK's one way of running an HTTP request: a request built by one of the transport's builders
// (HttpRequestMac.h) runs with Execute, which sends it, retries network failures and time-outs
// with growing pauses and hands the outcome to the caller's response record. CancelAllRequests
// switches all HTTP activity off until ClearCancelFlag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zyn/platform/http/HttpRestData.h"
#include "zyn/platform/services/ErrorDetails.h"

namespace orvix::zyn::internal {

// The outcome of one exchange. Callers translate it into their own status codes.
enum HttpRequestStatus : int32_t {
  kHttpStatusCompleted = 0,          // a response arrived with no mapped error status
  kHttpStatusNetworkFailure = 3,     // connection-level failures; HTTP 410, 411, 413, 414, 417
  kHttpStatusNotSent = 5,            // the request could not be built
  kHttpStatusTimedOut = 6,           // time-out; HTTP 408
  kHttpStatusCancelled = 7,          // cancelled, or all requests are switched off
  kHttpStatusProxyFailure = 8,       // proxy errors; HTTP 407
  kHttpStatusCredentialsRefused = 9, // HTTP 401
  kHttpStatusRejected = 12,          // HTTP 400, 402, 403, 405, 406, 409, 412, 415, 416
  kHttpStatusNotFound = 13,          // HTTP 404
  kHttpStatusTooManyRequests = 14,   // HTTP 429
  kHttpStatusServerError = 15,       // HTTP 500-505
  kHttpStatusNotSet = 16,            // initial value; unmapped URL-loading errors
};

class HttpRequest {
 public:
  // Runs one exchange and returns its status, leaving the response in the request data.
  virtual int32_t Send() = 0;
  virtual ~HttpRequest();
  // Stops the running exchange; any thread, any time. A cancelled request is never sent again.
  virtual void Cancel() = 0;

  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // 0 with both stored when the user name is not empty; 1, nothing stored, otherwise.
  int32_t SetProxyCredentials(const std::string& userName, const std::string& password);

  // Sends the request with `timeoutSeconds` per exchange and up to `retryCount` more attempts after
  // network failures (3) and time-outs (6), pausing 2 s, 4 s, then 5 s between them. The caller's
  // record receives the last attempt's response. Returns its status; 7 at once, record untouched,
  // while requests are switched off.
  int32_t Execute(HttpRestResponseData& response, int32_t timeoutSeconds, int32_t retryCount);

  // Switches HTTP activity off, ends running pauses and cancels every running request.
  static void CancelAllRequests();
  // Switches HTTP activity back on.
  static void ClearCancelFlag();

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  HttpRestRequestData& GetRequestData() { return requestData_; }
  // The errors of the last send, as stored for the sending thread.
  const ErrorDetailList& GetErrorDetails() const { return errorDetails_; }

 protected:
  HttpRequest() = default;

  ErrorDetailList errorDetails_;
  std::string name_ = "HttpRequest";
  HttpRestRequestData requestData_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace orvix::zyn::internal

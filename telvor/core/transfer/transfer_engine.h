// The door through which every request of a session leaves the SDK: it hands requests to the
// host's HTTP callbacks. One engine per session, shared by its transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "telvor/core/http/request.h"

namespace telvor::transfer {

class TransferResponder;

class TransferEngine {
 public:
  using ErrorListener = std::function<void(std::error_code, const std::string& message)>;

  // Opens a host HTTP session and an engine over it (online). Throws std::system_error:
  // telvor_error 7 without a new-session callback, 8 when the callback returns null.
  static std::shared_ptr<TransferEngine> create();

  virtual ~TransferEngine() = default;
  // Hands one request to the host; answers a telvor_http_error code (7 while offline, else the
  // host's). `requestId` receives the host's identifier. Throws telvor_error 7 without a send
  // callback.
  virtual std::error_code send(http::Verb verb, const std::string& url,
                               const std::shared_ptr<TransferResponder>& responder, uint64_t* requestId) = 0;
  // The host's answer to cancelling the request. Throws telvor_error 7 without a cancel callback.
  virtual std::error_code cancel(uint64_t requestId) = 0;
  virtual void setOnline() = 0;
  // Returns only when no send is in progress any more.
  virtual void setOffline() = 0;
  // Told of refused sends and of error completions.
  virtual void setErrorListener(ErrorListener listener) = 0;
};

}  // namespace telvor::transfer

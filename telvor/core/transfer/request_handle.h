// A request site's hold on one request: its context, the responder it owns and the response
// that responder fills. Dropping the handle abandons the request.
#pragma once

#include <memory>

#include "telvor/core/http/responder.h"
#include "telvor/core/http/response.h"

namespace telvor::transfer {

class RequestContext;

class RequestHandle {
 public:
  RequestHandle() = default;
  // Cancels a request still running, then deletes the responder: the host's later events reach
  // nothing.
  ~RequestHandle();
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;

  // Takes ownership, deleting the previous responder.
  void setResponder(std::unique_ptr<http::Responder> responder);
  // Cancels the request unless it has completed.
  void cancel();
  // Waits (without a time limit) for the request to complete, then returns a copy of `response`.
  http::Response waitForResponse();

  http::Response response{0};
  std::shared_ptr<RequestContext> context;
  std::unique_ptr<http::Responder> responder;
};

}  // namespace telvor::transfer

/*
 * Passes cancel and wait on to the context. Without a context both do nothing, and waitForResponse
 * returns the stored response at once. The destructor cancels before it releases the responder.
 */
#include "telvor/core/transfer/request_handle.h"

#include <utility>

#include "telvor/core/transfer/request_context.h"

namespace telvor::transfer {

RequestHandle::~RequestHandle() {
  if (context) context->cancel();
  responder.reset();
  context.reset();
}

void RequestHandle::setResponder(std::unique_ptr<http::Responder> owned) { responder = std::move(owned); }

void RequestHandle::cancel() {
  if (context) context->cancel();
}

http::Response RequestHandle::waitForResponse() {
  if (context) context->waitForCompletion();
  return response;
}

}  // namespace telvor::transfer

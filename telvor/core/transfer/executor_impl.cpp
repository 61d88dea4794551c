#include "telvor/core/transfer/executor_impl.h"

#include <utility>

#include "compat/address/address_for_log.h"
#include "telvor/core/http/request.h"
#include "telvor/core/http/responder.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/transfer/request_context.h"
#include "telvor/core/transfer/scope_exit.h"
#include "telvor/core/transfer/transfer_engine.h"
#include "telvor/core/transfer/transfer_impl.h"
#include "telvor/core/types/errors.h"

namespace telvor::transfer {
namespace {

// Calls the responder on behalf of the transfer, unless the context is gone or stopped; an
// outcome call completes the context whether it was admitted or not.
template <class Call>
void callResponder(const std::weak_ptr<RequestContext>& weak, bool outcome, Call&& call) {
  const std::shared_ptr<RequestContext> context = weak.lock();
  if (!context) return;
  // Completed last, after the call has been counted out.
  const ScopeExit complete([&context, outcome] {
    if (outcome) context->markCompleted();
  });
  if (!context->enterCallback(outcome)) return;
  const ScopeExit leave([&context] { context->leaveCallback(); });
  call();
}

}  // namespace

ExecutorImpl::ExecutorImpl(std::shared_ptr<TransferEngine> engine) : engine_(std::move(engine)) {}

std::shared_ptr<RequestContext> ExecutorImpl::createContext(const http::Request& request) {
  TELVOR_SLOG(info, "http", "Request: " << request.verb << " " << compat::addressForLog(request.url));
  auto transfer = std::make_shared<TransferImpl>(request, engine_);
  return std::make_shared<RequestContext>(std::move(transfer));
}

void ExecutorImpl::executeRequestAsync(std::shared_ptr<RequestContext> context, http::Responder& responder) {
  // The handlers hold the context weakly: a transfer whose handle is gone runs on without
  // touching the released responder.
  const std::weak_ptr<RequestContext> weak = context;
  http::Responder* const r = &responder;
  TransferRequest& transfer = context->transfer();
  transfer.setStatusLineHandler([weak, r](const std::string&, http::Status status, const std::string&) {
    callResponder(weak, false, [&] { r->onStatusLine(static_cast<int>(status)); });
  });
  transfer.setResponseHeadersHandler([weak, r](const http::HeaderMap& headers) {
    callResponder(weak, false, [&] { r->onResponseHeaders(headers); });
  });
  transfer.setResponseBodyHandler([weak, r](uint64_t position, const std::string& data) {
    callResponder(weak, false, [&] { r->onResponseBody(position, data.data(), data.size()); });
  });
  transfer.setCompletionHandler(
      [weak, r](const TransferResponse&) { callResponder(weak, true, [&] { r->onCompletion(); }); });
  transfer.setErrorHandler([weak, r](const TransferResponse& response) {
    callResponder(weak, true, [&] { r->onError(response.error.value(), response.error.category()); });
  });
  transfer.setCancellationHandler([weak, r] {
    callResponder(weak, true,
                  [&] { r->onError(static_cast<int>(telvor_http_error::cancelled), telvorHttpErrorCategory()); });
  });

  std::error_code error;
  if (transfer.perform(error)) return;
  // A host that completed the request inside its send callback may still have written
  // identifier 0; its outcome was delivered already and is not followed by a second one.
  callResponder(weak, true, [&] {
    TELVOR_LOG(error, "http", "Request failed synchronously!");
    r->onError(error.value(), error.category());
  });
}

}  // namespace telvor::transfer

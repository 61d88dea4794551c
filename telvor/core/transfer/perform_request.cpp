/*
 * Builds a RequestHandle whose BasicResponder sends both the success and the failure path into one
 * delivery lambda, then starts the request on the executor. The lambda holds the handle only
 * weakly, so a handle that has been released is not kept alive by its own responder and gets no
 * response.
 */
#include "telvor/core/transfer/perform_request.h"

#include <utility>

#include "telvor/core/http/basic_responder.h"

namespace telvor::transfer {

std::shared_ptr<RequestHandle> performRequestWithBasicResponder(Executor& executor, const http::Request& request,
                                                                std::function<void(const http::Response&)> callback) {
  auto handle = std::make_shared<RequestHandle>();
  // The responder is owned by the handle, so capturing the handle strongly here would form a
  // reference cycle.
  const std::weak_ptr<RequestHandle> weak = handle;
  auto deliver = [weak, callback = std::move(callback)](const http::Response& response) {
    if (const std::shared_ptr<RequestHandle> alive = weak.lock()) {
      alive->response = response;
      if (callback) callback(response);
    }
  };
  handle->setResponder(std::make_unique<http::BasicResponder>(deliver, [deliver](const std::error_code& error) {
    http::Response failed(0);
    failed.setError(error.value(), error.category());
    deliver(failed);
  }));
  handle->context = executor.createContext(request);
  executor.executeRequestAsync(handle->context, *handle->responder);
  return handle;
}

}  // namespace telvor::transfer

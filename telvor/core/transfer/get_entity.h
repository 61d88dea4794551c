// One GET read into one typed record. The callback hears the parsed entity and the response on
// success, or an empty entity and the response (its error set) on failure; it hears nothing for
// an answer that is neither, nor once the caller has dropped the returned handle.
#pragma once

#include <memory>
#include <system_error>
#include <utility>

#include "telvor/core/http/json_responder.h"
#include "telvor/core/http/request.h"
#include "telvor/core/transfer/executor.h"
#include "telvor/core/transfer/request_handle.h"

namespace telvor::transfer {

// Starts the request and returns its handle, which keeps the last response. The callback runs
// on the thread that reports the answer, possibly before this returns.
template <class Entity, class Parser, class Callback>
std::shared_ptr<RequestHandle> getEntity(Executor& executor, const http::Request& request, Callback&& callback) {
  auto handle = std::make_shared<RequestHandle>();
  const std::weak_ptr<RequestHandle> weak = handle;
  auto shared = std::make_shared<std::decay_t<Callback>>(std::forward<Callback>(callback));
  // The handle is let go before the callback runs: an owner that drops it meanwhile then
  // destroys it on its own thread, where the cancellation waits for this call to end, and never
  // here, inside the responder that the handle owns.
  auto keep = [weak](const http::Response& response) {
    const std::shared_ptr<RequestHandle> alive = weak.lock();
    if (!alive) return false;
    alive->response = response;
    return true;
  };
  auto success = [keep, shared](const Entity& entity, const http::Response& response) {
    if (keep(response)) (*shared)(entity, response);
  };
  auto failure = [keep, shared](const std::error_code&, const http::Response& response) {
    if (keep(response)) (*shared)(Entity{}, response);
  };
  handle->setResponder(std::make_unique<http::JsonResponder<Entity, Parser>>(std::move(success), std::move(failure)));
  handle->context = executor.createContext(request);
  executor.executeRequestAsync(handle->context, *handle->responder);
  return handle;
}

}  // namespace telvor::transfer

// The one-callback way to run a request: the callback gets the response, or on a transfer
// failure a response with status 0 and the error set.
#pragma once

#include <functional>
#include <memory>

#include "telvor/core/http/request.h"
#include "telvor/core/http/response.h"
#include "telvor/core/transfer/executor.h"
#include "telvor/core/transfer/request_handle.h"

namespace telvor::transfer {

// Starts the request and returns its handle. Exactly one call of `callback` follows, on the
// thread that ends the transfer (possibly before this returns), and none once the handle has
// been released. The response is also stored in the handle.
std::shared_ptr<RequestHandle> performRequestWithBasicResponder(Executor& executor, const http::Request& request,
                                                                std::function<void(const http::Response&)> callback);

}  // namespace telvor::transfer

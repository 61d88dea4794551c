/*
 * Collects status, headers and body chunks into response_ as the transfer reports them. On
 * completion the finished response goes to onSuccess_. On error the error is first stored in
 * response_, then onFailure_ gets the error code, so the response already carries it.
 */
#include "telvor/core/http/basic_responder.h"

#include <utility>

namespace telvor::http {

BasicResponder::BasicResponder(SuccessFunction onSuccess, FailureFunction onFailure)
    : onSuccess_(std::move(onSuccess)), onFailure_(std::move(onFailure)) {}

void BasicResponder::onStatusLine(int status) { response_.setStatus(status); }

void BasicResponder::onResponseHeaders(const HeaderMap& headers) { response_.setHeaders(headers); }

void BasicResponder::onResponseBody(uint64_t offset, const char* data, size_t length) {
  response_.addBodyChunk(offset, data, length);
}

bool BasicResponder::isReady() { return true; }

void BasicResponder::onCompletion() { onSuccess_(response_); }

void BasicResponder::onError(int value, const std::error_category& category) {
  response_.setError(value, category);
  onFailure_(std::error_code(value, category));
}

}  // namespace telvor::http

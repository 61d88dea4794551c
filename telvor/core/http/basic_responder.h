// The standard responder: collects a Response and hands it to one of two functions.
#pragma once

#include <functional>

#include "telvor/core/http/responder.h"
#include "telvor/core/http/response.h"

namespace telvor::http {

class BasicResponder : public Responder {
 public:
  using SuccessFunction = std::function<void(const Response&)>;
  using FailureFunction = std::function<void(const std::error_code&)>;

  BasicResponder(SuccessFunction onSuccess, FailureFunction onFailure);

  void onStatusLine(int status) override;
  void onResponseHeaders(const HeaderMap& headers) override;
  void onResponseBody(uint64_t offset, const char* data, size_t length) override;
  bool isReady() override;
  // Calls onSuccess with the response (HTTP error statuses included); an empty function throws
  // std::bad_function_call.
  void onCompletion() override;
  // Records the error in the response, then calls onFailure with it.
  void onError(int value, const std::error_category& category) override;

 private:
  SuccessFunction onSuccess_;
  FailureFunction onFailure_;
  Response response_{0};
};

}  // namespace telvor::http

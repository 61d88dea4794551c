// A responder that reads one typed record from a JSON answer: a 2xx body is parsed into a fresh
// Entity by a Parser handler tree and handed to the success function; a 4xx or 5xx status, an
// unreadable body or a failed transfer go to the failure function. Any other status (none, 1xx,
// 3xx, 600 and up) is only logged: redirections are the host's business, so neither function
// hears of such an answer.
#pragma once

#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "telvor/core/http/responder.h"
#include "telvor/core/http/response.h"
#include "telvor/core/http/status.h"
#include "telvor/core/json/parser.h"

namespace telvor::http {

namespace detail {
// The error line of an answer that is neither success nor failure.
void logUnexpectedStatus(unsigned status);
}  // namespace detail

// Parser is made from an Entity*, and fills that entity while the JSON layer walks the body.
template <class Entity, class Parser>
class JsonResponder : public Responder {
 public:
  using SuccessFunction = std::function<void(const Entity&, const Response&)>;
  using FailureFunction = std::function<void(const std::error_code&, const Response&)>;

  JsonResponder(SuccessFunction success, FailureFunction failure)
      : success_(std::move(success)), failure_(std::move(failure)) {}

  void onStatusLine(int status) override { response_.setStatus(status); }
  void onResponseHeaders(const HeaderMap& headers) override { response_.setHeaders(headers); }
  void onResponseBody(uint64_t offset, const char* data, size_t length) override {
    response_.addBodyChunk(offset, data, length);
  }
  bool isReady() override { return true; }

  void onCompletion() override {
    const auto status = static_cast<unsigned>(response_.status);
    if (status >= 400 && status <= 599) {
      onError(static_cast<int>(status), httpErrorCategory());
      return;
    }
    if (status < 200 || status > 299) {
      detail::logUnexpectedStatus(status);
      return;
    }
    // A fresh entity per answer: nothing of an earlier parse carries over.
    Entity entity;
    const std::error_code parsed = json::parse(response_.body, std::make_shared<Parser>(&entity));
    if (parsed) {
      onError(parsed.value(), parsed.category());
      return;
    }
    success_(entity, response_);
  }

  void onError(int value, const std::error_category& category) override {
    response_.setError(value, category);
    failure_(response_.error, response_);
  }

 private:
  Response response_{0};
  SuccessFunction success_;
  FailureFunction failure_;
};

}  // namespace telvor::http

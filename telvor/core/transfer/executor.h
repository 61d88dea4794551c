// How request sites run HTTP requests: make a context for the request, then start it with a
// responder that hears the outcome.
#pragma once

#include <memory>

namespace telvor::http {
struct Request;
class Responder;
}  // namespace telvor::http

namespace telvor::transfer {

class RequestContext;

class Executor {
 public:
  virtual ~Executor() = default;
  // Creates the transfer and its context; nothing is sent yet.
  virtual std::shared_ptr<RequestContext> createContext(const http::Request& request) = 0;
  // Connects the transfer to the responder and hands it to the host. The outcome reaches the
  // responder, possibly before this returns; a missing send callback throws.
  virtual void executeRequestAsync(std::shared_ptr<RequestContext> context, http::Responder& responder) = 0;
};

}  // namespace telvor::transfer

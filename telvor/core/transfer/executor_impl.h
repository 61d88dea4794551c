// The executor over the session's transfer engine. A small value object: request sites make one
// per request; the engine lives on, shared by the transfers.
#pragma once

#include <memory>

#include "telvor/core/transfer/executor.h"

namespace telvor::transfer {

class TransferEngine;

class ExecutorImpl : public Executor {
 public:
  explicit ExecutorImpl(std::shared_ptr<TransferEngine> engine);

  std::shared_ptr<RequestContext> createContext(const http::Request& request) override;
  // When the engine does not take the request (offline, refused, engine gone, identifier 0) the
  // responder hears onError with the engine's code before this returns.
  void executeRequestAsync(std::shared_ptr<RequestContext> context, http::Responder& responder) override;

 private:
  std::shared_ptr<TransferEngine> engine_;
};

}  // namespace telvor::transfer

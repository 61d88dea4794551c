// One request as its caller sees it: wait for its end or cancel it. Once stopped, the caller's
// responder hears nothing more, even if the host keeps reporting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace telvor::transfer {

class TransferRequest;

class RequestContext {
 public:
  explicit RequestContext(std::shared_ptr<TransferRequest> transfer);

  TransferRequest& transfer() { return *transfer_; }

  // Blocks, without a time limit, until the request has completed.
  void waitForCompletion();
  // Cancels a request that has not completed, stops the context and completes it.
  void cancel();
  // Refuses further responder calls and waits for those running on other threads; calls made by
  // the calling thread itself (stop from inside a responder call) are not waited for.
  void stop();
  void markCompleted();
  bool isCompleted();

  // Bracket every responder call. `outcome` marks the one final call (onCompletion or onError):
  // only the first of those is admitted, so a responder never hears two outcomes.
  bool enterCallback(bool outcome = false);
  void leaveCallback();

 private:
  std::shared_ptr<TransferRequest> transfer_;

  std::mutex completionMutex_;
  std::condition_variable completionCv_;
  bool completed_ = false;

  std::mutex callbackMutex_;
  std::condition_variable callbackCv_;
  int32_t activeCallbacks_ = 0;
  bool stopped_ = false;
  bool outcomeDelivered_ = false;
};

}  // namespace telvor::transfer

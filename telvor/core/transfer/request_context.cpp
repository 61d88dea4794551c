/*
 * Tracks when a request has completed and controls when the caller's responder may be called.
 * Completion has its own mutex and condition variable for waiters. Responder calls are counted
 * under a second pair, so stop can refuse new calls and wait for the ones still running. A
 * thread-local count kept per context lets stop skip the calls its own thread is inside; without
 * it, stop would wait on itself forever.
 */
#include "telvor/core/transfer/request_context.h"

#include <map>
#include <utility>

#include "telvor/core/logging/log_scope.h"
#include "telvor/core/transfer/transfer_request.h"
#include "telvor/core/types/types.h"

namespace telvor::transfer {
namespace {

// Responder calls each thread is running, per context, so that stop can leave out its own.
thread_local std::map<const RequestContext*, int32_t> tCallsOfThisThread;

}  // namespace

RequestContext::RequestContext(std::shared_ptr<TransferRequest> transfer) : transfer_(std::move(transfer)) {}

void RequestContext::waitForCompletion() {
  LogScope scope("http", static_cast<int>(LogLevel::info), "waitForCompletion", __FILE__, __LINE__);
  scope << "wait for response";
  scope.begin();
  std::unique_lock<std::mutex> lock(completionMutex_);
  completionCv_.wait(lock, [this] { return completed_; });
}

bool RequestContext::isCompleted() {
  std::lock_guard<std::mutex> lock(completionMutex_);
  return completed_;
}

void RequestContext::cancel() {
  // A completed context is left alone, so cancelling after completion, or cancelling twice in a
  // row, never reaches the transfer again.
  if (isCompleted()) return;
  // May already run the cancellation handler and so complete the context.
  transfer_->cancel();
  stop();
  markCompleted();
}

void RequestContext::stop() {
  LogScope scope("http", static_cast<int>(LogLevel::info), "stop", __FILE__, __LINE__);
  scope << "stop request context";
  scope.begin();
  std::unique_lock<std::mutex> lock(callbackMutex_);
  stopped_ = true;
  const auto own = tCallsOfThisThread.find(this);
  // Example: stop called from inside one responder call on this thread gives ownCalls 1, so the
  // wait ends when only that call is still counted.
  const int32_t ownCalls = own == tCallsOfThisThread.end() ? 0 : own->second;
  callbackCv_.wait(lock, [this, ownCalls] { return activeCallbacks_ == ownCalls; });
}

void RequestContext::markCompleted() {
  {
    std::lock_guard<std::mutex> lock(completionMutex_);
    completed_ = true;
  }
  completionCv_.notify_all();
}

bool RequestContext::enterCallback(bool outcome) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (stopped_) return false;
  if (outcome) {
    if (outcomeDelivered_) return false;
    outcomeDelivered_ = true;
  }
  ++activeCallbacks_;
  ++tCallsOfThisThread[this];
  return true;
}

void RequestContext::leaveCallback() {
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    --activeCallbacks_;
    const auto own = tCallsOfThisThread.find(this);
    if (own != tCallsOfThisThread.end() && --own->second == 0) tCallsOfThisThread.erase(own);
  }
  callbackCv_.notify_all();
}

}  // namespace telvor::transfer

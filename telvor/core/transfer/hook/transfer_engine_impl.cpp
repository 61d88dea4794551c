/*
 * Drives requests through the host's callbacks. send wraps each request in a HostRequestContext,
 * passes its address to the host as the context pointer, and keeps it in pending_ until
 * completion. The host's reports come back through the static handlers, which check the context
 * against its engine's session and pass the data to the request's TransferResponder;
 * completionHandler then hands the context to unregister, which frees it. mutex_ guards pending_,
 * the error listener, and each context's requestId and completed flag; activeSendCalls_ counts
 * sends in progress for setOffline.
 */
#include "telvor/core/transfer/hook/transfer_engine_impl.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "telvor/core/logging/log.h"
#include "telvor/core/transfer/scope_exit.h"
#include "telvor/core/transfer/transfer_request.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/wait_for.h"

namespace telvor::transfer {
namespace {

constexpr const char* kModule = "transfer";

// Layout of one slot of the host's request-header table.
constexpr size_t kSlotSize = sizeof(telvor_http_HeaderSlot);
// The maximum lengths leave one byte in each field for the terminating NUL: 1023 for a name and
// 8191 for a value. The assertion fails the build if the struct has padding or sizes other than
// the ones the host assumes.
constexpr size_t kValueOffset = offsetof(telvor_http_HeaderSlot, value);
constexpr size_t kMaxNameLength = sizeof(telvor_http_HeaderSlot::name) - 1;
constexpr size_t kMaxValueLength = sizeof(telvor_http_HeaderSlot::value) - 1;
static_assert(kSlotSize == 9216 && kValueOffset == 1024, "the host's slot layout");

// The host's verb codes.
constexpr int kHostPost = 1;
constexpr int kHostGet = 2;
// Passed as the send callback's fourth argument; hosts give it no meaning.
constexpr uint32_t kSendArgument = 2;

// A verb outside the switch is logged and sent as GET, so an unexpected enum value still yields a
// host code.
int toTelvorVerb(http::Verb verb) {
  switch (verb) {
    case http::Verb::GET:
      return kHostGet;
    case http::Verb::POST:
      return kHostPost;
  }
  TELVOR_SLOG(error, kModule, "Unrecognized HTTP verb " << static_cast<int>(verb));
  return kHostGet;
}

[[noreturn]] void throwTelvorError(telvor_error code, const char* text) {
  throw std::system_error(make_error_code(code), text);
}

// Keeps `send` counted as in progress on every way out.
class SendCallScope {
 public:
  explicit SendCallScope(std::atomic<int32_t>& counter) : counter_(counter) { ++counter_; }
  ~SendCallScope() { --counter_; }
  SendCallScope(const SendCallScope&) = delete;
  SendCallScope& operator=(const SendCallScope&) = delete;

 private:
  std::atomic<int32_t>& counter_;
};

}  // namespace

// Checks the context, then runs `body` on it; a responder failure is logged under the name of
// the responder operation and goes no further. Answers the context when it was valid (whether
// or not the body ran to its end), else null.
template <class Body>
HostRequestContext* TransferEngineImpl::dispatch(void* session, void* context, const char* operation, Body&& body) {
  HostRequestContext* hostContext = nullptr;
  if (!validateContext(session, context, &hostContext)) return nullptr;
  try {
    // Any exception from the responder ends here. The context is still returned below, so a
    // failing onCompletion does not keep completionHandler from releasing it.
    body(*hostContext);
  } catch (...) {
    TELVOR_SLOG(error, kModule, "Unexpected Exception in Responder::" << operation);
  }
  return hostContext;
}

// Reads the callback at call time. A missing callback or a null session throws a system_error with
// a telvor_error code; on success the engine owns the session until its destructor.
std::shared_ptr<TransferEngine> TransferEngine::create() {
  const telvor_http_NewSessionCallback newSession = telvor_http_getNewSessionCallback();
  if (!newSession) throwTelvorError(telvor_error::http_callback_not_set, "http new session callback not set");
  void* session = newSession();
  if (!session) throwTelvorError(telvor_error::http_session_creation_failed, "failed to create http session");
  return std::make_shared<TransferEngineImpl>(session);
}

TransferEngineImpl::TransferEngineImpl(void* hostSession) : hostSession_(hostSession) {
  TELVOR_LOG(trace, kModule, "In TransferEngineImpl");
}

TransferEngineImpl::~TransferEngineImpl() {
  TELVOR_LOG(trace, kModule, "In ~TransferEngineImpl");
  // Without a delete callback the session is not handed back to the host; the destructor only
  // warns.
  if (const telvor_http_DeleteSessionCallback deleteSession = telvor_http_getDeleteSessionCallback())
    deleteSession(hostSession_);
  else
    TELVOR_LOG(warn, kModule, "http delete session callback not set");
}

std::error_code TransferEngineImpl::send(http::Verb verb, const std::string& url,
                                         const std::shared_ptr<TransferResponder>& responder, uint64_t* requestId) {
  // The send is counted before online_ is read. setOffline clears the flag before it waits, so a
  // send either sees offline or is already in the count.
  const SendCallScope counted(activeSendCalls_);
  if (!online_.load()) return telvor_http_error::offline;
  const telvor_http_SendRequestCallback sendRequest = telvor_http_getSendRequestCallback();
  if (!sendRequest) throwTelvorError(telvor_error::http_callback_not_set, "http send request callback not set");

  // The context stays owned here until it is stored in pending_. If it is not stored, because the
  // host refused the request or completed it inside sendRequest, it is freed when send returns.
  auto context = std::make_unique<HostRequestContext>();
  context->engine = this;
  context->responder = responder;
  const int verbCode = toTelvorVerb(verb);
  uint64_t id = 0;
  // The host may call any handler for this context, up to completion, before sendRequest returns.
  // mutex_ must therefore not be held here, since unregister takes it.
  const int rc = sendRequest(hostSession_, verbCode, url.c_str(), kSendArgument, context.get(), &id);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context->requestId = id;
    // completed was set by unregister if completion arrived during sendRequest; storing the
    // context then would leave it in pending_ with no completion to remove it.
    if (rc == 0 && !context->completed) {
      // A repeated identifier is only logged: pending_ is keyed by context address, so both
      // entries stay.
      for (const auto& entry : pending_)
        if (entry.second->requestId == id) {
          TELVOR_SLOG(error, kModule, "Duplicate request id=" << id << " already pending; keeping both requests");
          break;
        }
      const HostRequestContext* key = context.get();
      pending_.emplace(key, std::move(context));
    }
  }
  if (requestId) *requestId = id;
  const std::error_code result(rc, telvorHttpErrorCategory());
  // A refused send is reported twice: to the error listener here and to the caller through the
  // returned code.
  if (rc != 0) notifyError(result, "failed to send request");
  return result;
}

std::error_code TransferEngineImpl::cancel(uint64_t requestId) {
  const telvor_http_CancelRequestCallback cancelRequest = telvor_http_getCancelRequestCallback();
  if (!cancelRequest) throwTelvorError(telvor_error::http_callback_not_set, "http cancel request callback not set");
  return std::error_code(cancelRequest(hostSession_, requestId), telvorHttpErrorCategory());
}

void TransferEngineImpl::setOnline() { online_.exchange(true); }

void TransferEngineImpl::setOffline() {
  online_.exchange(false);
  // Because the flag is cleared first, any send starting afterwards returns offline; the wait
  // covers the sends already counted.
  waitFor("active send calls", activeSendCalls_);
}

void TransferEngineImpl::setErrorListener(ErrorListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  errorListener_ = std::move(listener);
}

size_t TransferEngineImpl::pendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

// The listener is copied under the lock and called without it, so it may call setErrorListener or
// send without blocking on mutex_.
void TransferEngineImpl::notifyError(std::error_code code, const std::string& message) {
  ErrorListener listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = errorListener_;
  }
  if (listener) listener(code, message);
}

void TransferEngineImpl::unregister(HostRequestContext* context) {
  // Freed after the lock: it may hold the last reference to the transfer.
  std::unique_ptr<HostRequestContext> released;
  // lock_guard is declared after released, so it unlocks first and the context, with whatever it
  // owns, is destroyed outside mutex_.
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = pending_.find(context);
  if (it == pending_.end()) {
    // Completed inside the send callback: send frees it once the callback has returned.
    context->completed = true;
    return;
  }
  released = std::move(it->second);
  pending_.erase(it);
}

// Checks only what the context itself carries: that it is non-null, that it has an engine, and
// that the engine's session matches the one the host passed.
bool TransferEngineImpl::validateContext(void* session, void* context, HostRequestContext** out) {
  auto* hostContext = static_cast<HostRequestContext*>(context);
  if (!hostContext) {
    TELVOR_LOG(error, kModule, "No context!");
    return false;
  }
  if (!hostContext->engine) {
    TELVOR_LOG(error, kModule, "No TransferEngineImpl in context");
    return false;
  }
  if (hostContext->engine->hostSession_ != session) {
    TELVOR_LOG(error, kModule, "Mismatch in session");
    return false;
  }
  *out = hostContext;
  return true;
}

void TransferEngineImpl::requestHeadersHandler(void* session, void* slots, uint32_t capacity, uint32_t* count,
                                               void* context) {
  // count is zeroed first, so every early way out reports no headers. A header list longer than
  // capacity sends none. A name over 1023 bytes or a value over 8191 bytes is skipped on its own,
  // and the rest close up: with capacity 3 and one 9000-byte value, two headers fill slots 0 and 1
  // and count is 2.
  dispatch(session, context, "onAddHeaders", [&](HostRequestContext& c) {
    http::HeaderMap headers;
    c.responder->onAddHeaders(headers);
    *count = 0;
    // All or nothing: a partial table would send a request without some of its headers.
    if (headers.size() > capacity) return;
    uint32_t copied = 0;
    char* table = static_cast<char*>(slots);
    for (const auto& [name, value] : headers) {
      if (name.size() > kMaxNameLength || value.size() > kMaxValueLength) continue;
      char* slot = table + size_t{copied} * kSlotSize;
      std::memcpy(slot, name.c_str(), name.size() + 1);
      std::memcpy(slot + kValueOffset, value.c_str(), value.size() + 1);
      ++copied;
    }
    *count = copied;
  });
}

void TransferEngineImpl::requestBodyLengthHandler(void* session, uint64_t* length, void* context) {
  dispatch(session, context, "onRequestBodyContentLength",
           [&](HostRequestContext& c) { c.responder->onRequestBodyContentLength(length); });
}

void TransferEngineImpl::requestBodyHandler(void* session, uint64_t offset, char* buffer, uint64_t* written,
                                            uint64_t capacity, void* context) {
  dispatch(session, context, "onRequestBody",
           [&](HostRequestContext& c) { c.responder->onRequestBody(offset, buffer, written, capacity); });
}

void TransferEngineImpl::responseStatusHandler(void* session, const char* protocol, int status,
                                               const char* reason, void* context) {
  dispatch(session, context, "onStatusLine",
           [&](HostRequestContext& c) { c.responder->onStatusLine(protocol, status, reason); });
}

void TransferEngineImpl::responseHeadersHandler(void* session, const telvor_http_HeaderPair* pairs, uint32_t count,
                                                void* context) {
  dispatch(session, context, "onResponseHeaders", [&](HostRequestContext& c) {
    http::HeaderMap headers;
    for (uint32_t i = 0; i < count; ++i) headers.emplace(pairs[i].name, pairs[i].value);  // the first spelling wins
    c.responder->onResponseHeaders(headers);
  });
}

void TransferEngineImpl::responseBodyHandler(void* session, uint64_t offset, const char* data, uint64_t length,
                                             void* context) {
  dispatch(session, context, "onResponseBody",
           [&](HostRequestContext& c) { c.responder->onResponseBody(offset, data, length); });
}

// failed is true for every code other than done and cancelled; only then is the message used, and
// a null message becomes empty text. A cancellation goes to onCancellation and skips the error
// listener.
void TransferEngineImpl::completionHandler(void* session, uint32_t code, const char* message, void* context) {
  const bool failed = code != static_cast<uint32_t>(telvor_http_error::none) &&
                      code != static_cast<uint32_t>(telvor_http_error::cancelled);
  const std::string text = failed && message ? message : "";
  HostRequestContext* completed = dispatch(session, context, "onCompletion", [&](HostRequestContext& c) {
    if (code == static_cast<uint32_t>(telvor_http_error::none))
      c.responder->onCompletion();
    else if (code == static_cast<uint32_t>(telvor_http_error::cancelled))
      c.responder->onCancellation();
    else
      c.responder->onError(static_cast<int>(code), telvorHttpErrorCategory(), text);
  });
  // Validation failed, so there is no engine through which to release the context.
  if (!completed) return;
  // The host forgets the context once this returns: it is released however the responder
  // ended, and a failing error listener does not keep it either.
  TransferEngineImpl* engine = completed->engine;
  const ScopeExit release([engine, completed] { engine->unregister(completed); });
  if (failed) engine->notifyError(std::error_code(static_cast<int>(code), telvorHttpErrorCategory()), text);
}

}  // namespace telvor::transfer

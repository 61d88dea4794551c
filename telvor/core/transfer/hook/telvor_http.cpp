/*
 * Keeps the four host callbacks in process-wide atomics and exposes the C entry points through
 * which the host reports on a request. Each report goes straight to the matching static handler of
 * TransferEngineImpl inside forward, which stops any exception at this boundary. The engine reads
 * the callbacks through the getters at each use, so a callback registered or replaced later is
 * seen by the next session creation, send or cancel.
 */
#include "telvor/core/transfer/hook/telvor_http.h"

#include <atomic>

#include "telvor/core/transfer/hook/transfer_engine_impl.h"
#include "telvor/core/utils/exception_utils.h"

namespace {

using telvor::transfer::TransferEngineImpl;

// Atomics let registration and lookup run on different threads without a lock; each starts null,
// meaning not registered.
std::atomic<telvor_http_NewSessionCallback> gNewSession{nullptr};
std::atomic<telvor_http_DeleteSessionCallback> gDeleteSession{nullptr};
std::atomic<telvor_http_SendRequestCallback> gSendRequest{nullptr};
std::atomic<telvor_http_CancelRequestCallback> gCancelRequest{nullptr};

// Nothing raised inside the SDK may unwind into the host: it is converted as at every
// function of the interface, and the code is dropped.
template <class Body>
void forward(const char* function, Body&& body) noexcept {
  // Because forward is noexcept, the process terminates rather than unwinding into the host if the
  // conversion itself throws.
  try {
    body();
  } catch (...) {
    telvor::exceptionToTelvorError(function, __FILE__, __LINE__);
  }
}

}  // namespace

extern "C" {

// exchange stores the new pointer and discards the old one; a call already running keeps the
// pointer it loaded.
void telvor_http_setNewSessionCallback(telvor_http_NewSessionCallback callback) { gNewSession.exchange(callback); }
void telvor_http_setDeleteSessionCallback(telvor_http_DeleteSessionCallback callback) {
  gDeleteSession.exchange(callback);
}
void telvor_http_setSendRequestCallback(telvor_http_SendRequestCallback callback) { gSendRequest.exchange(callback); }
void telvor_http_setCancelRequestCallback(telvor_http_CancelRequestCallback callback) {
  gCancelRequest.exchange(callback);
}

telvor_http_NewSessionCallback telvor_http_getNewSessionCallback(void) { return gNewSession.load(); }
telvor_http_DeleteSessionCallback telvor_http_getDeleteSessionCallback(void) { return gDeleteSession.load(); }
telvor_http_SendRequestCallback telvor_http_getSendRequestCallback(void) { return gSendRequest.load(); }
telvor_http_CancelRequestCallback telvor_http_getCancelRequestCallback(void) { return gCancelRequest.load(); }

void telvor_http_onRequestHeaders(void* session, void* slots, uint32_t capacity, uint32_t* count, void* context) {
  // session, context and the out-parameters are handed on unchanged; the handler checks context
  // and session before use.
  forward(__func__, [&] { TransferEngineImpl::requestHeadersHandler(session, slots, capacity, count, context); });
}

void telvor_http_onRequestBodyLength(void* session, uint64_t* length, void* context) {
  forward(__func__, [&] { TransferEngineImpl::requestBodyLengthHandler(session, length, context); });
}

void telvor_http_onRequestBody(void* session, uint64_t offset, char* buffer, uint64_t* written, uint64_t capacity,
                               void* context) {
  forward(__func__,
          [&] { TransferEngineImpl::requestBodyHandler(session, offset, buffer, written, capacity, context); });
}

void telvor_http_onResponseStatus(void* session, const char* protocol, int status, const char* reason,
                                  void* context) {
  forward(__func__, [&] { TransferEngineImpl::responseStatusHandler(session, protocol, status, reason, context); });
}

void telvor_http_onResponseHeaders(void* session, const telvor_http_HeaderPair* pairs, uint32_t count,
                                   void* context) {
  forward(__func__, [&] { TransferEngineImpl::responseHeadersHandler(session, pairs, count, context); });
}

void telvor_http_onResponseBody(void* session, uint64_t offset, const char* data, uint64_t length, void* context) {
  forward(__func__, [&] { TransferEngineImpl::responseBodyHandler(session, offset, data, length, context); });
}

// The engine releases the request's context during this call, so the host must not pass that
// context again afterwards.
void telvor_http_onComplete(void* session, uint32_t code, const char* message, void* context) {
  forward(__func__, [&] { TransferEngineImpl::completionHandler(session, code, message, context); });
}

}  // extern "C"

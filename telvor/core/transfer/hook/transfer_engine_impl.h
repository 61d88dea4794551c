// The transfer engine over the host's HTTP callbacks. Each request gets a HostRequestContext
// whose address the host carries through its answers; the engine keeps it until the host's
// completion for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "telvor/core/transfer/hook/telvor_http.h"
#include "telvor/core/transfer/transfer_engine.h"

namespace telvor::transfer {

class TransferEngineImpl;

struct HostRequestContext {
  uint64_t requestId = 0;  // the host's identifier, once its send callback returned
  bool completed = false;  // the host completed before send could register the context
  TransferEngineImpl* engine = nullptr;
  std::shared_ptr<TransferResponder> responder;  // keeps the transfer alive while the host holds it
};

class TransferEngineImpl : public TransferEngine {
 public:
  // Owns the host session from here on; it is handed back to the host's delete-session callback.
  explicit TransferEngineImpl(void* hostSession);
  ~TransferEngineImpl() override;

  std::error_code send(http::Verb verb, const std::string& url, const std::shared_ptr<TransferResponder>& responder,
                       uint64_t* requestId) override;
  std::error_code cancel(uint64_t requestId) override;
  void setOnline() override;
  void setOffline() override;
  void setErrorListener(ErrorListener listener) override;

  // The host's answers, as the answer functions forward them.
  static void requestHeadersHandler(void* session, void* slots, uint32_t capacity, uint32_t* count, void* context);
  static void requestBodyLengthHandler(void* session, uint64_t* length, void* context);
  static void requestBodyHandler(void* session, uint64_t offset, char* buffer, uint64_t* written, uint64_t capacity,
                                 void* context);
  static void responseStatusHandler(void* session, const char* protocol, int status, const char* reason,
                                    void* context);
  static void responseHeadersHandler(void* session, const telvor_http_HeaderPair* pairs, uint32_t count,
                                     void* context);
  static void responseBodyHandler(void* session, uint64_t offset, const char* data, uint64_t length, void* context);
  static void completionHandler(void* session, uint32_t code, const char* message, void* context);

  // True when the context belongs to this session's engine; logs why not otherwise.
  static bool validateContext(void* session, void* context, HostRequestContext** out);

  size_t pendingCount();

 private:
  template <class Body>
  static HostRequestContext* dispatch(void* session, void* context, const char* operation, Body&& body);
  void notifyError(std::error_code code, const std::string& message);
  void unregister(HostRequestContext* context);

  void* const hostSession_;
  ErrorListener errorListener_;  // guarded by mutex_
  // Keyed by the context's own address: a host that repeats an identifier still gets each of its
  // contexts back, and each completion frees only its own.
  std::map<const HostRequestContext*, std::unique_ptr<HostRequestContext>> pending_;
  std::mutex mutex_;
  std::atomic<bool> online_{true};
  std::atomic<int32_t> activeSendCalls_{0};
};

}  // namespace telvor::transfer

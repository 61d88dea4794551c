// A host for the HTTP hand-off in tests: registers the four callbacks, and either performs each
// request inside its send callback (as the installer does) or keeps the context for the test to
// answer later, from any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telvor/core/transfer/hook/telvor_http.h"

namespace telvor::test {

class FakeHost {
 public:
  struct Sent {
    int verb;
    std::string url;
    uint32_t fourth;
    void* context;
  };

  // Registers the callbacks of this host (the session handle is the host itself).
  FakeHost() {
    current() = this;
    telvor_http_setNewSessionCallback(&FakeHost::newSession);
    telvor_http_setDeleteSessionCallback(&FakeHost::deleteSession);
    telvor_http_setSendRequestCallback(&FakeHost::sendRequest);
    telvor_http_setCancelRequestCallback(&FakeHost::cancelRequest);
  }
  ~FakeHost() {
    telvor_http_setNewSessionCallback(nullptr);
    telvor_http_setDeleteSessionCallback(nullptr);
    telvor_http_setSendRequestCallback(nullptr);
    telvor_http_setCancelRequestCallback(nullptr);
    current() = nullptr;
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  void* session() { return this; }

  // Behaviour.
  bool synchronous = false;     // perform the whole exchange inside the send callback
  bool nullSession = false;     // new-session callback answers null
  int sendResult = 0;           // non-zero refuses
  bool repeatId = false;        // every request gets identifier 7
  uint64_t syncId = 1;          // identifier a synchronous host writes
  int cancelResult = 3;         // cancel_ignored
  std::function<void(void* context)> insideSend;  // runs inside the send callback when set

  // What a synchronous exchange answers.
  uint32_t status = 200;
  std::vector<std::pair<std::string, std::string>> responseHeaders{{"Content-Type", "application/json"}};
  std::string responseBody = "{\"ok\":true}";

  // What it saw.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<uint64_t> cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  int deletes = 0;
  std::vector<std::pair<std::string, std::string>> pulledHeaders;  // of the last synchronous request
  std::string pulledBody;

  // Pulls the request's headers (with `capacity` slots) and body, as a host does before sending.
  uint32_t pullHeaders(void* context, uint32_t capacity = 64) {
    telvor_http_HeaderSlot filler;
    std::memset(&filler, '#', sizeof filler);  // what the SDK must not touch stays visible
    slots_.assign(capacity, filler);
    uint32_t count = 77;
    telvor_http_onRequestHeaders(this, slots_.data(), capacity, &count, context);
    pulledHeaders.clear();
    for (uint32_t i = 0; i < count && i < capacity; ++i) pulledHeaders.emplace_back(slots_[i].name, slots_[i].value);
    return count;
  }
  const std::vector<telvor_http_HeaderSlot>& slots() const { return slots_; }

  // Reads the body in pieces of `capacity` bytes; answers the size of each read, the last being 0.
  std::vector<uint64_t> pullBody(void* context, uint64_t capacity = 20480) {
    uint64_t length = 0;
    telvor_http_onRequestBodyLength(this, &length, context);
    std::vector<uint64_t> reads;
    std::string buffer(capacity, '\0');
    pulledBody.clear();
    for (uint64_t offset = 0;;) {
      uint64_t n = 0;
      telvor_http_onRequestBody(this, offset, buffer.data(), &n, capacity, context);
      reads.push_back(n);
      if (n == 0) break;
      pulledBody.append(buffer.data(), n);
      offset += n;
    }
    return reads;
  }

  // Pushes status, headers and body, then the completion.
  void answer(void* context, uint32_t code = 0, const char* message = "") {
    telvor_http_onResponseStatus(this, "HTTP/1.1", status, "OK", context);
    std::vector<telvor_http_HeaderPair> pairs;
    for (const auto& [name, value] : responseHeaders) pairs.push_back({name.c_str(), value.c_str()});
    telvor_http_onResponseHeaders(this, pairs.data(), static_cast<uint32_t>(pairs.size()), context);
    telvor_http_onResponseBody(this, 0, responseBody.data(), responseBody.size(), context);
    telvor_http_onComplete(this, code, message, context);
  }

 private:
  static FakeHost*& current() {
    static FakeHost* host = nullptr;
    return host;
  }
  static void* newSession() { return current()->nullSession ? nullptr : current(); }
  static void deleteSession(void* session) {
    if (session == current()) ++current()->deletes;  // a test may make an engine over a session of its own
  }
  static int sendRequest(void* session, int verb, const char* url, uint32_t fourth, void* context, uint64_t* id) {
    auto* host = static_cast<FakeHost*>(session);
    uint64_t assigned;
    {
      std::lock_guard<std::mutex> lock(host->mutex_);
      host->sent_.push_back({verb, url, fourth, context});
      assigned = host->repeatId ? 7 : ++host->nextId_;
    }
    if (host->sendResult != 0) return host->sendResult;
    if (host->insideSend) host->insideSend(context);
    if (host->synchronous) {
      host->pullHeaders(context);
      host->pullBody(context);
      host->answer(context);
      *id = host->syncId;
      return 0;
    }
    *id = assigned;
    return 0;
  }
  static int cancelRequest(void* session, uint64_t id) {
    auto* host = static_cast<FakeHost*>(session);
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->cancels_.push_back(id);
    return host->cancelResult;
  }

  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<uint64_t> cancels_;
  uint64_t nextId_ = 100;
  std::vector<telvor_http_HeaderSlot> slots_;
};

}  // namespace telvor::test

/*
 * Implements the telemetry SDK's host HTTP callbacks. For each SDK request it pulls the verb,
 * headers and body out through the telvor_http callbacks, sends the request synchronously with
 * HTTPConnector, and feeds headers, body, status and completion back before onSendRequest returns.
 * One process-wide handler, held by a mutex-guarded shared_ptr, carries the proxy credentials and
 * the failure-spacing state, and each exchange takes its own reference to it. After consecutive
 * failures, spaceAfter pauses under spacingMutex_, and stopping() can cut both the exchange and
 * the pause short. Direct requests skip preparation and give no reply to the SDK.
 */
#include "telemetry/telvor_ingest_http_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "app/context/termination_request.h"
#include "compat/platform/clock.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "telvor/core/transfer/hook/telvor_http.h"

namespace {

constexpr const char* kModule = "TelvorIngestHttpHandler";
// The most header slots the SDK may fill for one request; a larger reported count is clamped to
// this.
constexpr uint32_t kHeaderSlots = 64;
// Size of each body piece read from the SDK; a read that reports more than this ends the loop.
constexpr uint64_t kBodyPiece = 20480;
constexpr int32_t kTimeoutSeconds = 30;
// Pause granularity, so stopping() is checked at least every 100 ms while spacing failures.
constexpr int64_t kPauseStepMs = 100;

// SDK answer codes.
constexpr int kInvalidInput = 2;
// Returned by onCancelRequest for every cancel.
constexpr int kCancelIgnored = 3;

// Wrappers ending now: the exchanges stop on a termination signal only while one is.
std::atomic<int> endingWrappers{0};

// Guards instance, which currentInstance creates lazily and destroyInstance clears.
std::mutex instanceMutex;
std::shared_ptr<TelvorIngestHttpHandler> instance;

// Whole seconds on compat::clock's wall clock, so a clock set by tests controls the failure
// spacing.
int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

// Creates the handler under the lock on first use. A call after destroyInstance makes a fresh
// handler with no failures and no credentials.
std::shared_ptr<TelvorIngestHttpHandler> TelvorIngestHttpHandler::currentInstance() {
  std::lock_guard<std::mutex> lock(instanceMutex);
  if (!instance) instance = std::make_shared<TelvorIngestHttpHandler>();
  return instance;
}

// The raw pointer is only valid while some shared_ptr holds the handler; a later destroyInstance
// can free it.
TelvorIngestHttpHandler* TelvorIngestHttpHandler::getInstance() { return currentInstance().get(); }

void TelvorIngestHttpHandler::destroyInstance() {
  std::shared_ptr<TelvorIngestHttpHandler> old;
  {
    std::lock_guard<std::mutex> lock(instanceMutex);
    // The old handler is released when old leaves scope, after the lock is dropped, so its
    // destructor never runs under instanceMutex.
    old.swap(instance);
  }
}

void TelvorIngestHttpHandler::setProxyCredentials(const std::string& user, const std::string& password) {
  // Goes through currentInstance, so credentials set before any request create the handler and
  // apply to every later send on it.
  auto handler = currentInstance();
  std::lock_guard<std::mutex> lock(handler->credentialsMutex_);
  handler->proxyUser_ = user;
  handler->proxyPassword_ = password;
}

TelvorIngestHttpHandler::StopOnTermination::StopOnTermination() { ++endingWrappers; }

TelvorIngestHttpHandler::StopOnTermination::~StopOnTermination() { --endingWrappers; }

// Both are needed: a recorded signal with no StopOnTermination alive does not stop exchanges.
bool TelvorIngestHttpHandler::stopping() {
  return endingWrappers.load() > 0 && app::TerminationRequest::signal() != 0;
}

// Every session is the current handler; nothing is allocated, so onDeleteSession has nothing to
// free.
void* TelvorIngestHttpHandler::onNewSession() { return getInstance(); }

void TelvorIngestHttpHandler::onDeleteSession(void* /*session*/) {}

int TelvorIngestHttpHandler::onSendRequest(void* session, int verb, const char* url, uint32_t /*two*/,
                                           void* context, uint64_t* requestId) {
  TelvorIngestHttpRequest request;
  request.verb = verb;
  request.url = url ? url : "";
  request.session = session;
  request.context = context;
  // The session handle may be a handler already forgotten; work on the current one, kept
  // alive for the whole exchange.
  auto handler = currentInstance();
  int result = handler->processRequest(request, false);
  // A prepared request reports id 1 and result 0. For example, verb 3 fails getRequestType, so the
  // call returns 2 and writes id 0.
  if (requestId) *requestId = result == 0 ? 1 : 0;
  return result;
}

int TelvorIngestHttpHandler::onCancelRequest(void* /*session*/, uint64_t /*requestId*/) {
  // Every request has completed by the time its send callback returned.
  return kCancelIgnored;
}

int TelvorIngestHttpHandler::processRequest(TelvorIngestHttpRequest& request, bool direct) {
  // A direct request must already carry its method, headers and body; the send outcome never
  // changes the 0 returned.
  if (!direct && !prepareRequest(request)) return kInvalidInput;
  sendHttpRequest(request, direct);
  return 0;
}

bool TelvorIngestHttpHandler::prepareRequest(TelvorIngestHttpRequest& request) {
  // Short-circuits in this order: an unsupported verb stops before headers are read, and failing
  // headers stop before the body.
  return getRequestType(request) && getRequestHeaders(request) && getRequestBody(request);
}

bool TelvorIngestHttpHandler::getRequestType(TelvorIngestHttpRequest& request) {
  switch (request.verb) {
    case 0: request.method = "PUT"; return true;
    case 1: request.method = "POST"; return true;
    case 2: request.method = "GET"; return true;
    case 4: request.method = "HEAD"; return true;
    default:
      zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside getRequestType, RequestType not supported: %d",
                    request.verb);
      return false;
  }
}

bool TelvorIngestHttpHandler::getRequestHeaders(TelvorIngestHttpRequest& request) {
  // A table per request: the SDK sends from several threads at once.
  std::vector<telvor_http_HeaderSlot> table(kHeaderSlots);
  uint32_t count = 0;
  telvor_http_onRequestHeaders(request.session, table.data(), kHeaderSlots, &count, request.context);
  // A count of 0 is taken as failure, so an SDK request with no headers cannot be prepared.
  if (count == 0) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside getRequestHeaders, telvor_http_onRequestHeaders failed");
    return false;
  }
  if (count > kHeaderSlots) count = kHeaderSlots;
  for (uint32_t i = 0; i < count; ++i) {
    auto& slot = table[i];
    // Forces a terminator into the fixed-size arrays in case the SDK filled them to the end.
    slot.name[sizeof(slot.name) - 1] = '\0';
    slot.value[sizeof(slot.value) - 1] = '\0';
    // emplace keeps the first value when a name repeats.
    request.headers.emplace(slot.name, slot.value);
  }
  return true;
}

bool TelvorIngestHttpHandler::getRequestBody(TelvorIngestHttpRequest& request) {
  uint64_t length = 0;
  telvor_http_onRequestBodyLength(request.session, &length, request.context);
  // The length only decides whether to read at all. Pieces are read at growing offsets until a
  // read returns 0: a 50000-byte body takes reads of 20480, 20480 and 9040, then a fourth read
  // returning 0.
  if (length != 0) {
    std::vector<char> buffer(kBodyPiece);
    uint64_t offset = 0;
    for (;;) {
      uint64_t read = 0;
      telvor_http_onRequestBody(request.session, offset, buffer.data(), &read, kBodyPiece, request.context);
      if (read == 0 || read > kBodyPiece) break;
      request.body.append(buffer.data(), static_cast<size_t>(read));
      offset += read;
    }
  }
  // A reported length of 0, or a first read of 0, leaves the body empty and fails preparation.
  if (request.body.empty()) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside getRequestBody, telvor_http_onRequestBody failed");
    return false;
  }
  return true;
}

bool TelvorIngestHttpHandler::sendHttpRequest(TelvorIngestHttpRequest& request, bool direct) {
  HTTPConnector connector;
  HTTPConnectorRequest httpRequest;
  httpRequest.url = request.url;
  httpRequest.method = request.method;
  httpRequest.headers = request.headers;
  httpRequest.body = request.body;
  httpRequest.timeoutSeconds = kTimeoutSeconds;
  {
    // The credentials are copied under the lock, which is released before the send.
    std::lock_guard<std::mutex> lock(credentialsMutex_);
    connector.setProxyCredentials(proxyUser_, proxyPassword_);
  }
  // Lets the connector abandon an exchange in progress once stopping() turns true.
  httpRequest.abandon = &TelvorIngestHttpHandler::stopping;
  HTTPHeaderMap headers;
  std::string body;
  // When already stopping, the request fails at once without contacting the service.
  const int result = stopping() ? kHTTPRequestFailed : connector.SendHTTPRequest(httpRequest, headers, body);
  // Neither pause nor count while stopping, so the exit is never delayed by spacing.
  if (!stopping()) spaceAfter(result);
  // A direct request has no SDK session to answer; its result is only logged by spaceAfter.
  if (!direct) passResponseToTelvor(result, headers, body, request);
  return result == 0;
}

void TelvorIngestHttpHandler::spaceAfter(int result) {
  std::lock_guard<std::mutex> lock(spacingMutex_);
  if (result == 0) {
    failureCount_ = 0;
    return;
  }
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside sendHttpRequest, failed with Error %d", result);
  // Worked example: the first failure only sets the count to 1. A second failure 3 s later has a
  // 1000 ms wait against a 3000 ms gap, so there is no pause and the count becomes 2. A third
  // failure in the same second pauses 2000 ms and sets the count to 3. The wait grows to at most
  // kMaxFailureCount seconds.
  if (failureCount_ == 0) {
    failureCount_ = 1;
  } else {
    int64_t elapsed = wallSeconds() - lastFailureTime_;
    // A wall clock that moved backwards counts as no time passed.
    if (elapsed < 0) elapsed = 0;
    auto waitTime = static_cast<unsigned long long>(failureCount_) * 1000ULL;
    auto timeDiff = static_cast<unsigned long long>(elapsed) * 1000ULL;
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "Inside sendHttpRequest, waitTime %llu, timeDiff %llu",
                  waitTime, timeDiff);
    // In steps, so that a termination signal at the exit cuts the pause short.
    for (auto left = static_cast<int64_t>(timeDiff < waitTime ? waitTime - timeDiff : 0); left > 0 && !stopping();
         left -= kPauseStepMs)
      compat::sleepMs(std::min(left, kPauseStepMs));
    if (failureCount_ < kMaxFailureCount) ++failureCount_;
  }
  // Stamped after the pause, so the next gap is measured from the end of this one.
  lastFailureTime_ = wallSeconds();
}

int TelvorIngestHttpHandler::failureCount() const {
  std::lock_guard<std::mutex> lock(spacingMutex_);
  return failureCount_;
}

bool TelvorIngestHttpHandler::hasProxyCredentials() const {
  std::lock_guard<std::mutex> lock(credentialsMutex_);
  return !proxyUser_.empty() || !proxyPassword_.empty();
}

int TelvorIngestHttpHandler::statusForResult(int result) {
  if (result == 0) return 0;
  // Values 400-599 are HTTP statuses and pass through unchanged. Other results are mapped: 2 or 7
  // to 408, 162 to 507, 190 to 407, and anything else to 500.
  if (result >= 400 && result <= 599) return result;
  if (result == 2 || result == 7) return 408;
  if (result == 162) return 507;
  if (result == 190) return 407;
  return 500;
}

uint32_t TelvorIngestHttpHandler::completionCodeForResult(int result) {
  // Example: 404 gives 0, so the SDK judges it by status; 7 gives 1.
  return result == 0 || (result >= 400 && result <= 599) ? 0 : 1;
}

void TelvorIngestHttpHandler::passResponseToTelvor(int result, const HTTPHeaderMap& headers, const std::string& body,
                                                   const TelvorIngestHttpRequest& request) {
  // The map keeps the names in byte order.
  std::vector<telvor_http_HeaderPair> pairs;
  pairs.reserve(headers.size());
  // The pairs point into the map's strings, so they are valid only for the duration of the call
  // below.
  for (const auto& [name, value] : headers) pairs.push_back({name.c_str(), value.c_str()});
  telvor_http_onResponseHeaders(request.session, pairs.data(), static_cast<uint32_t>(pairs.size()), request.context);
  // The whole body goes in one piece at offset 0.
  telvor_http_onResponseBody(request.session, 0, body.data(), body.size(), request.context);
  // The response body is also passed as the status text.
  telvor_http_onResponseStatus(request.session, "HTTP/1.1", statusForResult(result), body.c_str(), request.context);
  uint32_t code = completionCodeForResult(result);
  // On a transport failure the body is passed as the error text; otherwise the text is empty.
  telvor_http_onComplete(request.session, code, code == 0 ? "" : body.c_str(), request.context);
}

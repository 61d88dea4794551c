#include "zyn/platform/http/HttpRequest.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/threads/ClockWait.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kModule[] = "HttpRequest";
constexpr auto kSwitchedOff = HideString("Requests are cancelled; not sending");
constexpr auto kSending = HideString("Sending request");
constexpr auto kRetrying = HideString("Retrying request, attempt %d");
constexpr auto kResult = HideString("Request finished with status %d");
constexpr auto kCancellingAll = HideString("Cancelling all requests");
constexpr auto kCancellingRunning = HideString("Cancelling %zu running requests");

// Longest pause between attempts, in seconds.
constexpr int kLongestPause = 5;

// Process-wide; never destroyed, so requests running during exit find them.
struct RequestGlobals {
  std::mutex listMutex;
  std::vector<HttpRequest*> running;
  std::atomic<bool> cancelSwitch{false};
  // The switch changes only under this lock, so a pausing thread cannot miss the wake-up.
  std::mutex waitMutex;
  std::condition_variable waitCondition;
};

RequestGlobals& Globals() {
  static auto* globals = new RequestGlobals();
  return *globals;
}

}  // namespace

HttpRequest::~HttpRequest() = default;

int32_t HttpRequest::SetProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) return 1;
  requestData_.SetProxyUserName(userName).SetProxyPassword(password);
  return 0;
}

int32_t HttpRequest::Execute(HttpRestResponseData& response, int32_t timeoutSeconds, int32_t retryCount) {
  RequestGlobals& g = Globals();
  {
    // The switch is tested under the list lock: CancelAllRequests sets it before it sweeps the
    // list under that lock, so a request is either listed in time to be cancelled or sees the
    // switch. Tested before the lock only, a request could register just after the sweep.
    std::unique_lock<std::mutex> lock(g.listMutex);
    if (g.cancelSwitch.load()) {
      lock.unlock();
      ZynLog(name_.c_str(), kLogInfo, nullptr, "%s", RevealHiddenString(kSwitchedOff).c_str());
      return kHttpStatusCancelled;
    }
    requestData_.SetTimeout(timeoutSeconds);
    g.running.push_back(this);
  }

  int32_t result = kHttpStatusNotSet;
  int pause = 1;
  int retries = 0;
  for (;;) {
    ZynLog(name_.c_str(), kLogInfo, nullptr, "%s", RevealHiddenString(kSending).c_str());
    result = Send();
    response = requestData_.GetResponse();
    if (result != kHttpStatusNetworkFailure && result != kHttpStatusTimedOut) break;
    if (++retries > retryCount) break;
    ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kRetrying).c_str(), retries);
    pause *= 2;
    std::unique_lock<std::mutex> lock(g.waitMutex);
    if (WaitWithClock(g.waitCondition, lock, std::chrono::seconds(std::min(pause, kLongestPause)),
                      [&g] { return g.cancelSwitch.load(); })) {
      break;
    }
  }

  {
    std::lock_guard<std::mutex> lock(g.listMutex);
    g.running.erase(std::remove(g.running.begin(), g.running.end(), this), g.running.end());
  }
  ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kResult).c_str(), result);
  return result;
}

void HttpRequest::CancelAllRequests() {
  RequestGlobals& g = Globals();
  ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kCancellingAll).c_str());
  // The list lock is held from the switch to the end of the sweep, so a pausing request woken by
  // the switch cannot leave the list before it has been cancelled.
  std::lock_guard<std::mutex> lock(g.listMutex);
  {
    std::lock_guard<std::mutex> waitLock(g.waitMutex);
    g.cancelSwitch.store(true);
  }
  g.waitCondition.notify_all();
  if (g.running.empty()) return;
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kCancellingRunning).c_str(), g.running.size());
  for (HttpRequest* request : g.running) request->Cancel();
  g.running.clear();
}

void HttpRequest::ClearCancelFlag() {
  RequestGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.waitMutex);
  g.cancelSwitch.store(false);
}

}  // namespace orvix::zyn::internal

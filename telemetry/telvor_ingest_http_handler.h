// The installer's network layer for the telemetry SDK: the four host callbacks, each request
// carried out synchronously with the installer's HTTP client and answered before the send
// callback returns, with growing pauses after consecutive failures.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/net/http_connector.h"

// One request, either handed over by the SDK or made directly by the installer.
struct TelvorIngestHttpRequest {
  int verb = 0;  // the SDK's verb: 0 PUT, 1 POST, 2 GET, 4 HEAD
  std::string url;
  void* session = nullptr;
  void* context = nullptr;
  std::string method;  // empty until prepared
  std::map<std::string, std::string> headers;
  std::string body;
};

class TelvorIngestHttpHandler {
 public:
  // Consecutive failures beyond this add no further pause.
  static constexpr int kMaxFailureCount = 10;

  // The process-wide handler, made on first use; racing first calls get the same one.
  static TelvorIngestHttpHandler* getInstance();
  // Forgets the handler; a request still running keeps its own reference until it ends.
  static void destroyInstance();
  static void setProxyCredentials(const std::string& user, const std::string& password);
  // While one lives (a wrapper is ending: its flush and the SDK's exit), a termination signal
  // ends the handler's exchanges: one in progress is abandoned and later ones fail at once, with
  // no pause, so the SDK keeps their events stored for the next run instead of making the exit
  // wait for a slow service. Once none lives, exchanges go on whatever signal was recorded: a
  // wrapper that starts later in the process still sends.
  class StopOnTermination {
   public:
    StopOnTermination();
    ~StopOnTermination();
    StopOnTermination(const StopOnTermination&) = delete;
    StopOnTermination& operator=(const StopOnTermination&) = delete;
  };
  // True when the exchanges are to end now.
  static bool stopping();

  // The SDK's host callbacks.
  static void* onNewSession();
  static void onDeleteSession(void* session);
  static int onSendRequest(void* session, int verb, const char* url, uint32_t two, void* context,
                           uint64_t* requestId);
  static int onCancelRequest(void* session, uint64_t requestId);

  // 2 when an SDK request cannot be prepared; otherwise 0 once the exchange has ended,
  // whatever its outcome. A direct request is sent as it is and its outcome only logged.
  int processRequest(TelvorIngestHttpRequest& request, bool direct);
  bool prepareRequest(TelvorIngestHttpRequest& request);
  bool getRequestType(TelvorIngestHttpRequest& request);
  bool getRequestHeaders(TelvorIngestHttpRequest& request);
  bool getRequestBody(TelvorIngestHttpRequest& request);
  // True when a response outside 400-599 arrived.
  bool sendHttpRequest(TelvorIngestHttpRequest& request, bool direct);
  static void passResponseToTelvor(int result, const HTTPHeaderMap& headers, const std::string& body,
                                   const TelvorIngestHttpRequest& request);

  // The failure spacing after one exchange with this result: resets after a success,
  // otherwise pauses (on the injectable clock) and counts the failure.
  void spaceAfter(int result);
  int failureCount() const;
  bool hasProxyCredentials() const;

  // The status the SDK is told for an exchange result.
  static int statusForResult(int result);
  // The completion code: 0 whenever a response arrived (its status tells the SDK the rest),
  // 1 for transport failures, which the SDK retries.
  static uint32_t completionCodeForResult(int result);

 private:
  static std::shared_ptr<TelvorIngestHttpHandler> currentInstance();

  // Held through the failure pause, so concurrent failures are spaced one after another.
  mutable std::mutex spacingMutex_;
  int failureCount_ = 0;
  int64_t lastFailureTime_ = 0;
  // Never held across an exchange or a pause: setting credentials does not wait for a send.
  mutable std::mutex credentialsMutex_;
  std::string proxyUser_;
  std::string proxyPassword_;
};

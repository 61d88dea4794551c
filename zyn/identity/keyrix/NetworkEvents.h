// Network telemetry as the identity-service client reports it. The SDK's telemetry service sits
// above this library and installs its sink when it starts; until then events go nowhere. Tests
// install a recording sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvix::zyn {

// One network event as the sink receives it. A success (failed false) is only counted.
struct NetworkEvent {
  int32_t subCategory = 0;
  std::string clientId;
  std::string scope;
  int32_t sdkStatus = 0;
  int32_t httpStatus = 0;
  std::string errorText;
  int64_t requestStatus = 0;
  std::string url;
  std::string debugId;
  bool failed = false;
};

using NetworkEventSink = std::function<void(const NetworkEvent&)>;

// Replaces the sink (empty: events go nowhere). Returns the previous one.
NetworkEventSink SetNetworkEventSink(NetworkEventSink sink);

// With failed false counts one success of the network category; with failed true queues one event.
void ReportKeyrixResponseEvent(int32_t subCategory, const std::string& clientId, const std::string& scope,
                               int32_t sdkStatus, int32_t httpStatus, const std::string& errorText,
                               int64_t requestStatus, const std::string& url, const std::string& debugId, bool failed);
// Queues one network event.
void ReportNetworkEvent(int32_t subCategory, const std::string& clientId, const std::string& scope, int32_t sdkStatus,
                        int32_t httpStatus, const std::string& errorText, int64_t requestStatus,
                        const std::string& url, const std::string& debugId);
// Queues one network event of the feature-flag fetch: the SDK configuration's client id and scope
// (empty without one) join the given values; the request id goes as the debug id and a failed
// mark of -1 marks the event failed.
void ReportFeatureFlagNetworkEvent(int32_t subCategory, int32_t resultCode, int32_t httpStatus,
                                   const std::string& detail, int64_t transportStatus, const std::string& path,
                                   const std::string& requestId, int32_t failedMark);
// Successes counted so far.
uint64_t GetNetworkSuccessCount();

// Receives the sub-category of every success ReportKeyrixResponseEvent counts; the telemetry
// service installs it (empty: successes are only counted here). Returns the previous one.
using NetworkSuccessCounter = std::function<void(int32_t subCategory)>;
NetworkSuccessCounter SetNetworkSuccessCounter(NetworkSuccessCounter counter);

// The telemetry name of an API sub-category number; empty for an unknown one.
std::string GetIngestApiName(int32_t subCategory);

}  // namespace orvix::zyn

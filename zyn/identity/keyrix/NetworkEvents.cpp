/*
 * Routes the identity client's network telemetry to callbacks installed at run time. One holder
 * keeps the event sink and the success counter under a single mutex. Every report copies the
 * callback it needs under that lock and calls it after releasing it, so a callback may replace
 * either one without deadlock. Keyrix responses marked successful are only counted, in an atomic
 * total and through the counter callback, while all other reports become a NetworkEvent passed to
 * the sink.
 */
#include "zyn/identity/keyrix/NetworkEvents.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/factory/ZynLibFactory.h"

namespace orvix::zyn {
namespace {

struct SinkHolder {
  std::mutex mutex;
  NetworkEventSink sink;
  NetworkSuccessCounter counter;
};

SinkHolder& Holder() {
  // Allocated once and never deleted, so reports made while static objects are being destroyed
  // still find a live mutex.
  static auto* holder = new SinkHolder();
  return *holder;
}

std::atomic<uint64_t> successCount{0};

void Queue(const NetworkEvent& event) {
  NetworkEventSink sink;
  {
    std::lock_guard<std::mutex> lock(Holder().mutex);
    sink = Holder().sink;
  }
  if (!sink) return;
  // Exceptions from the sink are swallowed, so a failing sink never reaches the reporting code.
  try {
    sink(event);
  } catch (...) {
    // Telemetry never fails towards the caller.
  }
}

}  // namespace

NetworkEventSink SetNetworkEventSink(NetworkEventSink sink) {
  std::lock_guard<std::mutex> lock(Holder().mutex);
  std::swap(Holder().sink, sink);
  return sink;
}

NetworkSuccessCounter SetNetworkSuccessCounter(NetworkSuccessCounter counter) {
  std::lock_guard<std::mutex> lock(Holder().mutex);
  std::swap(Holder().counter, counter);
  return counter;
}

void ReportKeyrixResponseEvent(int32_t subCategory, const std::string& clientId, const std::string& scope,
                               int32_t sdkStatus, int32_t httpStatus, const std::string& errorText,
                               int64_t requestStatus, const std::string& url, const std::string& debugId,
                               bool failed) {
  if (!failed) {
    // The atomic total counts successes even when no counter callback is installed.
    ++successCount;
    NetworkSuccessCounter counter;
    {
      std::lock_guard<std::mutex> lock(Holder().mutex);
      counter = Holder().counter;
    }
    if (counter) counter(subCategory);
    return;
  }
  Queue({subCategory, clientId, scope, sdkStatus, httpStatus, errorText, requestStatus, url, debugId, true});
}

void ReportNetworkEvent(int32_t subCategory, const std::string& clientId, const std::string& scope, int32_t sdkStatus,
                        int32_t httpStatus, const std::string& errorText, int64_t requestStatus,
                        const std::string& url, const std::string& debugId) {
  // Events from here carry failed false yet still go to the sink, unlike successes reported
  // through ReportKeyrixResponseEvent.
  Queue({subCategory, clientId, scope, sdkStatus, httpStatus, errorText, requestStatus, url, debugId, false});
}

void ReportFeatureFlagNetworkEvent(int32_t subCategory, int32_t resultCode, int32_t httpStatus,
                                   const std::string& detail, int64_t transportStatus, const std::string& path,
                                   const std::string& requestId, int32_t failedMark) {
  std::string clientId;
  std::string scope;
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig(); config != nullptr) {
    clientId = config->GetClientId();
    scope = config->GetScope();
  }
  // Only a failed mark of exactly -1 sets failed; 0, 1 or any other value queues the event as not
  // failed.
  Queue({subCategory, clientId, scope, resultCode, httpStatus, detail, transportStatus, path, requestId,
         failedMark == -1});
}

uint64_t GetNetworkSuccessCount() { return successCount.load(); }

// A fixed table looked up by sub-category: 107 yields "NewDeviceToken", while an unlisted number
// such as 116 yields an empty string.
std::string GetIngestApiName(int32_t subCategory) {
  static const std::map<int32_t, std::string> kNames = {
      {100, "GetKeyrixAccessToken"},
      {101, "GetKeyrixProfile"},
      {102, "GetKeyrixContinueToken"},
      {103, "RevokeDeviceToken"},
      {104, "GetProfile"},
      {105, "Initial"},
      {106, "Subsequent"},
      {107, "NewDeviceToken"},
      {108, "GetKEYRIXDeviceTokenFromAuthCode"},
      {109, "ProcessAuthorizationResult"},
      {110, "PBAFieldNonEmpty"},
      {111, "PBADTFormatChanged"},
      {112, "KEYRIXClientIDMismatch"},
      {113, "GetKEYRIXAuthExternalInternalUrl"},
      {114, "GetKEYRIXDeviceTokenFromAuthCodeForSysBrowserAuth"},
      {115, "GetKEYRIXJumpExternalInternalUrl"},
      {504, "EncDataMismatch"},
      {505, "DecDataMismatch"},
      {800, "FetchFeatureFlags"},
      {801, "SaveFeatureFlags"},
      {802, "GetFeatureFlags"},
  };
  auto found = kNames.find(subCategory);
  return found == kNames.end() ? std::string() : found->second;
}

}  // namespace orvix::zyn

// The two answers the workflow needs about the network: what the sign-in SDK's workflows
// reported (a proxy that wants credentials, an offline machine), and whether the package CDN
// answers its health check, which is also reported as an analytics event.
#include <map>

#include "app/collaborators/ingest.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "foundation/strings/string_utils.h"
#include "signin-client/signin_user_profile.h"
#include "signin-client/zyn_wrapper.h"

namespace signin_client {
namespace {

constexpr const char* kModule = kUserProfileModule;
constexpr int kHealthCheckTimeoutSeconds = 10;

}  // namespace

int32_t SignInUserProfile::getNetworkState() {
  const int32_t state = wrapper_->getNetworkState();
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside getNetworkState, NetworkState %d ", state);
  return state;
}

int32_t SignInUserProfile::getCDNNetworkState(bool check) {
  if (check) {
    ApplicationContext* ctx = ApplicationContext::peekInstance();
    const std::string base = ctx ? ctx->configXml.getServiceBaseUrl(true) : std::string();
    std::string errorCode;
    std::string errorText;
    cdnState_ = serverCallForNetworkCheck(base + kHealthCheckPath, "HEAD", errorCode, errorText);
    sendNetworkCheckEvent(errorCode, errorText);
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside getCDNNetworkState, NetworkState %d ", cdnState_);
  return cdnState_;
}

int32_t SignInUserProfile::serverCallForNetworkCheck(const std::string& url, const std::string& method,
                                                     std::string& errorCode, std::string& errorText) {
  HTTPConnectorRequest request;
  request.url = url;
  request.method = method;
  request.headers["User-Agent"] = StringUtils::buildClientIdString("LumoraInstaller");
  request.timeoutSeconds = kHealthCheckTimeoutSeconds;
  HTTPHeaderMap headers;
  std::string body;
  const HTTPConnectorResponse result = send(request, headers, body);
  if (result == kHTTPOk) return kNetworkNormal;
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "serverCallForNetworkCheck request type Failed with errorCode %d",
         result);
  errorCode = std::to_string(result);
  errorText = body;
  // A proxy that wants credentials (none held, or the held ones refused) is no offline
  // machine: the user is asked for the proxy's name and password instead.
  if (result == kHTTPProxyAuthRequired || result == kHTTPProxyAuthFailed) return kNetworkProxyAuthRequired;
  return kNetworkOffline;
}

void SignInUserProfile::sendNetworkCheckEvent(const std::string& errorCode, const std::string& errorText) {
  std::map<std::string, std::string> extra{
      {"event.workflow", "Debug"},
      {"lui.event_code", "LUI_NETWORK_CHECK"},
      {"lui.event_type", cdnState_ == kNetworkNormal ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR"},
  };
  if (!errorCode.empty()) extra["event.error_code"] = errorCode;
  if (!errorText.empty()) extra["event.error_desc"] = errorText;
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent(std::string(), "Network Error", "debug", "log", "error", extra);
}

}  // namespace signin_client

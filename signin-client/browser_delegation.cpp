// The sign-in in the user's own browser: the delegation service hands out the pair of sign-in
// URLs, is polled until the browser sign-in is complete, and the authorisation code it returns
// is exchanged for a device token at the identity service.
#include <chrono>

#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "foundation/json/json_reader.h"
#include "foundation/strings/string_utils.h"
#include "signin-client/external_browser.h"
#include "signin-client/signin_user_profile.h"

namespace signin_client {
namespace {

using zuvu::json::findMember;
using zuvu::json::memberString;

constexpr const char* kModule = kUserProfileModule;
constexpr int kDelegationTimeoutSeconds = 60;
constexpr int kTokenTimeoutSeconds = 20;
// The query parameter that names the delegated request, in the waiting page's URL and the poll.
constexpr const char* kDelegatedRequestIdParameter = "delegated_request_id";

// Seconds since the epoch on the wall clock.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

bool SignInUserProfile::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  std::string redirectUri = app::ServiceHosts::instance().interceptBaseUrl() + "/";
  StringUtils::urlEncode(redirectUri);
  HTTPConnectorRequest request;
  request.method = "GET";
  request.url = delegationHost_ + kDelegationUrlsPath + "?client_id=" + webClientId_ + "&redirect_uri=" +
                redirectUri + "&scope=" + webScopeList_ + "&locale=" + ApplicationContext::getLocale();
  request.timeoutSeconds = kDelegationTimeoutSeconds;
  HTTPHeaderMap headers;
  std::string body;
  const HTTPConnectorResponse result = send(request, headers, body);
  // Kept whatever the outcome: it names the exchange in the service's records.
  const auto debugId = headers.find("X-DEBUG-ID");
  webSSODebugId = debugId == headers.end() ? std::string() : debugId->second;
  if (result != kHTTPOk) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to get webSSO urls");
    return false;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Got webSSO url response successfully");
  rapidjson::Document document;
  if (!zuvu::json::parseDocument(body, document)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Unable to parse webSSO url response");
    return false;
  }
  internalUrl = memberString(document, "internal_url");
  externalUrl = memberString(document, "external_url");
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "internal_url is %s and external_url is %s",
         compat::addressForLog(internalUrl).c_str(), compat::addressForLog(externalUrl).c_str());
  if (internalUrl.empty() || externalUrl.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "webSSO urls empty");
    return false;
  }
  // Only the browser's page carries the context; the installer's own page does not need it.
  externalUrl += contextIdParameter();
  // An address the browser would refuse is an answer the sign-in cannot use: failed here, the
  // user gets the connection alert with its retry instead of a browser that never opens.
  if (!app::ServiceHosts::instance().passesBrowserRule(externalUrl, kModule)) return false;
  return true;
}

void SignInUserProfile::setWebSSOStartTime() { webSSOStartTime_ = nowSeconds(); }

std::string SignInUserProfile::getWebSSOElapsedSeconds() { return std::to_string(nowSeconds() - webSSOStartTime_); }

void SignInUserProfile::setDelegatedRequestId(const std::string& requestId) {
  delegatedRequestId_ = requestId;
  delegatedRequestStartTime_ = nowSeconds();
  ssoPollingErrorCount_ = 0;
}

int32_t SignInUserProfile::pollBrowserDelegationStatus(std::string& code) {
  if (delegatedRequestId_.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Delegated request ID is empty");
    return kPollFailed;
  }
  const int64_t now = nowSeconds();
  if (now - delegatedRequestStartTime_ > kDelegationWindowSeconds) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Browser polling Timeout");
    return kPollTimedOut;
  }
  if (now < nextPollTime_) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Waiting till next polling retry time");
    return kPollNotYet;
  }
  nextPollTime_ = now + kDefaultPollIntervalSeconds;

  HTTPConnectorRequest request;
  request.method = "GET";
  request.url = delegationHost_ + kDelegationRequestsPath + "?" + kDelegatedRequestIdParameter + "=" + delegatedRequestId_ +
                "&client_id=" + webClientId_;
  request.timeoutSeconds = kDelegationTimeoutSeconds;
  HTTPHeaderMap headers;
  std::string body;
  const HTTPConnectorResponse result = send(request, headers, body);
  if (result != kHTTPOk) {
    ++ssoPollingErrorCount_;
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Failed to get successful response from KEYRIX reponseCode=%d ssoPollingErrorCount: %d", result,
           ssoPollingErrorCount_);
    return failedPoll(now);
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Browser polling url response successfully reponseCode=%d", result);
  rapidjson::Document document;
  if (!zuvu::json::parseDocument(body, document)) {
    ++ssoPollingErrorCount_;
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Unable to parse Browser polling url response. ssoPollingErrorCount: %d", ssoPollingErrorCount_);
    return failedPoll(now);
  }
  ssoPollingErrorCount_ = 0;
  const rapidjson::Value* retry = findMember(document, "retry_interval");
  const int64_t interval = retry && retry->IsInt64() ? retry->GetInt64() : 0;
  nextPollTime_ = nowSeconds() + (interval < 1 ? kDefaultPollIntervalSeconds : interval);
  code = memberString(document, "authorization_code");
  const std::string status = memberString(document, "status");
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Recieved status: %s from polling", status.c_str());
  return StringUtils::toUpper(status) == "COMPLETE" ? kPollComplete : kPollPending;
}

int32_t SignInUserProfile::failedPoll(int64_t now) {
  if (ssoPollingErrorCount_ > kMaxPollingErrors) return kPollFailed;
  nextPollTime_ = now + kFailedPollRetrySeconds;
  return kPollNotYet;
}

bool SignInUserProfile::getDeviceTokenFromAuthCode(const std::string& code) {
  HTTPConnectorRequest request;
  request.method = "POST";
  request.url = identityHost_ + kTokenPath;
  request.timeoutSeconds = kTokenTimeoutSeconds;
  // The body carries the code and the web client's secret; the HTTP client never logs bodies.
  request.body = "grant_type=bearer_authorization_code_device&device_id=" + getDeviceID() + "&code=" + code +
                 "&client_id=" + webClientId_ + "&client_secret=" + webClientSecret_;
  request.headers["X-KEYRIX-ClientId"] = webClientId_;
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  HTTPHeaderMap headers;
  std::string body;
  const HTTPConnectorResponse result = send(request, headers, body);
  if (result != kHTTPOk) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "Failed to get device token from authentication code with error code %d", result);
    return false;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Got device token response successfully");
  rapidjson::Document document;
  if (!zuvu::json::parseDocument(body, document)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Failed to parse response to get device token");
    return false;
  }
  deviceToken = memberString(document, "device_token");
  return true;
}

std::string SignInUserProfile::getWebSSOBrowser() const { return ::getWebSSOBrowser().browserKey; }

bool SignInUserProfile::openInWebSSOBrowser(const std::string& url) {
  return ::openUrlInExternalBrowser(::getWebSSOBrowser(), url);
}

}  // namespace signin_client

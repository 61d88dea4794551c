// The profile fetch, the device-token revocation, continue tokens and the identity service's
// authorize and logout URLs.
#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/KeyrixRequestSupport.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

constexpr char kComponent[] = "KeyrixConnector";
// The lifetime a fetched profile gets when the answer has no usable max-age. ProfileExpiry turns
// it into now + 300 000 ms.
constexpr uint64_t kDefaultProfileLifetimeSeconds = 300;

std::string Trim(const std::string& text) {
  // Strips only space characters, not tabs, from both ends. An empty text, or one made only of
  // spaces, yields an empty string.
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The lifetime in seconds that a "Cache-Control" value's last usable max-age item gives; false
// when it gives none. An item whose value is no number or overflows is passed over.
bool ReadMaxAge(const std::string& value, uint64_t& seconds) {
  bool found = false;
  size_t start = 0;
  // Walks the comma-separated items. The `<=` lets the text after the last comma be read. An empty
  // item, as after a trailing comma, fails the max-age test and is skipped.
  while (start <= value.size()) {
    size_t end = value.find(',', start);
    if (end == std::string::npos) end = value.size();
    const std::string item = Trim(value.substr(start, end - start));
    start = end + 1;
    if (item.find("max-age") == std::string::npos) continue;
    const size_t equals = item.find('=');
    // Without '=' the whole item is scanned; it then begins with a letter, so the digit test below
    // rejects it.
    const std::string rest = equals == std::string::npos ? item : item.substr(equals + 1);
    size_t digits = rest.find_first_not_of(" \t");
    if (digits == std::string::npos || !std::isdigit(static_cast<unsigned char>(rest[digits]))) continue;
    errno = 0;
    char* stop = nullptr;
    // strtoull stops at the first non-digit, so "max-age=60abc" reads 60.
    const unsigned long long number = std::strtoull(rest.c_str() + digits, &stop, 10);
    // Values above UINT64_MAX / 1000 are passed over so that seconds * 1000 in ProfileExpiry
    // cannot wrap. A later usable item overrides an earlier one: "max-age=60, max-age=90" gives
    // 90.
    if (errno == ERANGE || number > UINT64_MAX / 1000) continue;
    seconds = number;
    found = true;
  }
  return found;
}

// The absolute expiry, in the milliseconds of GetCurrentTimeMs, at which a freshly fetched profile
// stops being served from the cache.
uint64_t ProfileExpiry(const NameValueList& headers) {
  uint64_t seconds = kDefaultProfileLifetimeSeconds;
  for (const auto& [name, value] : headers) {
    // Only the first header named exactly "Cache-Control" is read, because the break skips any
    // later one. Another spelling of the name leaves the 300-second default.
    if (name != "Cache-Control") continue;
    // ReadMaxAge writes seconds only when it finds a usable item. So "no-store" or "max-age=abc"
    // keeps 300, while "private, max-age=60" gives now + 60 000 ms.
    if (value.find("max-age") != std::string::npos) ReadMaxAge(value, seconds);
    break;
  }
  return GetCurrentTimeMs(0) + seconds * 1000;
}

}  // namespace

// Returns the cached profile while its entry is unexpired and force is false. Otherwise it sends a
// throttled POST of the bearer token and, on success, caches the body with an expiry taken from
// Cache-Control.
int32_t KeyrixConnector::FetchProfile(const std::string& token, std::string& profile, bool force) {
  std::string held;
  uint64_t heldExpiry = 0;
  const bool found = FindCachedProfile(token, held, heldExpiry);
  // found stays true even for an expired entry, because held is still the fallback if the fetch
  // below fails.
  if (found && heldExpiry > GetCurrentTimeMs(0) && !force) {
    profile = held;
    return kKeyrixSuccess;
  }
  const std::string path = internal::EndpointConfig()->GetProfilePath();
  // The token alone forms the throttle key. On refusal, profile receives the Retry-After JSON and
  // the throttled status is returned without any request being sent.
  const int32_t gate = ApplyThrottleGate({token}, kThrottleProfile, 101, path, profile);
  if (gate != kKeyrixSuccess) return gate;

  KeyrixRequest request;
  request.url = clientInfo_->GetIdentityServiceHost() + path;
  request.reportedUrl = path;
  request.headers = {KeyrixTypeHeader(), KeyrixAgentHeader()};
  request.body = internal::BuildFormBody({{"bearer_token", token}});
  request.retries = 2;
  request.subCategory = 101;
  request.logName = "FetchProfile";
  request.profile = true;
  internal::HttpRestResponseData response;
  int32_t status = ExecuteStandardRequest(request, profile, response);
  if (status == kKeyrixSuccess) {
    ZynLog(kComponent, kLogInfo, nullptr, "Profile fetched");
    internal::TriggerHelperStatusUpdate();
    // Only a 200 answer with a body is kept: anything else would be served as a fresh profile.
    PutCachedProfile(token, response.body, ProfileExpiry(response.headers));
    return status;
  }
  // A refused token drops its cached profile, so no later failure can fall back to it.
  if (status == kKeyrixUnauthorised) {
    EraseCachedProfile(token);
    return status;
  }
  // Request status 12 with HTTP 400, and a retry-later status, both return at once without the
  // held-profile fallback below.
  const bool serviceError = response.requestStatus == 12 && response.httpStatusCode == 400;
  if (serviceError || status == kKeyrixRetryLater) return status;
  // For any other failure a held profile, expired or not, is handed out as success, and the
  // failure is only logged.
  if (found) {
    ZynLog(kComponent, kLogError, nullptr, "Profile fetch failed (%d); the held profile is used", status);
    profile = held;
    return kKeyrixSuccess;
  }
  return status;
}

// Revokes the device token. Only an HTTP 200 answer clears the process caches.
int32_t KeyrixConnector::RevokeDeviceToken(const std::string& deviceToken, int32_t& revocationKind) {
  const std::string& clientId = clientInfo_->GetClientId();
  // Without a client id no request is built at all.
  if (clientId.empty()) return kKeyrixInvalidInput;
  const auto endpoints = internal::EndpointConfig();
  const std::string reportedPath = endpoints->GetInvalidateTokenPathV1();
  // revocationKind 1 selects the V2 path for the request. The report below always names the V1
  // path.
  const std::string path = revocationKind == 1 ? endpoints->GetInvalidateTokenPathV2() : reportedPath;
  const std::string body = internal::BuildFormBody(
      {{"token_type", "device_token"}, {"token", deviceToken}, {"client_id", clientId}, {"cascading", "all"}});
  std::unique_ptr<internal::HttpRequest> http = internal::HttpRestConnectorForPost(
      clientInfo_->GetIdentityServiceHost() + path, {KeyrixClientIdHeader(clientId), KeyrixTypeHeader(), KeyrixAgentHeader()},
      {}, body);
  if (!http) {
    ZynLog(kComponent, kLogFatal, nullptr, "RevokeDeviceToken: no request could be made");
    return kKeyrixInternalFailure;
  }
  internal::HttpRestResponseData response;
  // Sent once, with zero retries.
  const int32_t requestStatus = internal::SendWithProxyCredentials(*http, response, 0);
  const uint16_t httpStatus = static_cast<uint16_t>(response.httpStatusCode);
  int32_t status = kKeyrixSuccess;
  // A transport-level failure is mapped and logged but, unlike an HTTP answer, not reported.
  if (requestStatus != 0) {
    status = MapHttpRequestStatusToZynStatus(requestStatus);
    ZynLog(kComponent, kLogError, nullptr, "Revocation failed: request status %d", requestStatus);
  } else {
    // Only 200 is success. 401 and 407 keep their own statuses, and any other code, such as 500,
    // becomes kKeyrixFailedExchange.
    status = httpStatus == 200   ? kKeyrixSuccess
             : httpStatus == 401 ? kKeyrixUnauthorised
             : httpStatus == 407 ? kKeyrixProxyAuthRequired
                                 : kKeyrixFailedExchange;
    if (status != kKeyrixSuccess) ZynLog(kComponent, kLogError, nullptr, "Revocation refused: HTTP %u", httpStatus);
    const std::string errorText = ParseErrorText(response.body);
    const std::string debugId = GetHeaderValue(response.headers, "X-DEBUG-ID");
    ReportKeyrixResponse(103, status, httpStatus, errorText, requestStatus, reportedPath, debugId);
    LogHttpResponse("RevokeDeviceToken", requestStatus, httpStatus, errorText, debugId);
  }
  // ClearCaches empties the access tokens, profiles, pending jumps, throttle states and reported
  // throttles of the whole process, not only those of this token.
  if (status == kKeyrixSuccess) ClearCaches();
  return status;
}

int32_t KeyrixConnector::FetchContinueToken(const std::string& accessToken, const std::string& targetClientId,
                                            const std::string& targetScope, const std::string& targetRedirectUri,
                                            const std::string& targetResponseType, std::string& answer) {
  const std::string path = internal::EndpointConfig()->GetJumpTokenPath();
  // The throttle key takes the five inputs in this order, so the same access token aimed at
  // another target client is counted separately.
  const int32_t gate = ApplyThrottleGate({accessToken, targetClientId, targetRedirectUri, targetScope,
                                          targetResponseType},
                                         kThrottleContinueToken, 102, path, answer);
  if (gate != kKeyrixSuccess) return gate;
  std::string body = internal::BuildFormBody({{"bearer_token", accessToken},
                                              {"target_client_id", targetClientId},
                                              {"client_id", clientInfo_->GetClientId()}});
  // Each optional field is appended only when non-empty, through BuildFormBody so its value is
  // form-encoded. An empty scope leaves no target_scope field at all.
  const std::pair<const char*, const std::string*> optional[] = {{"target_redirect_uri", &targetRedirectUri},
                                                                 {"target_scope", &targetScope},
                                                                 {"target_response_type", &targetResponseType}};
  for (const auto& [name, value] : optional) {
    if (!value->empty()) {
      body.push_back('&');
      body += internal::BuildFormBody({{name, *value}});
    }
  }
  // locale is always appended, even when the workflow locale is empty.
  body.push_back('&');
  body += internal::BuildFormBody({{"locale", GetWorkflowLocale()}});

  KeyrixRequest request;
  request.url = clientInfo_->GetIdentityServiceHost() + path;
  request.reportedUrl = path;
  // The client-id header names the target client, while the body also carries this client's own
  // id.
  request.headers = {KeyrixTypeHeader(), KeyrixClientIdHeader(targetClientId), KeyrixAgentHeader()};
  request.body = body;
  request.subCategory = 102;
  request.logName = "FetchContinueToken";
  internal::HttpRestResponseData response;
  return ExecuteStandardRequest(request, answer, response);
}

int32_t KeyrixConnector::ParseJumpResponse(const std::string& answer, std::string& jump) {
  // An empty answer is refused before any parsing.
  if (answer.empty()) return kKeyrixInvalidInput;
  try {
    Json::Value parsed;
    if (!ParseJsonText(answer, parsed)) {
      ZynLog(kComponent, kLogError, nullptr, "The continue-token answer is not JSON");
      return kKeyrixParseFailure;
    }
    const Json::Value& root = parsed;
    // A missing jump member yields an empty string with success. A jump that is an array or object
    // makes asString throw, which ends as kKeyrixParseFailure.
    jump = root["jump"].asString();
    return kKeyrixSuccess;
  } catch (const std::exception&) {
    ZynLog(kComponent, kLogError, nullptr, "The continue-token answer has no readable jump");
    return kKeyrixParseFailure;
  }
}

std::string KeyrixConnector::BuildAuthorizeUrl(const std::string& deviceId) {
  std::string hashed;
  // An empty device id is not hashed, so hashed_device_id is sent with an empty value.
  if (!deviceId.empty()) Sha256Base64(deviceId, hashed);
  // The client id and scope are concatenated as they stand, not passed through the form encoder as
  // they are in BuildLogoutUrl.
  return clientInfo_->GetIdentityServiceHost() + internal::EndpointConfig()->GetAuthorizePath() +
         "?client_id=" + clientInfo_->GetClientId() + "&response_type=device&hashed_device_id=" + hashed +
         "&prompt=none&scope=" + clientInfo_->GetScope();
}

std::string KeyrixConnector::BuildLogoutUrl() {
  SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  // Uses the app configuration's origin when the factory holds one, else the stored setting.
  const std::string origin = config ? config->GetInterceptOrigin() : internal::GetInterceptOriginSetting();
  // client_id and redirect_uri are form-encoded together, and prompt=none is appended after them.
  return clientInfo_->GetIdentityServiceHost() + internal::EndpointConfig()->GetLogoutPath() + "?" +
         internal::BuildFormBody({{"client_id", clientInfo_->GetClientId()}, {"redirect_uri", origin}}) +
         "&prompt=none";
}

}  // namespace orvix::zyn

// The token grants and the access token of the signed-in user's device token.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/KeyrixRequestSupport.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/config/TokenClaims.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/helper/ZynuHelper.h"

namespace orvix::zyn {
namespace internal {

// Joins the fields in list order: each name goes in as given, only its value passes through
// UrlFormEncode, and '&' separates pairs with none before the first. Two fields "a" and "b" give
// "a=" + encoded first value + "&b=" + encoded second value, and an empty list gives an empty
// string.
std::string BuildFormBody(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    std::string encoded;
    UrlFormEncode(value.c_str(), encoded);
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    body += encoded;
  }
  return body;
}

// Builds a fresh endpoint configuration from the factory on each call; every caller here reads
// only the token path from it and drops it right after.
std::unique_ptr<IOrvixEndpointConfig> EndpointConfig() { return ZynLibFactory::GetInstance()->CreateEndpointConfig(); }

namespace {

// Function-local statics are built on first use, so the mutex exists before any caller locks it,
// whichever code calls first.
std::mutex& UpdaterMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& Updater() {
  static std::function<void()> updater;
  return updater;
}

}  // namespace

// Installs the callback that TriggerHelperStatusUpdate prefers over the ZynuHelper and returns the
// one it replaced, so the caller can put it back; an empty function brings the helper path back.
std::function<void()> SetHelperStatusUpdater(std::function<void()> updater) {
  std::lock_guard<std::mutex> lock(UpdaterMutex());
  std::swap(Updater(), updater);
  return updater;
}

// The updater is copied under the lock and called after the lock is released, so a callback that
// calls SetHelperStatusUpdater does not deadlock on the non-recursive mutex, and a concurrent
// replacement cannot destroy the function while it runs.
void TriggerHelperStatusUpdate() {
  std::function<void()> updater;
  {
    std::lock_guard<std::mutex> lock(UpdaterMutex());
    updater = Updater();
  }
  if (updater) {
    updater();
    return;
  }
  // Without an installed updater the factory's ZynuHelper is asked to refresh its status; when the
  // factory has no helper, nothing happens.
  std::shared_ptr<ZynuHelper> helper = ZynLibFactory::GetInstance()->GetZynuHelper();
  if (helper) helper->TriggerUpdateKeyrixStatus();
}

}  // namespace internal

namespace {

constexpr char kComponent[] = "KeyrixConnector";

// Statuses after which the service's answer text is read.
bool IsProcessed(int32_t status) { return status == 0 || status == 3 || (status >= 19 && status <= 41); }

std::string Sha512OrEmpty(const std::string& text) {
  std::string hex;
  Sha512Hex(text, hex);
  return hex;
}

}  // namespace

// Assembles the common shape of every token grant: the full URL is the identity service host plus
// the token path, while reportedUrl holds only the path. All grants send the same four headers,
// and only the client id header varies, which lets a pending jump's client differ from the
// configured one.
KeyrixRequest KeyrixConnector::TokenGrantRequest(const std::string& clientId, const std::string& body,
                                                 int32_t retries, int32_t subCategory, const char* logName) const {
  KeyrixRequest request;
  const std::string path = internal::EndpointConfig()->GetTokenPath();
  request.url = clientInfo_->GetIdentityServiceHost() + path;
  request.reportedUrl = path;
  request.headers = {KeyrixTypeHeader(), KeyrixClientIdHeader(clientId), KeyrixCloseHeader(), KeyrixAgentHeader()};
  request.body = body;
  request.retries = retries;
  request.subCategory = subCategory;
  request.logName = logName;
  return request;
}

// Checks run in a fixed order. An empty client id or scope gives kKeyrixInvalidInput, then the
// throttle gate may refuse and its status is returned as is, and only after that is a missing
// device id logged as kKeyrixInternalFailure. debugId is cleared first so every early return
// leaves it empty; after the exchange it holds the response's X-DEBUG-ID header. This grant is
// sent with 2 retries, and the code grants below with none.
int32_t KeyrixConnector::FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                                 const std::string& deviceId, std::string& answer,
                                                                 std::string& debugId) {
  debugId.clear();
  const std::string& clientId = clientInfo_->GetClientId();
  const std::string& scope = clientInfo_->GetScope();
  if (clientId.empty() || scope.empty()) return kKeyrixInvalidInput;
  const std::string path = internal::EndpointConfig()->GetTokenPath();
  const int32_t gate = ApplyThrottleGate({clientId, scope}, kThrottleAccessToken, 100, path, answer);
  if (gate != kKeyrixSuccess) return gate;
  const std::string locale = GetWorkflowLocale();
  if (deviceId.empty()) {
    ZynLog(kComponent, kLogError, nullptr, "No device id for the access-token request");
    return kKeyrixInternalFailure;
  }
  const std::string body = internal::BuildFormBody({{"grant_type", "device"},
                                                    {"device_id", deviceId},
                                                    {"device_token", deviceToken},
                                                    {"client_id", clientId},
                                                    {"scope", scope},
                                                    {"locale", locale}});
  internal::HttpRestResponseData response;
  const int32_t status = ExecuteStandardRequest(
      TokenGrantRequest(clientId, body, 2, 100, "FetchAccessTokenFromDeviceTokenInternal"), answer, response);
  debugId = GetHeaderValue(response.headers, "X-DEBUG-ID");
  return status;
}

// When jumpInstanceId names a pending jump, the jump's client id replaces the configured one in
// both the form and the client id header. A code whose claims cannot be read, or that names
// another client, is only logged and reported under sub-category 112. The pending jump is erased
// after the attempt whatever its outcome, including when an empty client id skips the request, so
// it is used once.
int32_t KeyrixConnector::FetchDeviceTokenForAuthCodeInternal(const std::string& code, const std::string& deviceId,
                                                             const std::string& jumpInstanceId, std::string& answer) {
  std::string clientId = clientInfo_->GetClientId();
  PendingJump jump;
  const bool pending = !jumpInstanceId.empty() && FindPendingJump(jumpInstanceId, jump);
  if (pending) {
    clientId = jump.clientId;
    std::string claimDeviceId, claimUserId, claimId, claimClientId;
    const bool read = ParseJwtClaims("DeviceTokenParser", code, claimDeviceId, claimUserId, claimId, claimClientId);
    if (!read || claimClientId != clientId) {
      // Reported, not refused: the service decides whether the code belongs to the client.
      ZynLog(kComponent, kLogError, nullptr, "The code's client id differs from the pending jump's");
      int32_t osError = -1;
      ReportStorageEvent(112, 302, "-1", "Map val " + clientId + " Auth val " + claimClientId, osError,
                         StorageOpStatus{}, 0);
    }
  }
  int32_t status = kKeyrixInvalidInput;
  if (!clientId.empty()) {
    const std::string body = internal::BuildFormBody(
        {{"grant_type", "device"}, {"code", code}, {"client_id", clientId}, {"device_id", deviceId}});
    internal::HttpRestResponseData response;
    status = ExecuteStandardRequest(TokenGrantRequest(clientId, body, 0, 108, "FetchDeviceTokenForAuthCodeInternal"),
                                    answer, response);
    // The helper refresh depends on the transport result and HTTP 200, not on the returned status,
    // so it runs even if the answer later fails to parse.
    if (response.requestStatus == 0 && response.httpStatusCode == 200) {
      ZynLog(kComponent, kLogInfo, nullptr, "Device token obtained for an authorization code");
      internal::TriggerHelperStatusUpdate();
    }
  }
  if (pending) ErasePendingJump(jumpInstanceId);
  return status;
}

// The system-browser variant needs both a client id and a client secret, and either one empty
// gives kKeyrixInvalidInput. It sends the secret in the form under its own grant type and reports
// under sub-category 114.
int32_t KeyrixConnector::FetchDeviceTokenFromAuthCodeForSystemBrowserInternal(const std::string& code,
                                                                              const std::string& deviceId,
                                                                              std::string& answer) {
  const std::string& clientId = clientInfo_->GetClientId();
  if (clientId.empty() || clientInfo_->GetClientSecret().empty()) return kKeyrixInvalidInput;
  const std::string body = internal::BuildFormBody({{"grant_type", "bearer_authorization_code_device"},
                                                    {"code", code},
                                                    {"client_id", clientId},
                                                    {"device_id", deviceId},
                                                    {"client_secret", clientInfo_->GetClientSecret()}});
  internal::HttpRestResponseData response;
  const int32_t status = ExecuteStandardRequest(
      TokenGrantRequest(clientId, body, 0, 114, "FetchDeviceTokenFromAuthCodeForSystemBrowserInternal"), answer,
      response);
  if (response.requestStatus == 0 && response.httpStatusCode == 200) {
    ZynLog(kComponent, kLogInfo, nullptr, "Device token obtained for a system-browser code");
    internal::TriggerHelperStatusUpdate();
  }
  return status;
}

// Exchanges the code directly for an access token. The input check covers the client id and scope,
// and the client secret goes into the form as the client info returns it. The helper refresh
// follows the same transport-and-200 rule as the device-token grants.
int32_t KeyrixConnector::FetchAccessTokenForAuthCodeInternal(const std::string& code, std::string& answer) {
  const std::string& clientId = clientInfo_->GetClientId();
  if (clientId.empty() || clientInfo_->GetScope().empty()) return kKeyrixInvalidInput;
  const std::string body = internal::BuildFormBody({{"grant_type", "authorization_code"},
                                                    {"code", code},
                                                    {"client_id", clientId},
                                                    {"client_secret", clientInfo_->GetClientSecret()},
                                                    {"scope", clientInfo_->GetScope()}});
  internal::HttpRestResponseData response;
  const int32_t status = ExecuteStandardRequest(
      TokenGrantRequest(clientId, body, 0, 100, "FetchAccessTokenForAuthCodeInternal"), answer, response);
  if (response.requestStatus == 0 && response.httpStatusCode == 200) {
    ZynLog(kComponent, kLogInfo, nullptr, "Access token obtained for an authorization code");
    internal::TriggerHelperStatusUpdate();
  }
  return status;
}

// Shared tail of both code-for-device-token calls, and its order matters. An unprocessed status is
// returned untouched, and an answer with both error and jump becomes kKeyrixJumpRequired even when
// the status was a failure. Any other non-success status is returned as is, and a success must
// carry a device token. Outputs and the cache are written only on that last path.
int32_t KeyrixConnector::FinishDeviceTokenGrant(int32_t status, const std::string& answer, std::string& deviceToken,
                                                std::string& accessToken, uint64_t& expiresIn, bool* hasUserInfo) {
  if (!IsProcessed(status)) return status;
  KeyrixTokenResponse parsed;
  const int32_t parseStatus = ParseTokenResponse(answer, parsed);
  if (!parsed.error.empty() && !parsed.jump.empty()) return kKeyrixJumpRequired;
  if (status != kKeyrixSuccess) return status;
  // A success that carries no device token is no grant: the sign-in fails rather than storing nothing.
  if (parseStatus != kKeyrixSuccess || parsed.device_token.empty()) {
    ZynLog(kComponent, kLogError, nullptr, "The token answer carries no device token");
    return kKeyrixParseFailure;
  }
  deviceToken = parsed.device_token;
  accessToken = parsed.access_token;
  expiresIn = parsed.expires_in;
  // Caches under the new device token's key with an absolute expiry: with the current time at
  // 1,000,000 ms and expires_in at 3,600,000, the entry expires at 4,600,000 ms.
  PutCachedAccessToken(MakeTokenCacheKey(parsed.device_token), parsed.access_token, answer,
                       GetCurrentTimeMs(0) + parsed.expires_in);
  // hasUserInfo is only ever set to true here, never reset, so the caller's starting value stands
  // when email or userId is missing; the system-browser path passes null.
  if (hasUserInfo && !parsed.email.empty() && !parsed.userId.empty()) *hasUserInfo = true;
  return status;
}

// An empty code is rejected before any request; the jump instance id decides whether a pending
// jump's client is used.
int32_t KeyrixConnector::FetchDeviceTokenForAuthCode(const std::string& code, const std::string& deviceId,
                                                     const std::string& jumpInstanceId, std::string& deviceToken,
                                                     std::string& accessToken, uint64_t& expiresIn, bool& hasUserInfo,
                                                     std::string& answer) {
  if (code.empty()) return kKeyrixInvalidInput;
  const int32_t status = FetchDeviceTokenForAuthCodeInternal(code, deviceId, jumpInstanceId, answer);
  return FinishDeviceTokenGrant(status, answer, deviceToken, accessToken, expiresIn, &hasUserInfo);
}

int32_t KeyrixConnector::FetchDeviceTokenFromAuthCodeForSystemBrowser(const std::string& code,
                                                                      const std::string& deviceId,
                                                                      std::string& deviceToken,
                                                                      std::string& accessToken, uint64_t& expiresIn,
                                                                      std::string& answer) {
  if (code.empty()) return kKeyrixInvalidInput;
  const int32_t status = FetchDeviceTokenFromAuthCodeForSystemBrowserInternal(code, deviceId, answer);
  return FinishDeviceTokenGrant(status, answer, deviceToken, accessToken, expiresIn, nullptr);
}

// answer is written through a local copy only after a processed status, so on other failures the
// caller's answer keeps its old content. The parse result is not checked: expiresIn takes whatever
// the parsed struct holds, and an error together with a jump becomes kKeyrixJumpRequired.
int32_t KeyrixConnector::FetchAccessTokenForAuthCode(const std::string& code, std::string& answer,
                                                     uint64_t& expiresIn) {
  if (code.empty()) return kKeyrixInvalidInput;
  std::string localAnswer;
  const int32_t status = FetchAccessTokenForAuthCodeInternal(code, localAnswer);
  if (!IsProcessed(status)) return status;
  answer = localAnswer;
  KeyrixTokenResponse parsed;
  ParseTokenResponse(localAnswer, parsed);
  expiresIn = parsed.expires_in;
  return !parsed.error.empty() && !parsed.jump.empty() ? kKeyrixJumpRequired : status;
}

// --- The access token of a device token ----------------------------------------------------------

int32_t KeyrixConnector::FetchAccessTokenFromDeviceToken(const std::string& deviceToken, const std::string& deviceId,
                                                         std::string& answer, bool& deviceTokenChanged,
                                                         std::string& debugId, bool refresh) {
  // Outputs are reset first, so every early return reports no change and no debug id. With refresh
  // false, a cache hit is returned without any request; otherwise the service is asked, and its
  // answer is checked, cached and compared with the old device token.
  deviceTokenChanged = false;
  debugId.clear();
  if (deviceToken.empty()) {
    ZynLog(kComponent, kLogInfo, nullptr, "No device token: status %d", kKeyrixInvalidInput);
    return kKeyrixInvalidInput;
  }
  // The working answer starts empty: an exchange that writes no answer must not re-store an old one.
  std::string working;
  // On a successful refresh this receives the cached answer of the old device token, read before
  // that entry is erased below, so its dt_format can be compared with the new answer's.
  std::string previous;
  int32_t status = kKeyrixSuccess;
  if (refresh) {
    status = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, working, debugId);
    if (status == kKeyrixSuccess) {
      std::string cachedToken;
      LookupCachedAccessToken(deviceToken, cachedToken, previous);
    }
  } else {
    std::string cachedToken;
    std::string cachedAnswer;
    const int32_t lookup = LookupCachedAccessToken(deviceToken, cachedToken, cachedAnswer);
    ZynLog(kComponent, kLogInfo, nullptr, "Cached access token lookup: %d", lookup);
    // A cache hit ends the call: answer gets the stored answer text, deviceTokenChanged stays
    // false and debugId stays empty.
    if (lookup == kKeyrixSuccess) {
      answer = cachedAnswer;
      return kKeyrixSuccess;
    }
    // A miss erases whatever entry remains under the token's key before the service is asked.
    EraseCachedAccessToken(MakeTokenCacheKey(deviceToken));
    status = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, working, debugId);
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Access-token request: %d", status);
  // Unprocessed statuses return here, before answer is written, so the caller's answer stays
  // unchanged.
  if (!IsProcessed(status)) return status;

  answer = working;
  KeyrixTokenResponse parsed;
  const int32_t parseStatus = ParseTokenResponse(working, parsed);
  const bool jump = !parsed.error.empty() && !parsed.jump.empty();
  // A success that carries no access token is no refresh: it fails rather than passing for one.
  // An error with a jump is no failure of the answer: the service asks for a page to be shown.
  if (status == kKeyrixSuccess && !jump && (parseStatus != kKeyrixSuccess || parsed.access_token.empty())) {
    ZynLog(kComponent, kLogError, nullptr, "The token answer carries no access token");
    return kKeyrixParseFailure;
  }
  // Only a refresh that brought a token replaces the entry.
  if (refresh && status == kKeyrixSuccess) EraseCachedAccessToken(MakeTokenCacheKey(deviceToken));
  const std::string tokenPath = internal::EndpointConfig()->GetTokenPath();
  // An empty device_token in the answer counts as no change, as does a token equal to the one
  // sent.
  const bool changed = !parsed.device_token.empty() && parsed.device_token != deviceToken;
  if (changed) {
    deviceTokenChanged = true;
    const bool withUser = !parsed.email.empty() && !parsed.userId.empty();
    // The new token is saved as the principal; the full answer goes with it only when it names
    // both email and userId, and otherwise an empty answer is passed.
    ZynCommonLib::SavePrincipalWithDeviceId(parsed.device_token, withUser ? working : std::string());
    std::string oldFormat;
    if (!previous.empty()) {
      KeyrixTokenResponse old;
      ParseTokenResponse(previous, old);
      oldFormat = old.dt_format;
    }
    // A missing old answer counts as an empty format, so a new nonempty format is also reported
    // under sub-category 111, as "from <empty>".
    if (oldFormat != parsed.dt_format) {
      ReportKeyrixNetworkEvent(111, tokenPath,
                               "DT Format changed from " + (oldFormat.empty() ? std::string("<empty>") : oldFormat) +
                                   " to " + parsed.dt_format,
                               "");
    }
    PutCachedAccessToken(MakeTokenCacheKey(parsed.device_token), parsed.access_token, working,
                         GetCurrentTimeMs(0) + parsed.expires_in);
    // Only SHA-512 hex digests of the old and new device tokens reach telemetry (sub-category 107)
    // and the log, never the tokens themselves.
    const std::string change =
        "TEOldDT:" + Sha512OrEmpty(deviceToken) + "|TENewDT:" + Sha512OrEmpty(parsed.device_token);
    ReportKeyrixNetworkEvent(107, tokenPath, debugId, change);
    ZynLog(kComponent, kLogInfo, nullptr, "%s", change.c_str());
    if (!parsed.pba.empty()) ReportPbaSetOnce();
  } else if (parsed.error.empty() && parsed.expires_in != 0 && !parsed.access_token.empty()) {
    PutCachedAccessToken(MakeTokenCacheKey(deviceToken), parsed.access_token, working,
                         GetCurrentTimeMs(0) + parsed.expires_in);
  }
  // The helper refresh runs only for a successful exchange that kept the device token; a cache hit
  // returns before reaching here.
  if (status == kKeyrixSuccess && !changed) {
    ZynLog(kComponent, kLogInfo, nullptr, "Access token refreshed; updating the helper tool");
    internal::TriggerHelperStatusUpdate();
  }
  if (jump) return kKeyrixJumpRequired;
  // A jump takes precedence over every status. kKeyrixAccessDenied is refined from the answer's
  // error text, and other statuses pass through.
  return status == kKeyrixAccessDenied ? MapKeyrixErrorToZynStatus(parsed.error) : status;
}

// Always forces a refresh. Only success and kKeyrixJumpRequired go on to parse; any other status
// returns with parsedOk false and jumpWorkflow untouched. For a jump, jumpWorkflow is cleared and
// rebuilt from the answer's jump and redirect_uri with the exchange's debug id.
int32_t KeyrixConnector::FetchFreshTokenAnswer(const std::string& deviceToken, const std::string& deviceId,
                                               KeyrixTokenResponse& parsed, bool& parsedOk,
                                               std::string& jumpWorkflow, bool& deviceTokenChanged) {
  std::string answer;
  std::string debugId;
  parsedOk = false;
  const int32_t status =
      FetchAccessTokenFromDeviceToken(deviceToken, deviceId, answer, deviceTokenChanged, debugId, true);
  if (status != kKeyrixSuccess && status != kKeyrixJumpRequired) return status;
  parsedOk = ParseTokenResponse(answer, parsed) == kKeyrixSuccess;
  if (status == kKeyrixJumpRequired) {
    jumpWorkflow.clear();
    BuildJumpUrlWorkflow(parsed.jump, parsed.redirect_uri, debugId, jumpWorkflow);
  }
  return status;
}

// Copies the access token only when the answer parsed. On a jump this may be an empty token, and
// on other failures accessToken keeps its old value.
int32_t KeyrixConnector::GetAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                        std::string& accessToken, std::string& jumpWorkflow,
                                        bool& deviceTokenChanged) {
  KeyrixTokenResponse parsed;
  bool parsedOk = false;
  const int32_t status = FetchFreshTokenAnswer(deviceToken, deviceId, parsed, parsedOk, jumpWorkflow,
                                               deviceTokenChanged);
  if (parsedOk) accessToken = parsed.access_token;
  return status;
}

// Works like GetAccessToken but hands back the whole parsed answer; info keeps its old content
// when parsing failed or the exchange stopped earlier.
int32_t KeyrixConnector::GetAccessTokenInfo(const std::string& deviceToken, const std::string& deviceId,
                                            KeyrixTokenResponse& info, std::string& jumpWorkflow,
                                            bool& deviceTokenChanged) {
  KeyrixTokenResponse parsed;
  bool parsedOk = false;
  const int32_t status = FetchFreshTokenAnswer(deviceToken, deviceId, parsed, parsedOk, jumpWorkflow,
                                               deviceTokenChanged);
  if (parsedOk) info = parsed;
  return status;
}

}  // namespace orvix::zyn

// The sign-in SDK's client of the identity service. A connector is made for one operation and owns
// only its client identity; what must outlive it (access tokens, profiles, pending jumps, throttle
// states) lives in process-wide tables. Every exchange runs through one frame: throttle gate,
// request, proxy credentials, send, classification, telemetry report and one log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zyn/identity/keyrix/IdentityMgtSystemConnector.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/http/HttpRestData.h"

namespace orvix::zyn {

// The connector's status numbers (SDK codes by ZynCommonLib::MapConnectorStatus).
enum KeyrixConnectorStatus : int32_t {
  kKeyrixSuccess = 0,
  kKeyrixInvalidInput = 1,
  kKeyrixStorageAccessDenied = 2,
  kKeyrixAccessDenied = 3,
  kKeyrixCancelled = 4,
  kKeyrixInternalFailure = 5,
  kKeyrixInvalidUrl = 6,
  kKeyrixNetworkFailure = 7,
  kKeyrixTimedOut = 8,
  kKeyrixProxyAuthRequired = 9,
  kKeyrixSecureConnectionFailure = 10,
  kKeyrixUnauthorised = 11,
  kKeyrixParseFailure = 12,
  kKeyrixJumpRequired = 18,
  kKeyrixOtherServiceError = 39,
  kKeyrixRetryLater = 40,
  kKeyrixThrottled = 41,
  kKeyrixJumpUrlsRejected = 44,
  kKeyrixFailedExchange = 45,
};

// Throttled request kinds.
enum KeyrixThrottleKind : int32_t { kThrottleProfile = 0, kThrottleAccessToken = 1, kThrottleContinueToken = 2 };

// Limits of one throttled request kind, in seconds and requests.
struct ThrottleLimits {
  int32_t windowDuration = 120;
  int32_t blockDuration = 30;
  int32_t thresholdCount = 10;
  int32_t maxBlockDuration = 61400;

  bool operator==(const ThrottleLimits&) const = default;
};

// A request started by a jump workflow, kept under the workflow's instance id.
struct PendingJump {
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::string redirectUri;
  std::string debugId;
};

// What one exchange sends and how it is reported.
struct KeyrixRequest {
  bool get = false;                  // GET instead of POST
  std::string url;                   // host + path
  NameValueList headers;
  NameValueList query;
  std::string body;
  int32_t retries = 0;
  int32_t subCategory = 0;           // telemetry API sub-category
  std::string reportedUrl;           // the endpoint path as reported
  std::string logName;
  bool profile = false;              // the profile fetch's stricter classification
};

// The service error text's connector status; 39 for any other text.
int32_t MapKeyrixErrorToZynStatus(const std::string& errorText);
// Request status 0-14 to a connector status; 45 for others.
int32_t MapHttpRequestStatusToZynStatus(int32_t requestStatus);

// Header builders of the frame.
NameValuePair KeyrixTypeHeader();
NameValuePair KeyrixClientIdHeader(const std::string& clientId);
NameValuePair KeyrixCloseHeader();
NameValuePair KeyrixAgentHeader();

class KeyrixConnector : public IdentityMgtSystemConnector {
 public:
  explicit KeyrixConnector(std::unique_ptr<KeyrixClientInfo> clientInfo);
  ~KeyrixConnector() override;
  KeyrixConnector(const KeyrixConnector&) = delete;
  KeyrixConnector& operator=(const KeyrixConnector&) = delete;

  // Operations whose bodies belong to the token, profile, revocation and delegation requests.
  int32_t FetchAccessTokenFromDeviceToken(const std::string& deviceToken, const std::string& deviceId,
                                          std::string& answer, bool& deviceTokenChanged, std::string& debugId,
                                          bool refresh) override;
  int32_t BuildJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUri, const std::string& debugId,
                               std::string& workflow) override;
  int32_t FetchAccessTokenForAuthCode(const std::string& code, std::string& answer, uint64_t& expiresIn) override;
  int32_t FetchDeviceTokenForAuthCode(const std::string& code, const std::string& deviceId,
                                      const std::string& jumpInstanceId, std::string& deviceToken,
                                      std::string& accessToken, uint64_t& expiresIn, bool& hasUserInfo,
                                      std::string& answer) override;
  int32_t GetAccessToken(const std::string& deviceToken, const std::string& deviceId, std::string& accessToken,
                         std::string& jumpWorkflow, bool& deviceTokenChanged) override;
  int32_t GetAccessTokenInfo(const std::string& deviceToken, const std::string& deviceId, KeyrixTokenResponse& info,
                             std::string& jumpWorkflow, bool& deviceTokenChanged) override;
  int32_t FetchProfile(const std::string& token, std::string& profile, bool force) override;
  int32_t RevokeDeviceToken(const std::string& deviceToken, int32_t& revocationKind) override;
  int32_t FetchContinueToken(const std::string& accessToken, const std::string& targetClientId,
                             const std::string& targetScope, const std::string& targetRedirectUri,
                             const std::string& targetResponseType, std::string& answer) override;
  int32_t ParseJumpResponse(const std::string& answer, std::string& jump) override;
  std::string BuildAuthorizeUrl(const std::string& deviceId) override;
  std::string BuildLogoutUrl() override;
  int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) override;
  int32_t GetKeyrixJumpInternalExternalBrowserUrls(const std::string& jumpUrl, const std::string& redirectUri,
                                                   std::string& internalUrl, std::string& externalUrl) override;
  int32_t FetchDeviceTokenFromAuthCodeForSystemBrowser(const std::string& code, const std::string& deviceId,
                                                       std::string& deviceToken, std::string& accessToken,
                                                       uint64_t& expiresIn, std::string& answer) override;

  // Token answer and cached access tokens.
  int32_t ParseTokenResponse(const std::string& answer, KeyrixTokenResponse& out) override;
  int32_t LookupCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                  std::string& answer) override;
  int32_t GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken) override;
  // Empties the access-token, profile and pending-jump tables, the throttle states and the
  // reported set.
  void ClearCaches() override;
  // For tests: the next token answer with a "pba" member is reported again (the report goes out
  // once per process).
  static void ForgetPbaReport();
  // The same without a client: the SDK's reset calls it (the first client made registers it), so
  // nothing of a signed-in user outlives the entry object it was cached for.
  static void ClearProcessCaches();
  // The table key of a device token under this connector's client id and scope.
  std::string MakeTokenCacheKey(const std::string& deviceToken) const;

  KeyrixClientInfo* GetClientInfo() override;
  std::string GetPendingJumpData(const std::string& workflowInstanceId) override;

  // The common frame: sends `request` and classifies the answer by the standard rules; the
  // answer text is set as the classification says. The response is left for the caller.
  int32_t ExecuteStandardRequest(const KeyrixRequest& request, std::string& answer,
                                 internal::HttpRestResponseData& response);
  // The standard classification of one answer.
  int32_t ClassifyStandardResponse(const internal::HttpRestResponseData& response, bool profile,
                                   std::string& answer);

  // The "error" member of a JSON object body as text; empty otherwise.
  static std::string ParseErrorText(const std::string& body);
  // A header's value (exact name, then lower case, then upper case); empty when absent.
  static std::string GetHeaderValue(const NameValueList& headers, const std::string& name);
  void ReportKeyrixResponse(int32_t subCategory, int32_t status, int32_t httpStatus, const std::string& errorText,
                            int64_t requestStatus, const std::string& url, const std::string& debugId);
  void LogHttpResponse(const std::string& logName, int32_t requestStatus, uint16_t httpStatus,
                       const std::string& errorText, const std::string& debugId);
  static bool IsJumpViaExternalBrowserEnabled();
  void ReportPbaSetOnce();
  // One network event with SDK status 0 and HTTP status 200.
  void ReportKeyrixNetworkEvent(int32_t subCategory, const std::string& url, const std::string& text,
                                const std::string& extraText);

  // Throttling.
  static ThrottleLimits GetThrottleLimits(int32_t kind);
  static std::string BuildRequestKey(const std::vector<std::string>& inputs);
  static int32_t CheckThrottling(const std::string& key, int32_t kind, uint64_t& waitSeconds);
  static bool CheckThrottleState(const std::string& key, int32_t kind, uint64_t& waitSeconds);
  void ReportThrottledRequest(int32_t subCategory, int32_t status, const std::string& path);
  // The throttle gate: 0 when the request may go; 41 with the answer text {"Retry-After" : wait}
  // (reported once per sub-category) when refused.
  int32_t ApplyThrottleGate(const std::vector<std::string>& inputs, int32_t kind, int32_t subCategory,
                            const std::string& path, std::string& answer);
  static std::string BuildRetryAfterJson(uint64_t waitSeconds);
  static bool ReadRetryAfterHeader(const NameValueList& headers, std::string& answer);
  static void ClearThrottleStates();
  static void ClearReportedThrottles();

  // The token grants' exchanges (answer text written only as the frame's classification says).
  int32_t FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken, const std::string& deviceId,
                                                  std::string& answer, std::string& debugId);
  int32_t FetchDeviceTokenForAuthCodeInternal(const std::string& code, const std::string& deviceId,
                                              const std::string& jumpInstanceId, std::string& answer);
  int32_t FetchDeviceTokenFromAuthCodeForSystemBrowserInternal(const std::string& code, const std::string& deviceId,
                                                               std::string& answer);
  int32_t FetchAccessTokenForAuthCodeInternal(const std::string& code, std::string& answer);

  // Process-wide tables.
  static void PutCachedAccessToken(const std::string& key, const std::string& accessToken, const std::string& answer,
                                   uint64_t expiry);
  static void FindCachedAccessToken(const std::string& key, std::string& accessToken, std::string& answer,
                                    uint64_t& expiry);
  static void EraseCachedAccessToken(const std::string& key);
  static void ClearAccessTokenCache();
  static void PutCachedProfile(const std::string& key, const std::string& profile, uint64_t expiry);
  static bool FindCachedProfile(const std::string& key, std::string& profile, uint64_t& expiry);
  static void EraseCachedProfile(const std::string& key);
  static void ClearProfileCache();
  static void PutPendingJump(const std::string& instanceId, const PendingJump& jump);
  static bool FindPendingJump(const std::string& instanceId, PendingJump& jump);
  static void ErasePendingJump(const std::string& instanceId);
  static void ClearPendingJumps();

 private:
  // The two code grants that yield a device token, read and cached alike.
  int32_t FinishDeviceTokenGrant(int32_t status, const std::string& answer, std::string& deviceToken,
                                 std::string& accessToken, uint64_t& expiresIn, bool* hasUserInfo);
  // The form-encoded POST of the token endpoint with the standard headers for `clientId`.
  KeyrixRequest TokenGrantRequest(const std::string& clientId, const std::string& body, int32_t retries,
                                  int32_t subCategory, const char* logName) const;
  // GetAccessToken and GetAccessTokenInfo: a fresh fetch, the parsed answer and the jump workflow.
  int32_t FetchFreshTokenAnswer(const std::string& deviceToken, const std::string& deviceId,
                                KeyrixTokenResponse& parsed, bool& parsedOk, std::string& jumpWorkflow,
                                bool& deviceTokenChanged);
  // Both browser-delegation requests; `jumpPair` selects the jump variant's path and rules.
  int32_t FetchDelegationUrls(bool jumpPair, const std::string& jumpUrl, const std::string& redirectUri,
                              std::string& internalUrl, std::string& externalUrl);

  std::unique_ptr<KeyrixClientInfo> clientInfo_;
  std::string name_ = "KeyrixConnector";
};

}  // namespace orvix::zyn

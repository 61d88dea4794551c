/*
 * Runs every identity-service exchange through one frame and holds the tables that outlive a
 * connector. ExecuteStandardRequest builds a GET or POST from a KeyrixRequest and sends it with
 * any stored proxy credentials. ClassifyStandardResponse and the two mapping functions turn the
 * request status and HTTP code into a connector status, and the frame then sends one telemetry
 * report and writes one log line. Access tokens, profiles and pending jumps are kept in three
 * tables that every connector shares, each locked by its own mutex. The first connector made
 * registers ClearProcessCaches as a reset hook. An atomic flag lets the "PBA set" event go out
 * once until ForgetPbaReport clears it.
 */
#include "zyn/identity/keyrix/KeyrixConnector.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "zyn/identity/keyrix/KeyrixRequestSupport.h"
#include "zyn/identity/keyrix/KeyrixTables.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/HttpRequest.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/SystemParameters.h"
#include "zyn/platform/services/ZynContextManager.h"
#include "zyn/storage/items/StorageManager.h"

namespace orvix::zyn {
namespace {

using internal::KeyrixTable;
using internal::ProcessTable;

// Tag passed to every log line written from this file.
constexpr char kComponent[] = "KeyrixConnector";
// Timeout in seconds given to each Execute call made through SendWithProxyCredentials.
constexpr int32_t kRequestTimeoutSeconds = 60;

// Row of the access-token table: the token, the full answer text it came from, and its expiry; a
// missed lookup yields a default row with empty texts and expiry 0.
struct AccessTokenEntry {
  std::string accessToken;
  std::string answer;
  uint64_t expiry = 0;
};

// Row of the profile table; expiry 0 likewise marks a missed lookup.
struct ProfileEntry {
  std::string profile;
  uint64_t expiry = 0;
};

// Each accessor returns ProcessTable's table for its row type, so all connectors see the same
// entries; the Put, Find, Erase and Clear methods below lock that table's mutex before touching
// entries.
KeyrixTable<AccessTokenEntry>& AccessTokens() { return ProcessTable<AccessTokenEntry>(); }
KeyrixTable<ProfileEntry>& Profiles() { return ProcessTable<ProfileEntry>(); }
KeyrixTable<PendingJump>& PendingJumps() { return ProcessTable<PendingJump>(); }

// Yields an empty text when no app configuration exists, so header building and logging never
// dereference a null configuration.
std::string UserAgent() {
  SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  return config ? config->GetUserAgent() : std::string();
}

// Linear search for a name that matches byte for byte; the first match wins, and on false out is
// left unchanged.
bool FindExactHeader(const NameValueList& headers, const std::string& name, std::string& out) {
  for (const auto& [headerName, value] : headers) {
    if (headerName == name) {
      out = value;
      return true;
    }
  }
  return false;
}

// Converts a copy byte by byte with ::tolower or ::toupper; each byte passes through unsigned char
// so negative char values never reach the C functions.
std::string WithCase(std::string text, int (*convert)(int)) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [convert](unsigned char c) { return static_cast<char>(convert(c)); });
  return text;
}

// A flag is on only when its value is exactly "true"; an unset flag falls back to "false" and so
// reads as off.
bool IsFlagOn(const char* name) {
  std::string value;
  GetFeatureFlagValue(name, "false", value, kCurrentFlags);
  return value == "true";
}

}  // namespace

// Exact, case-sensitive lookup; several texts share a status ("invalid_credentials" and
// "login_deny" both give 39), and an unlisted or empty text gives kKeyrixOtherServiceError.
int32_t MapKeyrixErrorToZynStatus(const std::string& errorText) {
  // Built once, on the first call; initialisation of a function-local static is thread-safe since
  // C++11.
  static const std::map<std::string, int32_t> kStatuses = {
      {"invalid_credentials", 39},
      {"login_deny", 39},
      {"invalid_client", 19},
      {"invalid_scope", 23},
      {"unauthorized_client", 21},
      {"unsupported_grant_type", 24},
      {"invalid_grant", 20},
      {"access_denied", 3},
      {"access_denied_non_t1", 37},
      {"access_denied_t1", 38},
      {"unsupported_response_type", 22},
      {"bad_request", 26},
      {"ride_OrvixID_acct_password_update", 34},
      {"ride_OrvixID_acct_dob_age", 36},
      {"ride_OrvixID_subs_no_sub", 33},
      {"ride_OrvixID_acct_migrate", 35},
      {"ride_OrvixID_subs_actreq", 32},
      {"ride_OrvixID_acct_actreq", 30},
      {"ride_OrvixID_acct_disabled", 31},
      {"ride_OrvixID_acct_evs", 29},
      {"ride_OrvixID_acct_terms", 28},
      {"ride_OrvixID_acct_ppe", 42},
      {"ride_OrvixID_acct_eoaChoose", 43},
      {"invalid_request", 25},
  };
  auto found = kStatuses.find(errorText);
  return found == kStatuses.end() ? kKeyrixOtherServiceError : found->second;
}

// The request status is used as an index into the table: for example, 2 gives 6
// (kKeyrixInvalidUrl), 12 gives 45, and 14 gives 40 (kKeyrixRetryLater).
int32_t MapHttpRequestStatusToZynStatus(int32_t requestStatus) {
  static constexpr int32_t kStatuses[] = {0, 1, 6, 7, 7, 5, 8, 4, 9, 11, 45, 45, 45, 45, 40};
  // Negative values and values of 15 or more fall outside the 15-entry table and give
  // kKeyrixFailedExchange instead of being read past its end.
  if (requestStatus < 0 || requestStatus >= static_cast<int32_t>(std::size(kStatuses))) return kKeyrixFailedExchange;
  return kStatuses[requestStatus];
}

NameValuePair KeyrixTypeHeader() { return {"Content-Type", "application/x-www-form-urlencoded"}; }
NameValuePair KeyrixClientIdHeader(const std::string& clientId) { return {"X-KEYRIX-ClientId", clientId}; }
NameValuePair KeyrixCloseHeader() { return {"Connection", "close"}; }
// The user-agent value is empty when no app configuration exists.
NameValuePair KeyrixAgentHeader() { return {"User-Agent", UserAgent()}; }

// Takes ownership of the client identity; the report and log methods read the client id and scope
// through it without a null check, so it must not be null.
KeyrixConnector::KeyrixConnector(std::unique_ptr<KeyrixClientInfo> clientInfo) : clientInfo_(std::move(clientInfo)) {
  // The tables fill only through clients, so the first one registers their clearing with the reset.
  static std::once_flag registered;
  // call_once registers the hook a single time however many connectors are made, even
  // concurrently.
  std::call_once(registered, [] { ZynLibFactory::AddResetHook(&KeyrixConnector::ClearProcessCaches); });
}

KeyrixConnector::~KeyrixConnector() = default;

KeyrixClientInfo* KeyrixConnector::GetClientInfo() { return clientInfo_.get(); }

// An unknown instance id yields an empty debug id, because a miss resets jump to a default
// PendingJump.
std::string KeyrixConnector::GetPendingJumpData(const std::string& workflowInstanceId) {
  PendingJump jump;
  FindPendingJump(workflowInstanceId, jump);
  return jump.debugId;
}

namespace internal {

// Proxy credentials are applied only when GetProxyCredentials returns 0; the request status from
// Execute is returned unchanged.
int32_t SendWithProxyCredentials(HttpRequest& http, HttpRestResponseData& response, int32_t retries) {
  std::string proxyUser;
  std::string proxyPassword;
  StorageManager storage;
  if (storage.GetProxyCredentials(proxyUser, proxyPassword) == 0) http.SetProxyCredentials(proxyUser, proxyPassword);
  return http.Execute(response, kRequestTimeoutSeconds, retries);
}

}  // namespace internal

// --- The common frame ----------------------------------------------------------------------------

int32_t KeyrixConnector::ExecuteStandardRequest(const KeyrixRequest& request, std::string& answer,
                                                internal::HttpRestResponseData& response) {
  // Resets the caller's response so fields from an earlier exchange cannot leak into this
  // classification or report.
  response = internal::HttpRestResponseData();
  std::unique_ptr<internal::HttpRequest> http =
      request.get ? internal::HttpRestConnectorForGet(request.url, request.headers, request.query, request.body, true)
                  : internal::HttpRestConnectorForPost(request.url, request.headers, request.query, request.body);
  // When no request can be built, the failure is logged as fatal for a profile fetch and as an
  // error otherwise; no telemetry report or frame log line is written.
  if (!http) {
    ZynLog(kComponent, request.profile ? kLogFatal : kLogError, nullptr, "%s: no request could be made",
           request.logName.c_str());
    return kKeyrixInternalFailure;
  }

  const int32_t requestStatus = internal::SendWithProxyCredentials(*http, response, request.retries);
  // Stored in the response because ClassifyStandardResponse reads the request status from there.
  response.requestStatus = requestStatus;
  const uint16_t httpStatus = static_cast<uint16_t>(response.httpStatusCode);
  // Classification alone decides answer and the returned status; the report and the log below
  // change neither.
  const int32_t status = ClassifyStandardResponse(response, request.profile, answer);

  const std::string debugId = GetHeaderValue(response.headers, "X-DEBUG-ID");
  const std::string errorText = ParseErrorText(response.body);
  // The report carries the raw request status, even when classification returned a different
  // status.
  ReportKeyrixResponse(request.subCategory, status, httpStatus, errorText, requestStatus, request.reportedUrl,
                       debugId);
  LogHttpResponse(request.logName, requestStatus, httpStatus, errorText, debugId);
  return status;
}

// Sorts an answer into four cases by request status r and HTTP code h, and only the first yields
// success. answer is written only where a case says so: for a non-profile request, a completed
// non-200 exchange or a generic failure leaves the caller's answer as it was.
int32_t KeyrixConnector::ClassifyStandardResponse(const internal::HttpRestResponseData& response, bool profile,
                                                  std::string& answer) {
  const int32_t r = response.requestStatus;
  const uint16_t h = static_cast<uint16_t>(response.httpStatusCode);
  // A profile fetch also needs a non-empty body; an empty 200 profile body falls to the next case
  // and gives kKeyrixFailedExchange.
  if (r == 0 && h == 200 && (!profile || !response.body.empty())) {
    answer = response.body;
    return kKeyrixSuccess;
  }
  if (r == 0) {
    // A completed exchange without a 200 answer (204, 3xx, unmapped 4xx/5xx) carries no token or
    // profile: it must not pass as a success.
    ZynLog(kComponent, kLogError, nullptr, "Answer without content: HTTP %u", static_cast<unsigned>(h));
    if (profile) answer.clear();
    return kKeyrixFailedExchange;
  }
  // Request status 12 with HTTP 400 carries a service error: the body becomes the answer and its
  // "error" text picks the status, e.g. {"error":"invalid_grant"} gives 20.
  if (r == 12 && h == 400) {
    const std::string errorText = ParseErrorText(response.body);
    ZynLog(kComponent, kLogError, nullptr, "Service error: %s", errorText.c_str());
    answer = response.body;
    return MapKeyrixErrorToZynStatus(errorText);
  }
  // Only these two pairings mean retry later; the answer is whatever ReadRetryAfterHeader built,
  // or empty when it found nothing.
  if ((r == 14 && h == 429) || (r == 15 && h == 503)) {
    std::string retryAfter;
    answer = ReadRetryAfterHeader(response.headers, retryAfter) ? retryAfter : std::string();
    return kKeyrixRetryLater;
  }
  // Every other pairing, including 12 with a code other than 400, is mapped from the request
  // status alone; the HTTP code appears only in the log.
  ZynLog(kComponent, kLogError, nullptr, "Exchange failed: HTTP %u, error \"%s\"", static_cast<unsigned>(h),
         ParseErrorText(response.body).c_str());
  if (profile) answer.clear();
  return MapHttpRequestStatusToZynStatus(r);
}

// Returns text only for a body that parses and has a non-null "error" member; an empty or
// unparsable body, a missing member or any exception gives an empty text.
std::string KeyrixConnector::ParseErrorText(const std::string& body) {
  if (body.empty()) return {};
  try {
    Json::Value root;
    if (!ParseJsonText(body, root)) return {};
    // Through the const reference, operator[] only looks the member up and never adds one.
    const Json::Value& constRoot = root;
    const Json::Value& error = constRoot["error"];
    if (error.isNull()) return {};
    // asString can throw for a value it cannot convert, such as an array; the catch turns that
    // into an empty text.
    return error.asString();
  } catch (const std::exception&) {
    return {};
  }
}

// A header stored with an empty value counts as absent, so the next spelling is tried. For
// example, "X-DEBUG-ID" also finds "x-debug-id" but not "X-Debug-Id".
std::string KeyrixConnector::GetHeaderValue(const NameValueList& headers, const std::string& name) {
  if (name.empty()) return {};
  std::string value;
  FindExactHeader(headers, name, value);
  if (value.empty()) FindExactHeader(headers, WithCase(name, ::tolower), value);
  if (value.empty()) FindExactHeader(headers, WithCase(name, ::toupper), value);
  return value;
}

void KeyrixConnector::ReportKeyrixResponse(int32_t subCategory, int32_t status, int32_t httpStatus,
                                           const std::string& errorText, int64_t requestStatus,
                                           const std::string& url, const std::string& debugId) {
  // An answer the connector did not take (a 204 carries no token or profile) is no success.
  const bool success = (httpStatus == 200 || httpStatus == 204) && status != kKeyrixFailedExchange;
  // For a failed exchange, the first network error detail of the current thread, when there is
  // one, replaces the request status in the report.
  int64_t reportedStatus = requestStatus;
  if (!success) {
    const ErrorDetailList details = GetNetworkErrorDetails(GetCurrentThreadHandle(), true);
    if (!details.empty()) reportedStatus = details.front().rawStatus;
  }
  const int32_t sdkStatus = ZynCommonLib::MapConnectorStatus(status);
  // Failure is flagged as !success, and the event carries this connector's client id and scope.
  ReportKeyrixResponseEvent(subCategory, clientInfo_->GetClientId(), clientInfo_->GetScope(), sdkStatus, httpStatus,
                            errorText, reportedStatus, url, debugId, !success);
}

// Writes an info line when the request status is 0, and otherwise an error line that adds the
// service error text.
void KeyrixConnector::LogHttpResponse(const std::string& logName, int32_t requestStatus, uint16_t httpStatus,
                                      const std::string& errorText, const std::string& debugId) {
  try {
    const std::string userAgent = UserAgent();
    if (requestStatus == 0) {
      ZynLog(kComponent, kLogInfo, nullptr,
             "%s -> %s : clientId: %s | ScopeId: %s | UserAgent: %s | HttpRequestStatus: %d | HttpResponseCode: %d | "
             "X-Debug-Id: %s",
             logName.c_str(), "LogHttpResponse", clientInfo_->GetClientId().c_str(), clientInfo_->GetScope().c_str(),
             userAgent.c_str(), requestStatus, static_cast<int>(httpStatus), debugId.c_str());
    } else {
      ZynLog(kComponent, kLogError, nullptr,
             "%s -> %s : ERROR - clientId: %s | Scope: %s | UserAgent: %s | HttpRequestStatus: %d | "
             "HttpResponseCode: %d | X-Debug-Id: %s | HttpResponseError: %s",
             logName.c_str(), "LogHttpResponse", clientInfo_->GetClientId().c_str(), clientInfo_->GetScope().c_str(),
             userAgent.c_str(), requestStatus, static_cast<int>(httpStatus), debugId.c_str(), errorText.c_str());
    }
  } catch (...) {
    // Logging never changes an exchange's outcome.
  }
}

// Any disabling source wins: the OS setting, either disable flag, or a missing configuration
// returns false. After that, the user preference or the enable flag turns the feature on. For
// example, configured with nothing disabled, no preference and the flag unset gives false.
bool KeyrixConnector::IsJumpViaExternalBrowserEnabled() {
  const bool configured = GetSystemParameterFlag(kParamIsExtBrowserAuthConfigured, false);
  const bool jumpDisabled = ZynOSUtils::IsJumpViaExternalBrowserDisabled() || IsFlagOn("DisableJmpViaExtBrw");
  const bool allDisabled = IsFlagOn("DisableExternalBrowserAuth");
  if (jumpDisabled || allDisabled || !configured) return false;
  if (OSUtils::IsExternalBrowserAuthEnabledByPreference()) return true;
  return IsFlagOn("EnableExternalBrowserAuth");
}

namespace {
// Shared by all connectors in the process; ReportPbaSetOnce sets it and ForgetPbaReport resets it.
std::atomic<bool> g_pbaReported{false};
}  // namespace

void KeyrixConnector::ReportPbaSetOnce() {
  // exchange reads and sets in one atomic step, so among concurrent callers only the first sees
  // false and sends the event.
  if (g_pbaReported.exchange(true)) return;
  // Reported under sub-category 110 against the token path of a newly created endpoint
  // configuration.
  const std::string path = ZynLibFactory::GetInstance()->CreateEndpointConfig()->GetTokenPath();
  ReportKeyrixNetworkEvent(110, path, "PBA set", "");
}

void KeyrixConnector::ForgetPbaReport() { g_pbaReported.store(false); }

// Takes the client id and scope from this connector's client identity.
void KeyrixConnector::ReportKeyrixNetworkEvent(int32_t subCategory, const std::string& url, const std::string& text,
                                               const std::string& extraText) {
  ReportNetworkEvent(subCategory, clientInfo_->GetClientId(), clientInfo_->GetScope(), 0, 200, extraText, 0, url,
                     text);
}

// --- Process-wide tables -------------------------------------------------------------------------

void KeyrixConnector::PutCachedAccessToken(const std::string& key, const std::string& accessToken,
                                           const std::string& answer, uint64_t expiry) {
  // Inserts, or overwrites under an existing key, replacing token, answer and expiry together.
  std::lock_guard<std::mutex> lock(AccessTokens().mutex);
  AccessTokens().entries[key] = {accessToken, answer, expiry};
}

// A miss gives both texts empty and expiry 0, and nothing else signals it, so callers must read
// that as absent.
void KeyrixConnector::FindCachedAccessToken(const std::string& key, std::string& accessToken, std::string& answer,
                                            uint64_t& expiry) {
  std::lock_guard<std::mutex> lock(AccessTokens().mutex);
  auto found = AccessTokens().entries.find(key);
  const bool exists = found != AccessTokens().entries.end();
  // Copying the row first lets a hit and a miss fill the outputs the same way.
  const AccessTokenEntry entry = exists ? found->second : AccessTokenEntry{};
  accessToken = entry.accessToken;
  answer = entry.answer;
  expiry = entry.expiry;
  ZynLog(kComponent, kLogDebug, nullptr, "Access token %s in the cache", exists ? "found" : "not found");
}

void KeyrixConnector::EraseCachedAccessToken(const std::string& key) {
  std::lock_guard<std::mutex> lock(AccessTokens().mutex);
  // Erasing an absent key does nothing.
  AccessTokens().entries.erase(key);
}

void KeyrixConnector::ClearAccessTokenCache() {
  std::lock_guard<std::mutex> lock(AccessTokens().mutex);
  // Empties the table for every client and key at once.
  AccessTokens().entries.clear();
}

void KeyrixConnector::PutCachedProfile(const std::string& key, const std::string& profile, uint64_t expiry) {
  std::lock_guard<std::mutex> lock(Profiles().mutex);
  Profiles().entries[key] = {profile, expiry};
}

// Also returns whether the key existed; a miss clears profile and sets expiry 0.
bool KeyrixConnector::FindCachedProfile(const std::string& key, std::string& profile, uint64_t& expiry) {
  std::lock_guard<std::mutex> lock(Profiles().mutex);
  auto found = Profiles().entries.find(key);
  const bool exists = found != Profiles().entries.end();
  profile = exists ? found->second.profile : std::string();
  expiry = exists ? found->second.expiry : 0;
  ZynLog(kComponent, kLogDebug, nullptr, "Profile %s in the cache", exists ? "found" : "not found");
  return exists;
}

void KeyrixConnector::EraseCachedProfile(const std::string& key) {
  std::lock_guard<std::mutex> lock(Profiles().mutex);
  Profiles().entries.erase(key);
}

void KeyrixConnector::ClearProfileCache() {
  std::lock_guard<std::mutex> lock(Profiles().mutex);
  Profiles().entries.clear();
}

// Overwrites any jump already stored under the same instance id.
void KeyrixConnector::PutPendingJump(const std::string& instanceId, const PendingJump& jump) {
  std::lock_guard<std::mutex> lock(PendingJumps().mutex);
  PendingJumps().entries[instanceId] = jump;
}

bool KeyrixConnector::FindPendingJump(const std::string& instanceId, PendingJump& jump) {
  std::lock_guard<std::mutex> lock(PendingJumps().mutex);
  auto found = PendingJumps().entries.find(instanceId);
  const bool exists = found != PendingJumps().entries.end();
  // A miss leaves jump default-constructed with every text empty.
  jump = exists ? found->second : PendingJump{};
  ZynLog(kComponent, kLogDebug, nullptr, "Pending jump %s", exists ? "found" : "not found");
  return exists;
}

void KeyrixConnector::ErasePendingJump(const std::string& instanceId) {
  std::lock_guard<std::mutex> lock(PendingJumps().mutex);
  // Erasing an unknown instance id does nothing.
  PendingJumps().entries.erase(instanceId);
}

void KeyrixConnector::ClearPendingJumps() {
  std::lock_guard<std::mutex> lock(PendingJumps().mutex);
  PendingJumps().entries.clear();
}

}  // namespace orvix::zyn

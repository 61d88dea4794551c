// The token answer and the access tokens cached for device tokens.
#include <json/json.h>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/KeyrixThrottling.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

constexpr char kComponent[] = "KeyrixConnector";

// Length-prefixed, so that no two (client id, scope, device token) triples share a key.
void AppendKeyPart(std::string& key, const std::string& part) {
  // Client "ab", scope "c" and token "d" give "2:ab1:c1:d". Without the lengths, "a" + "bc" and
  // "ab" + "c" would join alike.
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

int32_t KeyrixConnector::ParseTokenResponse(const std::string& answer, KeyrixTokenResponse& out) {
  // An empty answer fails before parsing.
  if (answer.empty()) return kKeyrixInvalidInput;
  Json::Value parsed;
  if (!ParseJsonText(answer, parsed)) {
    ZynLog(kComponent, kLogError, nullptr, "The token answer is not JSON");
    return kKeyrixParseFailure;
  }
  try {
    // Missing members become empty strings, or 0 for expires_in.
    const Json::Value& root = parsed;
    out.access_token = root["access_token"].asString();
    out.device_token = root["device_token"].asString();
    out.expires_in = root["expires_in"].asUInt64();
    out.jump = root["jump"].asString();
    out.error = root["error"].asString();
    out.redirect_uri = root["redirect_uri"].asString();
    out.userId = root["userId"].asString();
    // authId falls back to userId only when the member is absent; a present null gives an empty
    // string.
    out.authId = root.isMember("authId") ? root["authId"].asString() : out.userId;
    out.email = root["email"].asString();
    out.last_name = root["last_name"].asString();
    out.first_name = root["first_name"].asString();
    out.account_type = root["account_type"].asString();
    out.countryCode = root["countryCode"].asString();
    out.displayName = root["displayName"].asString();
    out.pba = root["pba"].asString();
    out.dt_format = root["dt_format"].asString();
  } catch (const std::exception& error) {
    // A member whose type the conversion refuses, such as an object where text is expected, ends
    // here. Members read before it stay written in out.
    ZynLog(kComponent, kLogError, nullptr, "The token answer holds an unusable member (%s)", error.what());
    return kKeyrixParseFailure;
  }
  return kKeyrixSuccess;
}

std::string KeyrixConnector::MakeTokenCacheKey(const std::string& deviceToken) const {
  std::string key;
  AppendKeyPart(key, clientInfo_->GetClientId());
  AppendKeyPart(key, clientInfo_->GetScope());
  AppendKeyPart(key, deviceToken);
  return key;
}

int32_t KeyrixConnector::LookupCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                                 std::string& answer) {
  const std::string key = MakeTokenCacheKey(deviceToken);
  std::string cachedToken;
  std::string cachedAnswer;
  uint64_t expiry = 0;
  // The lookup's own result is not checked; an empty cached token is what counts as no entry.
  FindCachedAccessToken(key, cachedToken, cachedAnswer, expiry);
  // The answer is handed out even for an expired entry: the refresh compares answer formats.
  answer = cachedAnswer;
  if (cachedToken.empty()) return kKeyrixFailedExchange;
  // Valid only while now is strictly below the expiry in milliseconds; at equality the entry is
  // already expired.
  if (GetCurrentTimeMs(0) < expiry) {
    accessToken = cachedToken;
    return kKeyrixSuccess;
  }
  // An expired entry is erased so the next lookup misses outright.
  EraseCachedAccessToken(key);
  return kKeyrixFailedExchange;
}

int32_t KeyrixConnector::GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken) {
  std::string answer;
  // The answer is discarded; only the token and the status matter to this caller.
  return LookupCachedAccessToken(deviceToken, accessToken, answer);
}

void KeyrixConnector::ClearCaches() { ClearProcessCaches(); }

void KeyrixConnector::ClearProcessCaches() {
  // Besides the two caches and the pending jumps, this also drops every throttle state and the
  // reported throttles, so a throttled key is allowed again at once.
  ClearAccessTokenCache();
  ClearProfileCache();
  ClearPendingJumps();
  ClearThrottleStates();
  ClearReportedThrottles();
}

}  // namespace orvix::zyn

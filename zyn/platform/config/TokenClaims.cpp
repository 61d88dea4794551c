/*
 * Splits a device token on dots, base64-decodes the middle part and reads four string claims from
 * its JSON. Every failure is turned into a false return.
 */
#include "zyn/platform/config/TokenClaims.h"

#include <json/json.h>

#include <vector>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

constexpr auto kPayloadNotJson = HideString("Token payload is not valid JSON");
constexpr auto kClaimsUnreadable = HideString("Token payload claims could not be read");

void LogClaimsFailure(const std::string& component, const std::string& text) {
  ZynLog(component.c_str(), kLogError, "", "%s", text.c_str());
}

}  // namespace

bool ParseJwtClaims(const std::string& component, const std::string& token, std::string& deviceId,
                    std::string& userId, std::string& id, std::string& clientId) {
  try {
    const std::vector<std::string> parts = SplitByRegex(token, "\\.");
    // A wrong part count returns false before any output is touched and logs nothing.
    if (parts.size() != 3) return false;
    const std::string payload = Base64Decode(parts[1]);

    Json::Value root;
    if (!ParseJsonText(payload, root)) {
      // Both error texts are stored hidden and revealed only when logged.
      LogClaimsFailure(component, RevealHiddenString(kPayloadNotJson));
      return false;
    }
    const Json::Value& claims = root;  // const access: absent members read as null
    // A claim whose value is an array or an object makes asString throw, which lands in the catch.
    // Outputs assigned before that claim keep their new values.
    id = claims["id"].asString();
    userId = claims["user_id"].asString();
    deviceId = claims["device_id"].asString();
    clientId = claims["client_id"].asString();
    return true;
  } catch (...) {
    LogClaimsFailure(component, RevealHiddenString(kClaimsUnreadable));
    return false;
  }
}

}  // namespace orvix::zyn

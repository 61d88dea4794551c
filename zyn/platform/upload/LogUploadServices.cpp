#include "zyn/platform/upload/LogUploadServices.h"

#include <json/value.h>

#include "zyn/platform/config/ZynStatusCode.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/ZynOSUtils.h"

namespace orvix::zyn {
namespace {

constexpr char kModule[] = "LogUploadServices";
constexpr auto kNotInstalled = HideString("No token service installed; nothing is fetched");

}  // namespace

std::error_code PlainLogUploadServices::GetConnectorStatus(std::string&) {
  ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kNotInstalled).c_str());
  return make_error_code(ZynStatusCode::NotConfigured);
}

std::error_code PlainLogUploadServices::KeyrixAccessToken(bool, std::string&) {
  ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kNotInstalled).c_str());
  return make_error_code(ZynStatusCode::NotConfigured);
}

// Answers 4 without touching either output string.
uint32_t PlainLogUploadServices::GetProxyCredentials(std::string&, std::string&) { return 4; }

std::string GetAccessTokenFromJson(const std::string& json) {
  if (json.empty()) return {};
  Json::Value root;
  // Unparsable text, or JSON that is not an object, yields "" instead of a token; a non-string
  // "access_token" does too.
  if (ZynOSUtils::ParseJsonText(json, root) != 0 || !root.isObject()) return {};
  const Json::Value& token = root["access_token"];
  return token.isString() ? token.asString() : std::string();
}

}  // namespace orvix::zyn

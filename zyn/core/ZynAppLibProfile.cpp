// Where the controller's profile answers come from: the identity service's profile of the stored
// principal, and the profile stored with it.
#include <json/json.h>


#include "zyn/core/ZynAppLib.h"
#include "zyn/core/ZynSDKInterface.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/principal/UserPrincipalManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

// Component name for this file's log lines.
constexpr char kComponent[] = "ZynAppLib";
// Answers that are no profile: the controller's failure rules take them.
constexpr int32_t kFailureKind = 9;
// 207 is answered by the stored-profile reads when nothing usable is found, 110 when the token or
// the fetched profile is empty, and 408 when no principal is stored.
constexpr int32_t kNoStoredProfile = 207;
constexpr int32_t kNoContent = 110;
constexpr int32_t kSignedOut = 408;

// Wraps the record and its responseKind in the internal result; the status appears both in the
// outer result and inside the record the callers build.
APIStatusResult<GetZynProfileResultInternal> Answer(int32_t status, int32_t kind,
                                                    std::shared_ptr<GetZynProfileResult> record) {
  auto internal = std::make_shared<GetZynProfileResultInternal>();
  internal->responseKind = kind;
  internal->result = std::move(record);
  return APIStatusResult<GetZynProfileResultInternal>(status, internal);
}

// A failure carries kind 9 and a record that holds only the status.
APIStatusResult<GetZynProfileResultInternal> Failure(int32_t status) {
  return Answer(status, kFailureKind, std::make_shared<GetZynProfileResult>(status));
}

// The descriptor of the sign-in page in the embedded browser.
std::string SignInDescriptor() {
  std::string instanceId;
  // A fresh UUID is made on each call, so every descriptor gets its own instanceId.
  OSUtils::CreateUuidString(instanceId);
  std::string entryUrl;
  // When no connector can be made, entryUrl stays empty and the descriptor is still produced.
  if (auto connector = CreateKeyrixConnector("", "", "")) {
    entryUrl = connector->BuildAuthorizeUrl(ZynLibFactory::GetInstance()->GetCurrentDeviceId(false));
  }
  const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  Json::Value descriptor;
  descriptor["id"] = "zuzu_auth_workflow";
  descriptor["type"] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
  descriptor["version"] = "1";
  descriptor["instanceId"] = instanceId;
  descriptor["entryUrl"] = entryUrl;
  descriptor["interceptUrl"] =
      (config ? config->GetInterceptOrigin() : internal::GetInterceptOriginSetting()) + "/";
  return Json::writeString(Json::StreamWriterBuilder(), descriptor);
}

std::string AccessTokenOf(const std::string& tokenResponse) {
  Json::Value root;
  // Returns empty for text that does not parse, a root that is not an object, or an access_token
  // that is missing or not a string.
  if (!ParseJsonText(tokenResponse, root) || !root.isObject()) return "";
  const Json::Value& token = root["access_token"];
  return token.isString() ? token.asString() : "";
}

}  // namespace

APIStatusResult<GetZynProfileResultInternal> ZynAppLib::GetLatestZynProfile(const WorkflowResult* result,
                                                                            int32_t initialProfileDelivered,
                                                                            int32_t profileType) {
  // 2 is the "Not Configured" status, returned here as a kind-9 failure.
  if (!initialised_.load()) return Failure(2);
  ZynCommonLib& common = ZynCommonLib::GetInstance();
  const auto principal = common.GetPrincipal();
  if (principal.status != 0) {
    ZynLog(kComponent, kLogInfo, nullptr, "No principal (%d): %s", principal.status,
           profileType == 2 ? "signed out" : "the sign-in page is offered");
    // With profileType 2, the answer is kind 5 with a bare signed-out record; otherwise it is kind
    // 0 carrying the sign-in descriptor. Both answers have status 408.
    if (profileType == 2) return Answer(kSignedOut, 5, std::make_shared<GetZynProfileResult>(kSignedOut));
    return Answer(kSignedOut, 0, std::make_shared<GetZynProfileResult>(SignInDescriptor(), ZynProfileData(),
                                                                       kSignedOut));
  }
  // Asks for the access token without forcing a refresh.
  const auto token = common.KeyrixAccessToken(false);
  if (token.status != 0) return Failure(token.status);
  const std::string accessToken = token.payload ? AccessTokenOf(token.payload->tokenResponse) : "";
  if (accessToken.empty()) return Failure(kNoContent);
  auto connector = CreateKeyrixConnector("", "", "");
  // 6 is returned when no connector can be made.
  if (!connector) return Failure(6);
  std::string profile;
  // The connector's own result is mapped to an SDK status before it is checked.
  const int32_t status = ZynCommonLib::MapConnectorStatus(connector->FetchProfile(accessToken, profile, false));
  if (status != 0) return Failure(status);
  if (profile.empty()) return Failure(kNoContent);
  ZynProfileData data;
  data.userProfile = profile;
  const std::string deviceId = principal.payload ? principal.payload->deviceId : "";
  // The profile is saved under the principal's deviceId, which is empty when the payload is null;
  // the save's outcome is not checked.
  ZynLibFactory::GetInstance()->CreateUserPrincipalManager()->SaveUserProfile(profile, deviceId);
  // If initialProfileDelivered is 0, the kind is 1 whatever result holds. Otherwise a non-null
  // result gives 4 and a null one gives 2.
  const int32_t kind = initialProfileDelivered == 0 ? 1 : result ? 4 : 2;
  return Answer(0, kind, std::make_shared<GetZynProfileResult>("", data, 0));
}

APIStatusResult<GetZynProfileResult> ZynAppLib::GetCachedZynProfile() {
  std::string profile;
  // A stored profile is returned only after Init, and only when the read returns 0 and the profile
  // is non-empty; otherwise the answer is 207.
  if (initialised_.load() &&
      ZynLibFactory::GetInstance()->CreateUserPrincipalManager()->GetUserProfile(profile) == 0 && !profile.empty()) {
    ZynProfileData data;
    data.userProfile = profile;
    return APIStatusResult<GetZynProfileResult>(0, std::make_shared<GetZynProfileResult>("", data, 0));
  }
  return APIStatusResult<GetZynProfileResult>(kNoStoredProfile,
                                              std::make_shared<GetZynProfileResult>(kNoStoredProfile));
}

APIStatusResult<GetZynProfileResult> ZynAppLib::GetPrefetchedZynProfile() {
  // Always answers 207 with a status-only record, with no Init check.
  return APIStatusResult<GetZynProfileResult>(kNoStoredProfile,
                                              std::make_shared<GetZynProfileResult>(kNoStoredProfile));
}

}  // namespace orvix::zyn

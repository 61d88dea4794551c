#include "zyn/identity/keyrix/ZynCommonLib.h"

#include <iterator>
#include <mutex>
#include <utility>

#include "zyn/identity/principal/UserPrincipalManager.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {

int32_t ZynCommonLib::MapConnectorStatus(int32_t connectorStatus) {
  static constexpr int32_t kCodes[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501, 239,
                                       240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309, 311, 312,
                                       313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326, 327, 328};
  if (connectorStatus < 0 || connectorStatus >= static_cast<int32_t>(std::size(kCodes))) return 503;
  return kCodes[connectorStatus];
}

namespace {

std::mutex& PrincipalMutex() {
  static std::mutex mutex;
  return mutex;
}

SavePrincipalHandler& PrincipalHandler() {
  static SavePrincipalHandler handler;
  return handler;
}

}  // namespace

SavePrincipalHandler SetSavePrincipalHandler(SavePrincipalHandler handler) {
  std::lock_guard<std::mutex> lock(PrincipalMutex());
  std::swap(PrincipalHandler(), handler);
  return handler;
}

int32_t ZynCommonLib::MapPrincipalSaveStatus(uint32_t managerStatus) {
  static constexpr int32_t kCodes[] = {0, 240, 239, 237, 238, 238, 242, 102, 5, 106, 104, 103};
  if (managerStatus >= std::size(kCodes)) return 501;
  return kCodes[managerStatus];
}

int32_t ZynCommonLib::SavePrincipalWithDeviceId(const std::string& deviceToken, const std::string& answer) {
  SavePrincipalHandler handler;
  {
    std::lock_guard<std::mutex> lock(PrincipalMutex());
    handler = PrincipalHandler();
  }
  int32_t status = 0;
  if (handler) {
    status = handler(deviceToken, answer);
  } else {
    std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
    std::unique_ptr<internal::UserPrincipalManager> manager = factory->CreateUserPrincipalManager();
    const std::string deviceId = factory->GetCurrentDeviceId(false);
    status = MapPrincipalSaveStatus(manager->SavePrincipal(deviceToken, deviceId, true, answer));
  }
  ZynLog("ZynCommonLib", status == 0 ? kLogInfo : kLogError, nullptr, "Saving the principal gave %d", status);
  return status;
}

void ZynCommonLib::ClearCachedUserData() {
  ZynLog("ZynCommonLib", kLogInfo, nullptr, "Clearing the cached user data");
  std::unique_ptr<internal::UserPrincipalManager> manager = ZynLibFactory::GetInstance()->CreateUserPrincipalManager();
  manager->DeletePrincipal();
  manager->DeleteUserProfile();
}

std::unique_ptr<KeyrixClientInfo> CreateKeyrixClientInfo(const std::string& scope, const std::string& clientId,
                                                         const std::string& clientSecret) {
  SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  if (!config) return nullptr;
  return std::make_unique<KeyrixClientInfo>(clientId.empty() ? config->GetClientId() : clientId,
                                            clientSecret.empty() ? config->GetClientSecret() : clientSecret,
                                            scope.empty() ? config->GetScope() : scope,
                                            config->GetIdentityServiceHost());
}

std::unique_ptr<KeyrixConnector> CreateKeyrixConnector(const std::string& scope, const std::string& clientId,
                                                       const std::string& clientSecret) {
  std::unique_ptr<KeyrixClientInfo> info = CreateKeyrixClientInfo(scope, clientId, clientSecret);
  if (!info) return nullptr;
  return std::make_unique<KeyrixConnector>(std::move(info));
}

}  // namespace orvix::zyn

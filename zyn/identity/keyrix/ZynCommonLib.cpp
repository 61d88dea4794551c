/*
 * Implements the SDK's sign-in operations on top of the factory. Each operation builds its own
 * principal manager, Keyrix connector or storage manager, runs the connector's token exchanges,
 * and turns connector, principal-manager and storage statuses into SDK codes through position
 * tables. A successful code exchange stores the device token as the principal, and statuses 318,
 * 301 or 314 from the access-token call clear all cached user data. Process-wide state covers an
 * optional handler that replaces principal saving and the external-browser client info, each
 * guarded by its own mutex.
 */
#include "zyn/identity/keyrix/ZynCommonLib.h"

#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "zyn/identity/keyrix/KeyrixTokenResponse.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/identity/principal/UserPrincipalManager.h"
#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/RequestUtils.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn {

// A connector status picks its SDK code by position: 3 gives 301 and 18 gives 317. Negative
// statuses and anything from 44 up, past the 44 entries, give 503.
int32_t ZynCommonLib::MapConnectorStatus(int32_t connectorStatus) {
  static constexpr int32_t kCodes[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501, 239,
                                       240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309, 311, 312,
                                       313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326, 327, 328};
  if (connectorStatus < 0 || connectorStatus >= static_cast<int32_t>(std::size(kCodes))) return 503;
  return kCodes[connectorStatus];
}

namespace {

constexpr char kModule[] = "ZynCommonLib";
// The item store every sign-in operation uses.
constexpr int32_t kUserStorageKind = 1;

constexpr int32_t kInvalidArgumentCode = 5;
constexpr int32_t kNoPrincipalCode = 218;
constexpr int32_t kSignedOutCode = 220;
constexpr int32_t kNoAuthResultCode = 236;
// The code MapConnectorStatus yields for connector status 18; only with it is a jump workflow
// built.
constexpr int32_t kJumpCode = 317;
constexpr int32_t kInternalErrorCode = 501;

// Workflow ids and the system browser's workflow type of a finished browser sign-in.
constexpr char kSystemBrowserLoginId[] = "system_browser_login";
constexpr char kSystemBrowserWorkflowType[] = "SYSTEM_BROWSER_WORKFLOW";
constexpr char kExternalBrowserWorkflowId[] = "zuzu_auth_external_browser_workflow";
constexpr char kJumpWorkflowId[] = "jump_url_handling_required";
constexpr char kExternalJumpWorkflowId[] = "external_jump_url_handling_required";

// GetIngestApiName names this sub-category "NewDeviceToken", the same one the refresh-time token
// change uses.
constexpr int32_t kJumpTokensSubCategory = 107;

std::string Sha512Of(const std::string& text) {
  std::string digest;
  Sha512Hex(text, digest);
  return digest;
}

// A jump inside the embedded sign-in replaced the device token: the digests of the old and the
// new one go to telemetry (never the tokens themselves).
void ReportJumpTokens(KeyrixConnector& connector, const std::string& newDeviceToken, const std::string& pendingJump) {
  // The old token is read from the stored principal, so this must run before the new device token
  // is saved, as ProcessAuthorizationResult does. Without a principal, an empty string is hashed.
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  std::string oldDeviceToken;
  internal::PrincipalMgrStatus status = 0;
  if (auto principal = factory->CreateUserPrincipalManager()->GetPrincipal(status)) {
    oldDeviceToken = principal->GetDeviceToken();
  }
  const KeyrixClientInfo* client = connector.GetClientInfo();
  // The pending jump data travels in the debug-id slot; without client info, the client id and
  // scope are sent empty.
  ReportNetworkEvent(kJumpTokensSubCategory, client ? client->GetClientId() : "", client ? client->GetScope() : "", 0,
                     200, "JumpOldDT:" + Sha512Of(oldDeviceToken) + "|JumpNewDT:" + Sha512Of(newDeviceToken), 0,
                     factory->CreateEndpointConfig()->GetTokenPath(), pendingJump);
  ZynLog(kModule, kLogInfo, nullptr, "The jump replaced the device token");
}

std::mutex& PrincipalMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty by default, which sends every save through the UserPrincipalManager.
SavePrincipalHandler& PrincipalHandler() {
  static SavePrincipalHandler handler;
  return handler;
}

}  // namespace

// Installs the replacement for principal saving and returns the previous one; an empty handler
// restores the manager path.
SavePrincipalHandler SetSavePrincipalHandler(SavePrincipalHandler handler) {
  std::lock_guard<std::mutex> lock(PrincipalMutex());
  std::swap(PrincipalHandler(), handler);
  return handler;
}

// Principal-manager statuses map by position: 2 gives 239, 11 gives 103, and 12 and above give
// 501. The token-refused status is checked before the table, so its position never matters.
int32_t ZynCommonLib::MapPrincipalSaveStatus(uint32_t managerStatus) {
  static constexpr int32_t kCodes[] = {0, 240, 239, 237, 238, 238, 242, 102, 5, 106, 104, 103};
  // "Error Fetching Access Token : Invalid Device Token"
  if (managerStatus == internal::kPrincipalMgrTokenRefused) return 220;
  if (managerStatus >= std::size(kCodes)) return 501;
  return kCodes[managerStatus];
}

// The handler is copied under the lock and called outside it, and its result is returned as is.
// Without a handler, the manager saves with the device id fetched with false and the new-token
// flag set, and its status goes through MapPrincipalSaveStatus. Either way a nonzero result is
// logged at error level.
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

// Removes the principal and profile, the connector caches, the OS user info and the runtime
// store's user data. Each part is skipped when the factory cannot supply its object, so a partial
// setup still clears what exists.
void ZynCommonLib::ClearCachedUserData() {
  ZynLog(kModule, kLogInfo, nullptr, "Clearing the cached user data");
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  std::unique_ptr<internal::UserPrincipalManager> manager = factory->CreateUserPrincipalManager();
  std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
  std::unique_ptr<StorageManager> storage = factory->CreateStorageManager(kUserStorageKind);
  if (manager) {
    manager->DeletePrincipal();
    manager->DeleteUserProfile();
  }
  if (connector) connector->ClearCaches();  // none before the SDK is configured
  if (storage) storage->DeleteUserOSInfo();
  if (InMemoryStorage* runtime = factory->GetRuntimeStore()) runtime->ClearUserData();
}

ZynCommonLib& ZynLibFactory::GetCommonLib() { return ZynCommonLib::GetInstance(); }

// Heap-allocated and never deleted; every caller and the factory's GetCommonLib share this one
// instance.
ZynCommonLib& ZynCommonLib::GetInstance() {
  static auto* instance = new ZynCommonLib();  // lives as long as any SDK thread may call
  return *instance;
}

// Stores a copy under mutex_, and the getter copies under the same mutex, so readers never see a
// half-written client id and secret pair.
void ZynCommonLib::SetExternalBrowserAuthInfo(const ZynExternalBrowserAuthInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  externalBrowserAuth_ = info;
}

ZynExternalBrowserAuthInfo ZynCommonLib::GetExternalBrowserAuthInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return externalBrowserAuth_;
}

// Not-found becomes 218; every other status follows the save table, so 0 stays 0.
int32_t ZynCommonLib::MapPrincipalReadStatus(uint32_t managerStatus) {
  return managerStatus == internal::kPrincipalMgrNotFound ? kNoPrincipalCode : MapPrincipalSaveStatus(managerStatus);
}

// Storage-set statuses map by position: 2 gives 245 and 6 gives 243, and 12 and above give 503.
int32_t ZynCommonLib::MapStorageSetStatus(uint32_t storageStatus) {
  static constexpr int32_t kCodes[] = {0, 503, 245, 246, 503, 5, 243, 244, 242, 238, 503, 251};
  return storageStatus < std::size(kCodes) ? kCodes[storageStatus] : 503;
}

// Only 0, 8, 9 and 11 have their own codes here (0, 242, 238, 251); every other status gives 503.
int32_t ZynCommonLib::MapStorageGetStatus(uint32_t storageStatus) {
  static constexpr int32_t kCodes[] = {0, 503, 503, 503, 503, 503, 503, 503, 242, 238, 503, 251};
  return storageStatus < std::size(kCodes) ? kCodes[storageStatus] : 503;
}

// Status 0 logs at info with no error id; any other status logs at error, with the number as error
// id and the category's message text.
void ZynCommonLib::LogOperationStatus(const std::string& component, const std::string& operation, int32_t status) {
  const std::string errorId = std::to_string(status);
  const std::string text = ZynStatusCategory().message(status);
  ZynLog(component.c_str(), status == 0 ? kLogInfo : kLogError, status == 0 ? nullptr : errorId.c_str(),
         "%s Status: %s", operation.c_str(), text.c_str());
}

// Reads the stored principal, asks the connector for an access token (from the cache unless
// forceRefresh is set) and maps the result. A missing manager or connector gives 501, and a failed
// principal read or empty device token returns before any request.
APIStatusResult<GetKeyrixAccessTokenApiResult> ZynCommonLib::KeyrixAccessToken(bool forceRefresh) {
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  auto payload = std::make_shared<GetKeyrixAccessTokenApiResult>();
  std::unique_ptr<internal::UserPrincipalManager> manager = factory->CreateUserPrincipalManager();
  std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
  if (!manager || !connector) return {kInternalErrorCode, payload};

  internal::PrincipalMgrStatus principalStatus = 0;
  std::unique_ptr<internal::UserPrincipalEntity> principal = manager->GetPrincipal(principalStatus);
  const std::string deviceToken = principal ? principal->GetDeviceToken() : std::string();
  const std::string deviceId = factory->GetCurrentDeviceId(false);
  if (principalStatus != 0 || deviceToken.empty()) {
    const int32_t status = MapPrincipalReadStatus(principalStatus);
    ZynLog(kModule, kLogInfo, nullptr, "No device token to ask for an access token with: %d", status);
    return {status, payload};
  }

  std::string answer;
  std::string debugId;
  bool deviceTokenChanged = false;
  const int32_t connectorStatus =
      connector->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, answer, deviceTokenChanged, debugId, forceRefresh);
  // After a device-token change, the principal is read again only to log when the new token was
  // not stored; the result stays as it is.
  if (deviceTokenChanged && connectorStatus == 0) {
    internal::PrincipalMgrStatus againStatus = 0;
    std::unique_ptr<internal::UserPrincipalEntity> again = manager->GetPrincipal(againStatus);
    if (!again || again->GetDeviceToken().empty()) {
      ZynLog(kModule, kLogError, nullptr, "The replaced device token was not stored");
    }
  }
  int32_t status = MapConnectorStatus(connectorStatus);
  if (connectorStatus != 0) ZynLog(kModule, kLogError, nullptr, "Access token request failed: %d", status);
  // These three codes clear all cached user data and are reported as signed out (220).
  if (status == 318 || status == 301 || status == 314) {
    ClearCachedUserData();
    status = kSignedOutCode;
  }
  // For a jump, the connector's answer is parsed again to build the workflow descriptor with the
  // exchange's debug id.
  if (status == kJumpCode) {
    payload->jumpWorkflow.clear();
    KeyrixTokenResponse parsed;
    connector->ParseTokenResponse(answer, parsed);
    connector->BuildJumpUrlWorkflow(parsed.jump, parsed.redirect_uri, debugId, payload->jumpWorkflow);
  }
  // The service's answer text reaches the caller only for 0, 317, 324 and 326; other statuses
  // leave tokenResponse empty.
  if (status == 0 || status == kJumpCode || status == 324 || status == 326) payload->tokenResponse = answer;
  ZynLog(kModule, kLogInfo, nullptr, "KeyrixAccessToken answered %d", status);
  return {status, payload};
}

// The bearer token and target client id must both be nonempty, or the result is 5 with a null
// payload. A payload exists only for 0 and 324 and carries the continue answer; jumpWorkflow is
// not filled here.
APIStatusResult<GetKeyrixContinueTokenApiResult> ZynCommonLib::KeyrixContinueToken(
    const std::string& bearerToken, const std::string& targetClientId, const std::string& targetRedirectUri,
    const std::string& targetScope, const std::string& targetResponseType) {
  if (bearerToken.empty() || targetClientId.empty()) return {kInvalidArgumentCode, nullptr};
  std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
  if (!connector) return {kInternalErrorCode, nullptr};
  std::string answer;
  const int32_t status = MapConnectorStatus(connector->FetchContinueToken(
      bearerToken, targetClientId, targetScope, targetRedirectUri, targetResponseType, answer));
  if (status != 0) ZynLog(kModule, kLogError, nullptr, "Continue token request failed: %d", status);
  std::shared_ptr<GetKeyrixContinueTokenApiResult> payload;
  if (status == 0 || status == 324) {
    payload = std::make_shared<GetKeyrixContinueTokenApiResult>();
    payload->continueResponse = answer;
  }
  ZynLog(kModule, kLogInfo, nullptr, "KeyrixContinueToken answered %d", status);
  return {status, payload};
}

// Reports the cached access token of the stored device token without any request. It answers 503
// with empty text when there is no manager, no principal, an empty device token or no connector;
// otherwise the connector status is mapped.
StatusWithText ZynCommonLib::GetConnectorStatus() {
  StatusWithText answer{503, ""};
  std::unique_ptr<internal::UserPrincipalManager> manager = ZynLibFactory::GetInstance()->CreateUserPrincipalManager();
  if (manager) {
    internal::PrincipalMgrStatus principalStatus = 0;
    std::unique_ptr<internal::UserPrincipalEntity> principal = manager->GetPrincipal(principalStatus);
    std::unique_ptr<KeyrixConnector> connector;
    if (principal && !principal->GetDeviceToken().empty()) connector = CreateKeyrixConnector("", "", "");
    if (connector) {
      const int32_t connectorStatus = connector->GetCachedAccessToken(principal->GetDeviceToken(), answer.text);
      answer.status = MapConnectorStatus(connectorStatus);
      if (connectorStatus != 0) ZynLog(kModule, kLogError, nullptr, "No cached access token: %d", answer.status);
    }
  }
  ZynLog(kModule, kLogInfo, nullptr, "GetConnectorStatus answered %d", answer.status);
  return answer;
}

// A null payload means either no manager (503) or no principal (218). Every other status gets a
// payload, but its fields are filled only for 0 with a nonempty device token.
APIStatusResult<GetPrincipalApiResult> ZynCommonLib::GetPrincipal() {
  std::unique_ptr<internal::UserPrincipalManager> manager = ZynLibFactory::GetInstance()->CreateUserPrincipalManager();
  if (!manager) return {503, nullptr};
  internal::PrincipalMgrStatus principalStatus = 0;
  std::unique_ptr<internal::UserPrincipalEntity> principal = manager->GetPrincipal(principalStatus);
  const int32_t status = MapPrincipalReadStatus(principalStatus);
  std::shared_ptr<GetPrincipalApiResult> payload;
  if (status != kNoPrincipalCode) payload = std::make_shared<GetPrincipalApiResult>();
  if (status == 0 && principal && !principal->GetDeviceToken().empty()) {
    payload->deviceId = principal->GetDeviceId();
    payload->deviceToken = principal->GetDeviceToken();
    payload->userId = principal->GetUserId();
  }
  ZynLog(kModule, kLogInfo, nullptr, "GetPrincipal answered %d", status);
  return {status, payload};
}

// Handles two result shapes. The system-browser login workflow carries the device token in its
// result URL and needs no request, while every other workflow carries a code that is exchanged
// first. A missing token or code gives 236, and any exception is logged and gives 501.
APIStatusResult<ProcessAuthResultApiResult> ZynCommonLib::ProcessAuthorizationResult(const WorkflowResult& result) {
  auto payload = std::make_shared<ProcessAuthResultApiResult>();
  try {
    std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
    const std::string& workflowId = result.GetId();
    const bool deviceTokenInUrl = workflowId == kSystemBrowserLoginId && result.GetType() == kSystemBrowserWorkflowType;
    std::string deviceToken;
    std::string code;
    const int found = deviceTokenInUrl ? ExtractDeviceTokenFromAuthResult(result.GetResultUrl(), deviceToken)
                                       : ExtractAuthCodeFromAuthResult(result.GetResultUrl(), code);
    if (found != 0) {
      ZynLog(kModule, kLogError, nullptr, "The sign-in result carries no %s", deviceTokenInUrl ? "device token" : "code");
      return {kNoAuthResultCode, payload};
    }

    bool newDeviceToken = false;
    bool hasExtraText = false;
    std::string extraText;
    if (!deviceTokenInUrl) {
      std::unique_ptr<KeyrixConnector> connector = CreateKeyrixConnector("", "", "");
      if (!connector) return {kInternalErrorCode, payload};
      std::string accessToken;
      uint64_t expiresIn = 0;
      std::string pendingJump;
      int32_t connectorStatus = 0;
      // The external-browser workflow uses a connector built for the configured browser client
      // when one is set, else the default one. That grant reports no user info, so its answer is
      // never passed to the principal.
      if (workflowId == kExternalBrowserWorkflowId) {
        const ZynExternalBrowserAuthInfo browser = GetExternalBrowserAuthInfo();
        std::unique_ptr<KeyrixConnector> browserConnector;
        if (!browser.clientId.empty()) browserConnector = CreateKeyrixConnector("", browser.clientId, browser.clientSecret);
        KeyrixConnector& used = browserConnector ? *browserConnector : *connector;
        connectorStatus = used.FetchDeviceTokenFromAuthCodeForSystemBrowser(code, factory->GetCurrentDeviceId(false),
                                                                            deviceToken, accessToken, expiresIn, extraText);
      } else {
        // Read before the exchange, which erases a pending jump it finds. Only the two jump
        // workflows pass their instance id; all others use the configured client.
        pendingJump = connector->GetPendingJumpData(result.GetInstanceId());
        const bool jump = workflowId == kJumpWorkflowId || workflowId == kExternalJumpWorkflowId;
        connectorStatus = connector->FetchDeviceTokenForAuthCode(code, factory->GetCurrentDeviceId(false),
                                                                 jump ? result.GetInstanceId() : std::string(),
                                                                 deviceToken, accessToken, expiresIn, hasExtraText,
                                                                 extraText);
      }
      if (connectorStatus != 0) {
        const int32_t status = MapConnectorStatus(connectorStatus);
        ZynLog(kModule, kLogError, nullptr, "Device token request failed: %d", status);
        return {status, payload};
      }
      // Only the embedded jump workflow, not the external one, reports the token change and marks
      // the saved principal as holding a new device token.
      if (workflowId == kJumpWorkflowId) {
        ReportJumpTokens(*connector, deviceToken, pendingJump);
        newDeviceToken = true;
      }
    }

    ZynLog(kModule, kLogInfo, nullptr, "Storing the device token of the sign-in");
    std::unique_ptr<internal::UserPrincipalManager> manager = factory->CreateUserPrincipalManager();
    // The principal is saved with the device id fetched with true, and the answer goes along only
    // when the code grant reported email and userId. The hashed OS user id is stored whatever the
    // save returned, and only the save status decides the result.
    const internal::PrincipalMgrStatus saved = manager->SavePrincipal(
        deviceToken, factory->GetCurrentDeviceId(true), newDeviceToken, hasExtraText ? extraText : std::string());
    if (std::unique_ptr<StorageManager> storage = factory->CreateStorageManager(kUserStorageKind)) {
      storage->SetUserOSInfo(factory->GetHashedOsUserId());
    }
    const int32_t status = MapPrincipalSaveStatus(saved);
    if (status != 0) ZynLog(kModule, kLogError, nullptr, "Storing the device token failed: %d", status);
    ZynLog(kModule, kLogInfo, nullptr, "ProcessAuthorizationResult answered %d", status);
    return {status, payload};
  } catch (const std::exception& error) {
    ZynLog(kModule, kLogError, nullptr, "Processing the sign-in result failed: %s", error.what());
  } catch (...) {
    ZynLog(kModule, kLogError, nullptr, "Processing the sign-in result failed");
  }
  return {kInternalErrorCode, payload};
}

int32_t ZynCommonLib::GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) {
  const ZynExternalBrowserAuthInfo browser = GetExternalBrowserAuthInfo();
  // The configured browser client builds the connector when one is set; without an SDK
  // configuration, kKeyrixInternalFailure is mapped through the connector table.
  std::unique_ptr<KeyrixConnector> connector = browser.clientId.empty()
                                                   ? CreateKeyrixConnector("", "", "")
                                                   : CreateKeyrixConnector("", browser.clientId, browser.clientSecret);
  if (!connector) return MapConnectorStatus(kKeyrixInternalFailure);
  return MapConnectorStatus(connector->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl));
}

std::error_code ZynCommonLib::SetProxyCredentials(const std::string& userName, const std::string& password,
                                                  bool saveOnDisk) {
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  std::unique_ptr<StorageManager> storage = factory->CreateStorageManager(kUserStorageKind);
  const SecureStorageStatus storageStatus =
      storage ? storage->SetProxyCredentials(userName, password, saveOnDisk) : kStorageOtherFailure;
  // The helper gets the credentials only when they are saved on disk, and its outcome is not
  // checked. The returned code reflects the storage manager alone, and a missing one counts as
  // kStorageOtherFailure.
  if (saveOnDisk) {
    if (std::shared_ptr<internal::ZynuHelper> helper = factory->GetZynuHelper()) {
      helper->SetProxyCredentials(userName, password);
    }
  }
  const int32_t status = MapStorageSetStatus(storageStatus);
  ZynLog(kModule, kLogInfo, nullptr, "SetProxyCredentials: storage %u, status %d", storageStatus, status);
  return make_error_code(static_cast<ZynStatusCode>(status));
}

APIStatusResult<GetProxyCredentialsApiResult> ZynCommonLib::GetProxyCredentials() {
  std::unique_ptr<StorageManager> storage = ZynLibFactory::GetInstance()->CreateStorageManager(kUserStorageKind);
  auto payload = std::make_shared<GetProxyCredentialsApiResult>();
  const SecureStorageStatus storageStatus =
      storage ? storage->GetProxyCredentials(payload->userName, payload->password) : kStorageOtherFailure;
  const int32_t status = MapStorageGetStatus(storageStatus);
  // The payload is filled in place and dropped on any nonzero status, so credentials reach the
  // caller only on success.
  if (status != 0) payload.reset();
  ZynLog(kModule, kLogInfo, nullptr, "GetProxyCredentials: storage %u, status %d", storageStatus, status);
  return {status, payload};
}

// Each empty argument falls back to the SDK configuration's value, and the host always comes from
// the configuration. Without a configuration there is no client info, and CreateKeyrixConnector
// then returns null, which every caller here checks.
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

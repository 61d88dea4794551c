// The SDK core's operations that the identity-service client needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <string>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/ZynApiResults.h"

namespace orvix::zyn {

class WorkflowResult;

// The sign-in operations behind the SDK's public entry object. Each call makes the components it
// needs (principal manager, identity-service client, item store) for its own length; the one
// thing kept between calls is the external-browser client.
class ZynCommonLib {
 public:
  // The process-wide instance, made on the first call.
  static ZynCommonLib& GetInstance();

  void SetExternalBrowserAuthInfo(const ZynExternalBrowserAuthInfo& info);
  ZynExternalBrowserAuthInfo GetExternalBrowserAuthInfo() const;

  // The access token of the stored device token; no request without one. Status 220 after a
  // sign-in that the service no longer accepts (cached user data cleared), 317 with the jump
  // workflow's descriptor. The token answer is kept for 0, 317, 324 and 326 only.
  APIStatusResult<GetKeyrixAccessTokenApiResult> KeyrixAccessToken(bool forceRefresh);
  // A continue token for another client; 5 without bearer token or target client id.
  APIStatusResult<GetKeyrixContinueTokenApiResult> KeyrixContinueToken(const std::string& bearerToken,
                                                                       const std::string& targetClientId,
                                                                       const std::string& targetRedirectUri,
                                                                       const std::string& targetScope,
                                                                       const std::string& targetResponseType);
  // The status of the cached access token of the stored device token (503 without one).
  StatusWithText GetConnectorStatus();
  // The stored principal's ids and device token.
  APIStatusResult<GetPrincipalApiResult> GetPrincipal();
  // Turns a finished browser sign-in (authorization code or device token in its result URL) into
  // a stored device token. Never throws: a failure inside answers 501.
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
  // The delegated browser sign-in URLs, for the external-browser client when one is set.
  int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
  // Keeps the proxy credentials; with `saveOnDisk` the helper tool keeps them too.
  std::error_code SetProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();
  // "<operation> Status: <text>" under `component`: info for 0, else error with the status as
  // error id.
  static void LogOperationStatus(const std::string& component, const std::string& operation, int32_t status);

  // The SDK status of a principal manager's status after a read: as MapPrincipalSaveStatus, but
  // 6 (no principal) gives 218.
  static int32_t MapPrincipalReadStatus(uint32_t managerStatus);
  // The SDK status of an item store's status when setting and when getting the proxy credentials.
  static int32_t MapStorageSetStatus(uint32_t storageStatus);
  static int32_t MapStorageGetStatus(uint32_t storageStatus);

  // The SDK status code of a connector status; 503 for numbers outside 0-43.
  static int32_t MapConnectorStatus(int32_t connectorStatus);
  // Saves a new device token (and the token answer, or an empty text) as the principal, with the
  // factory's current device id, as a new device token; the SDK status of the manager's answer.
  static int32_t SavePrincipalWithDeviceId(const std::string& deviceToken, const std::string& answer);
  // The SDK status of a principal manager's status: 0 0, 1 240, 2 239, 3 237, 4 and 5 238, 6 242,
  // 7 102, 8 5, 9 106, 10 104, 11 103, any other 501.
  static int32_t MapPrincipalSaveStatus(uint32_t managerStatus);
  // The local sign-out clean-up: the stored principal and the user's profile go, with the
  // identity-service caches, the kept OS user and the in-memory user data.
  static void ClearCachedUserData();

 private:
  ZynCommonLib() = default;

  mutable std::mutex mutex_;  // set during initialisation, read by calls on any thread
  ZynExternalBrowserAuthInfo externalBrowserAuth_;
};

// Replaces the save of SavePrincipalWithDeviceId (tests record the saves with it; empty: the
// principal manager's). Returns the previous one.
using SavePrincipalHandler = std::function<int32_t(const std::string& deviceToken, const std::string& answer)>;
SavePrincipalHandler SetSavePrincipalHandler(SavePrincipalHandler handler);

// A client identity whose client id, secret and scope are the given texts or, for each empty one,
// the SDK configuration's; the host is the configuration's identity-service host. Null without a
// configuration.
std::unique_ptr<KeyrixClientInfo> CreateKeyrixClientInfo(const std::string& scope, const std::string& clientId,
                                                         const std::string& clientSecret);
// A connector owning such a client identity; null without a configuration.
std::unique_ptr<KeyrixConnector> CreateKeyrixConnector(const std::string& scope, const std::string& clientId,
                                                       const std::string& clientSecret);

}  // namespace orvix::zyn

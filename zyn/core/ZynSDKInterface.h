// The controller's stateless path to the SDK's entry object: every operation fetches the current
// ZynAppLib and forwards to it unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zyn/core/ZynAppLib.h"
#include "zyn/identity/principal/GetZynProfileResult.h"

namespace orvix::zyn {

class ZynSDKInterfaceBase {
 public:
  // Whether the controller's background tasks run; nothing changes behaviour on it.
  static void SetRunning();
  static void ClearRunning();
  static bool IsRunning();
  // An info record of a completed request, under "ZynSDKInterface".
  static void LogProfileReady(uint64_t requestId);
};

// A profile answer of the SDK entry: the profile response kind (0 provisional, 1 initial,
// 2 update, 3 silent, 4 sign-in, 5 sign-out, 6 sign-out and quit) and the profile record.
struct GetZynProfileResultInternal {
  int32_t responseKind = 0;
  std::shared_ptr<GetZynProfileResult> result;
};

// Every operation is virtual so that tests can script the SDK entry's answers.
class ZynSDKInterface : public ZynSDKInterfaceBase {
 public:
  virtual ~ZynSDKInterface() = default;

  // HTTP switched back on, then a fresh entry object and a reset SDK.
  static bool CreateAppLib();
  static void CancelAllHttpRequests();

  virtual ZynApiAnswer<SetConfigResultInternal> Init(const ZynAppLibConfig& config);
  virtual std::error_code SetWorkflowParams(const ZynWorkflowParams& params);
  virtual InMemoryStorage* GetRuntimeStore();
  virtual void ClearCachedUserData();
  virtual int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
  virtual ZynApiAnswer<GetPrincipalApiResult> GetPrincipal();
  virtual ZynApiAnswer<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
  virtual std::error_code SetProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk);
  virtual ZynApiAnswer<GetProxyCredentialsApiResult> GetProxyCredentials();
  virtual ZynApiAnswer<GetKeyrixAccessTokenApiResult> KeyrixAccessToken(bool forceRefresh);
  virtual std::pair<std::error_code, std::string> GetConnectorStatus();
  // The profile for `profileType` (see the controller): blocks for the network exchange.
  virtual APIStatusResult<GetZynProfileResultInternal> GetLatestZynProfile(std::unique_ptr<WorkflowResult> result,
                                                                           int32_t initialProfileDelivered,
                                                                           int32_t profileType);
  // The stored profile with status 0, else 207 with a record of own status 207.
  virtual APIStatusResult<GetZynProfileResult> GetCachedZynProfile();
  // No profile is prefetched: 207 with a record of own status 207.
  virtual APIStatusResult<GetZynProfileResult> GetPrefetchedZynProfile();
  virtual ZynApiAnswer<GetKeyrixContinueTokenApiResult> KeyrixContinueToken(const std::string& bearerToken,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
};

}  // namespace orvix::zyn

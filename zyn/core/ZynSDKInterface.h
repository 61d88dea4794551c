// The controller's stateless path to the SDK's entry object: every operation fetches the current
// ZynAppLib and forwards to it unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "zyn/core/ZynAppLib.h"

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

class ZynSDKInterface : public ZynSDKInterfaceBase {
 public:
  // HTTP switched back on, then a fresh entry object and a reset SDK.
  static bool CreateAppLib();
  static void CancelAllHttpRequests();

  ZynApiAnswer<SetConfigResultInternal> Init(const ZynAppLibConfig& config);
  std::error_code SetWorkflowParams(const ZynWorkflowParams& params);
  InMemoryStorage* GetRuntimeStore();
  void ClearCachedUserData();
  int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);
  ZynApiAnswer<GetPrincipalApiResult> GetPrincipal();
  ZynApiAnswer<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);
  std::error_code SetProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk);
  ZynApiAnswer<GetProxyCredentialsApiResult> GetProxyCredentials();
  ZynApiAnswer<GetKeyrixAccessTokenApiResult> KeyrixAccessToken(bool forceRefresh);
  std::pair<std::error_code, std::string> GetConnectorStatus();
  ZynApiAnswer<GetKeyrixContinueTokenApiResult> KeyrixContinueToken(const std::string& bearerToken,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
};

}  // namespace orvix::zyn

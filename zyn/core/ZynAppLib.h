// The sign-in SDK's public entry object: applies the application's configuration and workflow
// parameters and hands the sign-in operations to ZynCommonLib once the SDK is configured.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "zyn/core/ZynAppLibConfig.h"
#include "zyn/identity/keyrix/ZynApiResults.h"
#include "zyn/identity/workflow/WorkflowParams.h"

namespace orvix::zyn {

class GetZynProfileResult;
class InMemoryStorage;
class WorkflowResult;
struct GetZynProfileResultInternal;

// The answer of Init; it carries no data.
struct SetConfigResultInternal {};

template <typename T>
using ZynApiAnswer = std::pair<std::error_code, std::shared_ptr<T>>;

class ZynAppLib {
 public:
  // A fresh, unconfigured entry object replaces the current one; then the SDK's shared state is
  // reset. Answers whether there was a factory to reset.
  static bool CreateInstance();
  // The current entry object, made on the first call. Shared, so that one replaced by
  // CreateInstance lives on until the calls running on it have ended.
  static std::shared_ptr<ZynAppLib> GetInstance();

  // 3 "Already Configured" when called before on this object; otherwise configures the SDK.
  ZynApiAnswer<SetConfigResultInternal> Init(const ZynAppLibConfig& config);
  std::error_code SetWorkflowParams(const ZynWorkflowParams& params);
  bool IsInitialised() const { return initialised_.load(); }

  void ClearCachedUserData();
  std::error_code SetProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk);
  ZynApiAnswer<GetProxyCredentialsApiResult> GetProxyCredentials();
  int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl);

  // These answer 2 "Not Configured" with no result before Init.
  ZynApiAnswer<GetKeyrixAccessTokenApiResult> KeyrixAccessToken(bool forceRefresh);
  std::pair<std::error_code, std::string> GetConnectorStatus();
  ZynApiAnswer<GetKeyrixContinueTokenApiResult> KeyrixContinueToken(const std::string& bearerToken,
                                                                   const std::string& targetClientId,
                                                                   const std::string& targetRedirectUri,
                                                                   const std::string& targetScope,
                                                                   const std::string& targetResponseType);
  ZynApiAnswer<GetPrincipalApiResult> GetPrincipal();
  ZynApiAnswer<ProcessAuthResultApiResult> ProcessAuthorizationResult(const WorkflowResult& result);

  InMemoryStorage* GetRuntimeStore();

  // The profile sources of the controller (see ZynSDKInterface).
  APIStatusResult<GetZynProfileResultInternal> GetLatestZynProfile(const WorkflowResult* result,
                                                                   int32_t initialProfileDelivered,
                                                                   int32_t profileType);
  APIStatusResult<GetZynProfileResult> GetCachedZynProfile();
  APIStatusResult<GetZynProfileResult> GetPrefetchedZynProfile();

  ZynAppLib(const ZynAppLib&) = delete;
  ZynAppLib& operator=(const ZynAppLib&) = delete;
  ~ZynAppLib() = default;

 private:
  ZynAppLib() = default;

  const std::string name_ = "ZynAppLib";
  std::atomic<bool> initialised_{false};
};

}  // namespace orvix::zyn

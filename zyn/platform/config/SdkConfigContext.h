// The SDK's read-only record of how it was initialised: the application's identity and sign-in
// client, the facts that make up the user agent, the environment and the service addresses taken
// once from the endpoint table. Made at initialisation and owned by the component factory;
// immutable afterwards, so any thread may read it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/env/ZynEnvironment.h"

namespace orvix::zyn {

// The environment variable that replaces the default client secret. The secret is never logged.
inline constexpr char kDefaultClientSecretSetting[] = "ZYN_DEFAULT_CLIENT_SECRET";

class SdkConfigContext {
 public:
  // When any of client id, secret and scope is empty, all three take the defaults of the
  // environment (1-5; other environments keep what was given). Without `endpointConfig` a table
  // for the environment is made; a given one is taken over (the caller's pointer is left null).
  SdkConfigContext(const std::string& clientId, const std::string& clientSecret, const std::string& scope,
                   const std::string& appId, const std::string& appVersion, const std::string& sdkVersion,
                   const std::string& platformName, const std::string& osVersion, ZynEnvironment environment,
                   std::unique_ptr<internal::IOrvixEndpointConfig>* endpointConfig = nullptr);
  ~SdkConfigContext();
  SdkConfigContext(const SdkConfigContext&) = delete;
  SdkConfigContext& operator=(const SdkConfigContext&) = delete;

  const std::string& GetIdentityServiceHost() const { return identityServiceHost_; }
  const std::string& GetIngestUrl() const { return ingestUrl_; }
  const std::string& GetDelegatedSignInHost() const { return delegatedSignInHost_; }
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetClientSecret() const { return clientSecret_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetInterceptOrigin() const { return interceptOrigin_; }
  const std::string& GetAppId() const { return appId_; }
  const std::string& GetAppVersion() const { return appVersion_; }
  const std::string& GetSdkVersion() const { return sdkVersion_; }
  const std::string& GetPlatformName() const { return platformName_; }
  const std::string& GetOSVersion() const { return osVersion_; }
  ZynEnvironment GetEnvironment() const { return environment_; }
  // "ZYN Client/<sdk version> (<platform>/<os version>) [<local time stamp of construction>]".
  const std::string& GetUserAgent() const { return userAgent_; }
  internal::IOrvixEndpointConfig* GetEndpointConfig() const { return endpointConfig_.get(); }

 private:
  std::string identityServiceHost_;
  std::string clientId_;
  std::string clientSecret_;
  std::string scope_;
  std::string appId_;
  std::string appVersion_;
  std::string sdkVersion_;
  std::string platformName_;
  std::string osVersion_;
  std::string ingestUrl_;
  std::string delegatedSignInHost_;
  ZynEnvironment environment_;
  std::unique_ptr<internal::IOrvixEndpointConfig> endpointConfig_;
  std::string userAgent_;
  std::map<ZynEnvironment, std::string> defaultClientIds_;
  std::map<ZynEnvironment, std::string> defaultClientSecrets_;
  std::map<ZynEnvironment, std::string> defaultScopes_;
  std::string interceptOrigin_;
};

}  // namespace orvix::zyn

/*
 * Builds the SDK's fixed configuration record. It takes the caller's values, fills per-environment
 * defaults for the sign-in client, reads the service addresses once from the endpoint table and
 * assembles the user agent. Nothing is recomputed after construction.
 */
#include "zyn/platform/config/SdkConfigContext.h"

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

constexpr char kDefaultClientId[] = "bhm_wajigy3";
constexpr char kDefaultScope[] = "qbpeem,UmecqZQ";
// The secret the SDK ships with; kept scrambled and replaceable by its setting.
constexpr auto kShippedClientSecret = HideString("7c2e91b5-d3a8-4e60-b1f7-5a9d0c3e82b4");
static_assert(kShippedClientSecret.size() == 36);

constexpr char kUserAgentProduct[] = "ZYN Client";

// A non-empty ZYN_DEFAULT_CLIENT_SECRET setting wins; otherwise the shipped secret is revealed.
std::string DefaultClientSecret() {
  std::string secret;
  if (OSUtils::GetEnv(kDefaultClientSecretSetting, secret) && !secret.empty()) return secret;
  return RevealHiddenString(kShippedClientSecret);
}

}  // namespace

SdkConfigContext::SdkConfigContext(const std::string& clientId, const std::string& clientSecret,
                                   const std::string& scope, const std::string& appId, const std::string& appVersion,
                                   const std::string& sdkVersion, const std::string& platformName,
                                   const std::string& osVersion, ZynEnvironment environment,
                                   std::unique_ptr<internal::IOrvixEndpointConfig>* endpointConfig)
    : clientId_(clientId),
      clientSecret_(clientSecret),
      scope_(scope),
      appId_(appId),
      appVersion_(appVersion),
      sdkVersion_(sdkVersion),
      platformName_(platformName),
      osVersion_(osVersion),
      environment_(environment) {
  // The setting is read once, so every environment's default gets the same secret.
  const std::string secret = DefaultClientSecret();
  for (ZynEnvironment e = kEnvironmentDevelopment; e <= kEnvironmentProduction; ++e) {
    defaultClientIds_[e] = kDefaultClientId;
    defaultClientSecrets_[e] = secret;
    defaultScopes_[e] = kDefaultScope;
  }
  interceptOrigin_ = internal::GetInterceptOriginSetting();
  // A given table is moved out, which leaves the caller's pointer null; a null pointer, or one
  // that holds nothing, gets a new table for the environment.
  if (endpointConfig != nullptr && *endpointConfig) {
    endpointConfig_ = std::move(*endpointConfig);
  } else {
    endpointConfig_ = std::make_unique<internal::OrvixEndpointConfig>(environment_);
  }
  // If even one of the three is empty, all three are replaced together. For example, "cid", "" and
  // "scope" become the environment's default id, secret and scope, so the caller's "cid" is
  // dropped.
  if (clientId_.empty() || clientSecret_.empty() || scope_.empty()) {
    // An environment without defaults keeps what the caller gave.
    auto id = defaultClientIds_.find(environment_);
    auto secretEntry = defaultClientSecrets_.find(environment_);
    auto scopeEntry = defaultScopes_.find(environment_);
    // An environment missing from any of the maps keeps the caller's values, empty ones included.
    if (id != defaultClientIds_.end() && secretEntry != defaultClientSecrets_.end() &&
        scopeEntry != defaultScopes_.end()) {
      clientId_ = id->second;
      clientSecret_ = secretEntry->second;
      scope_ = scopeEntry->second;
    }
  }
  // The addresses are copied out of the table once, so later changes to the table do not reach
  // these getters.
  identityServiceHost_ = endpointConfig_->GetIdentityServiceHost();
  ingestUrl_ = endpointConfig_->GetIngestUrl();
  delegatedSignInHost_ = endpointConfig_->GetDelegatedSignInHost();
  // The time stamp is taken at construction, so the user agent stays the same for the life of the
  // object.
  userAgent_ = std::string(kUserAgentProduct) + "/" + sdkVersion_ + " " + "(" + platformName_ + "/" + osVersion_ +
               ")" + " " + "[" + FormatLocalTimestamp() + "]";
}

SdkConfigContext::~SdkConfigContext() = default;

}  // namespace orvix::zyn

/*
 * Resolves each service's base URL per environment from environment settings, reading them once in
 * the constructor through OSUtils::GetEnv, and hands out fixed request paths. BaseUrl turns one
 * HostSetting into a URL: the service's own setting, then the common base URL, then the default
 * host, followed by scheme and trailing-slash normalisation. The constructor fills five maps keyed
 * by ZynEnvironment, and each host getter goes through Lookup with the stored environment.
 * Development reuses stage's value for every service except log upload. The paths are constants
 * that do not depend on the environment.
 */
#include "zyn/platform/env/OrvixEndpointConfig.h"

#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::internal {
namespace {

// Paths start with "/" so they can be joined to base URLs that BaseUrl strips of trailing "/".
constexpr char kLogUploadPath[] = "/dravo/v1";
constexpr char kTokenPath[] = "/keyrix/token/v4";
constexpr char kProfilePath[] = "/keyrix/profile/v1";
constexpr char kInvalidateTokenPathV1[] = "/keyrix/invalidate_token/v1";
constexpr char kInvalidateTokenPathV2[] = "/keyrix/invalidate_token/v2";
constexpr char kJumpTokenPath[] = "/keyrix/jumptoken/v1";
constexpr char kAuthorizePath[] = "/keyrix/authorize/v3";
constexpr char kLogoutPath[] = "/keyrix/logout/v1";
constexpr char kFeatureFlagPath[] = "/fg/api/v2/feature";
constexpr char kIngestPath[] = "/ingest";

constexpr char kBaseUrlSetting[] = "ZYN_SERVICE_BASE_URL";

// One service address: its setting and the host used when nothing is set.
struct HostSetting {
  const char* setting;
  const char* defaultHost;
};

constexpr HostSetting kLogUploadDev{"ZYN_SERVICE_LOG_UPLOAD_DEV", "dravo-dev.orvix.example"};
constexpr HostSetting kLogUploadStage{"ZYN_SERVICE_LOG_UPLOAD_STAGE", "dravo-stage.orvix.example"};
constexpr HostSetting kLogUploadProd{"ZYN_SERVICE_LOG_UPLOAD_PROD", "dravo.orvix.example"};
constexpr HostSetting kIdentityStage{"ZYN_SERVICE_IDENTITY_STAGE", "keyrix-stage.orvix.example"};
constexpr HostSetting kIdentityProd{"ZYN_SERVICE_IDENTITY_PROD", "keyrix.orvix.example"};
constexpr HostSetting kIngestStage{"ZYN_SERVICE_INGEST_STAGE", "ingest-stage.orvix.example"};
constexpr HostSetting kIngestProd{"ZYN_SERVICE_INGEST_PROD", "ingest.orvix.example"};
constexpr HostSetting kDelegatedStage{"ZYN_SERVICE_DELEGATED_SIGNIN_STAGE", "signin-stage.orvix.example"};
constexpr HostSetting kDelegatedProd{"ZYN_SERVICE_DELEGATED_SIGNIN_PROD", "signin.orvix.example"};
constexpr HostSetting kFeatureFlagStage{"ZYN_SERVICE_FEATURE_FLAGS_STAGE", "fg-stage.orvix.example"};
constexpr HostSetting kFeatureFlagProd{"ZYN_SERVICE_FEATURE_FLAGS_PROD", "fg.orvix.example"};
constexpr HostSetting kIntercept{"ZYN_SERVICE_INTERCEPT", "intercept.orvix.example"};

// The base URL of a setting: its own value, else the common base URL, else the default host.
std::string BaseUrl(const HostSetting& host) {
  std::string value;
  // An empty value counts as unset, so it falls through to the common setting and then to the
  // default.
  if (!OSUtils::GetEnv(host.setting, value) || value.empty()) {
    if (!OSUtils::GetEnv(kBaseUrlSetting, value) || value.empty()) value = host.defaultHost;
  }
  if (value.find("://") == std::string::npos) value = "https://" + value;
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace

OrvixEndpointConfig::OrvixEndpointConfig() : OrvixEndpointConfig(kEnvironmentProduction) {}

OrvixEndpointConfig::OrvixEndpointConfig(ZynEnvironment environment) : environment_(environment) {
  logUploadHosts_ = {{kEnvironmentDevelopment, BaseUrl(kLogUploadDev)},
                     {kEnvironmentStage, BaseUrl(kLogUploadStage)},
                     {kEnvironmentProduction, BaseUrl(kLogUploadProd)}};
  // Computed once and shared by development and stage; only log upload has its own development
  // setting.
  const std::string identityStage = BaseUrl(kIdentityStage);
  identityServiceHosts_ = {{kEnvironmentDevelopment, identityStage},
                           {kEnvironmentStage, identityStage},
                           {kEnvironmentProduction, BaseUrl(kIdentityProd)}};
  const std::string ingestStage = BaseUrl(kIngestStage) + kIngestPath;
  ingestUrls_ = {{kEnvironmentDevelopment, ingestStage},
                 {kEnvironmentStage, ingestStage},
                 {kEnvironmentProduction, BaseUrl(kIngestProd) + kIngestPath}};
  const std::string delegatedStage = BaseUrl(kDelegatedStage);
  delegatedSignInHosts_ = {{kEnvironmentDevelopment, delegatedStage},
                           {kEnvironmentStage, delegatedStage},
                           {kEnvironmentProduction, BaseUrl(kDelegatedProd)}};
  const std::string featureFlagStage = BaseUrl(kFeatureFlagStage);
  featureFlagHosts_ = {{kEnvironmentDevelopment, featureFlagStage},
                       {kEnvironmentStage, featureFlagStage},
                       {kEnvironmentProduction, BaseUrl(kFeatureFlagProd)}};
}

std::string OrvixEndpointConfig::Lookup(const UrlMap& map) const {
  try {
    // An environment without an entry gives an empty text.
    auto found = map.find(environment_);
    return found == map.end() ? std::string() : found->second;
  } catch (...) {
    return {};
  }
}

std::string OrvixEndpointConfig::GetLogUploadHost() const { return Lookup(logUploadHosts_); }
// The path getters return constants whatever the environment.
std::string OrvixEndpointConfig::GetLogUploadPath() const { return kLogUploadPath; }
std::string OrvixEndpointConfig::GetIdentityServiceHost() const { return Lookup(identityServiceHosts_); }
std::string OrvixEndpointConfig::GetTokenPath() const { return kTokenPath; }
std::string OrvixEndpointConfig::GetProfilePath() const { return kProfilePath; }
std::string OrvixEndpointConfig::GetInvalidateTokenPathV1() const { return kInvalidateTokenPathV1; }
std::string OrvixEndpointConfig::GetInvalidateTokenPathV2() const { return kInvalidateTokenPathV2; }
std::string OrvixEndpointConfig::GetJumpTokenPath() const { return kJumpTokenPath; }
std::string OrvixEndpointConfig::GetAuthorizePath() const { return kAuthorizePath; }
std::string OrvixEndpointConfig::GetLogoutPath() const { return kLogoutPath; }
std::string OrvixEndpointConfig::GetIngestUrl() const { return Lookup(ingestUrls_); }
std::string OrvixEndpointConfig::GetDelegatedSignInHost() const { return Lookup(delegatedSignInHosts_); }
std::string OrvixEndpointConfig::GetFeatureFlagHost() const { return Lookup(featureFlagHosts_); }
std::string OrvixEndpointConfig::GetFeatureFlagPath() const { return kFeatureFlagPath; }

// Read on every call, unlike the per-instance maps, so a setting changed after construction shows
// up here.
std::string GetInterceptOriginSetting() { return BaseUrl(kIntercept); }

}  // namespace orvix::zyn::internal

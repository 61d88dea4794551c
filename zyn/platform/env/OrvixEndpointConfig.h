// The one place that knows the maker's service addresses: for each service its base URL per
// environment, and for each request its fixed path (base URLs end without "/", paths start with
// one). The hosts are settings, read at construction: ZYN_SERVICE_BASE_URL sets every base URL at
// once, ZYN_SERVICE_<SERVICE>_<ENVIRONMENT> one each (a value without "://" is a host and gets
// "https://"); unset, they are names under the reserved ".example" domain that reach nothing.
#pragma once

#include <map>
#include <string>

#include "zyn/platform/env/ZynEnvironment.h"

namespace orvix::zyn::internal {

class IOrvixEndpointConfig {
 public:
  virtual std::string GetLogUploadHost() const = 0;
  virtual std::string GetLogUploadPath() const = 0;
  virtual std::string GetIdentityServiceHost() const = 0;
  virtual std::string GetTokenPath() const = 0;
  virtual std::string GetProfilePath() const = 0;
  virtual std::string GetInvalidateTokenPathV1() const = 0;
  virtual std::string GetInvalidateTokenPathV2() const = 0;
  virtual std::string GetJumpTokenPath() const = 0;
  virtual std::string GetAuthorizePath() const = 0;
  virtual std::string GetLogoutPath() const = 0;
  // A full URL whose path is "/ingest".
  virtual std::string GetIngestUrl() const = 0;
  virtual std::string GetDelegatedSignInHost() const = 0;
  virtual std::string GetFeatureFlagHost() const = 0;
  virtual std::string GetFeatureFlagPath() const = 0;
  virtual ~IOrvixEndpointConfig() = default;
};

// Immutable once made. Base URLs of an environment without an entry (anything but 1, 2 and 5)
// are empty texts; the paths are always there. Development shares every address with stage but
// the log upload's.
class OrvixEndpointConfig : public IOrvixEndpointConfig {
 public:
  // Production.
  OrvixEndpointConfig();
  // The environment is kept as given, without normalisation.
  explicit OrvixEndpointConfig(ZynEnvironment environment);

  std::string GetLogUploadHost() const override;
  std::string GetLogUploadPath() const override;
  std::string GetIdentityServiceHost() const override;
  std::string GetTokenPath() const override;
  std::string GetProfilePath() const override;
  std::string GetInvalidateTokenPathV1() const override;
  std::string GetInvalidateTokenPathV2() const override;
  std::string GetJumpTokenPath() const override;
  std::string GetAuthorizePath() const override;
  std::string GetLogoutPath() const override;
  std::string GetIngestUrl() const override;
  std::string GetDelegatedSignInHost() const override;
  std::string GetFeatureFlagHost() const override;
  std::string GetFeatureFlagPath() const override;

  ZynEnvironment GetEnvironment() const { return environment_; }

 private:
  using UrlMap = std::map<ZynEnvironment, std::string>;
  std::string Lookup(const UrlMap& map) const;

  UrlMap logUploadHosts_;
  UrlMap identityServiceHosts_;
  UrlMap ingestUrls_;
  UrlMap delegatedSignInHosts_;
  ZynEnvironment environment_;
  UrlMap featureFlagHosts_;
};

// The origin of the maker's workflow intercept service (setting ZYN_SERVICE_INTERCEPT, or the base
// URL setting), without a trailing "/".
std::string GetInterceptOriginSetting();

}  // namespace orvix::zyn::internal

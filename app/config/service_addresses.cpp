// The addresses of the maker's web services, derived from the environment.
#include "app/collaborators/user_profile.h"
#include "app/config/config_xml.h"
#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "compat/address/address_for_log.h"

namespace {

constexpr const char* kModule = "ConfigXml";

constexpr const char* kPackageServiceOverride = "packageServiceUrl";
constexpr const char* kFeatureServiceOverride = "featureServiceUrl";
constexpr const char* kProductServiceOverride = "productServiceUrl";

constexpr const char* kPackageServicePath = "/core/v1/applications";
constexpr const char* kFeatureServicePath = "/orvix-ffc-external/core/v3/features";
constexpr const char* kProductServicePath =
    "/core/v5/products/all?channel=lum&channel=sti&channel=services&channel=mobileApps";
constexpr const char* kDeepLinkParamsServicePath = "/orvix-ffc-external/core/v1/qev/params";

}  // namespace

std::string ConfigXml::getServiceBaseUrl(bool cdn) const {
  const std::string environment = getEnvironment();
  app::ServiceClass serviceClass = app::ServiceClass::Production;
  if (isStageEnvironment())
    serviceClass = app::ServiceClass::Stage;
  else if (environment == "QE")
    serviceClass = app::ServiceClass::QE;
  return app::ServiceHosts::instance().baseUrl(serviceClass, cdn);
}

std::optional<std::string> ConfigXml::acceptedOverride(const char* key) const {
  if (!hasValue(key)) return std::nullopt;
  const std::string value = getValue(key);
  // An empty override names no host and gives an empty address, as configured. Any other
  // override can come from unsigned sources (the disk image's property list, the shared
  // configuration file), and the bearer token follows the feature address: only the maker's
  // hosts are accepted.
  if (value.empty() || app::ServiceHosts::instance().isOverrideAllowed(value)) return value;
  qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Refused %s override %s: host not allowed", key,
         compat::addressForLog(value).c_str());
  return std::nullopt;
}

std::string ConfigXml::getPackageServiceUrl() const {
  if (auto url = acceptedOverride(kPackageServiceOverride)) return *url;
  return getServiceBaseUrl(true) + kPackageServicePath;
}

std::string ConfigXml::getFeatureServiceUrl() const {
  if (auto url = acceptedOverride(kFeatureServiceOverride)) return *url;
  return getServiceBaseUrl(false) + kFeatureServicePath;
}

std::string ConfigXml::getProductServiceUrl() const {
  if (auto url = acceptedOverride(kProductServiceOverride)) return *url;
  bool signedIn = false;
  if (ApplicationContext* ctx = ApplicationContext::peekInstance(); ctx && ctx->userProfile)
    signedIn = ctx->userProfile->checkIfUserLoggedIn();
  return getServiceBaseUrl(!signedIn) + kProductServicePath;
}

std::string ConfigXml::getDeepLinkParamsServiceUrl() const {
  return getServiceBaseUrl(false) + kDeepLinkParamsServicePath;
}

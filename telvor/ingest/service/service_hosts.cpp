/*
 * Resolves a service's address by finding its row in kHosts and trying, in order, the row's own
 * setting, the shared base-URL setting and the row's built-in name; the settings are read again on
 * every call.
 */
#include "telvor/ingest/service/service_hosts.h"

#include "telvor/core/utils/string_utils.h"

namespace telvor::service {
namespace {

constexpr const char* kBaseUrlSetting = "TELVOR_SERVICE_BASE_URL";

struct HostSetting {
  ServiceRole role;
  Environment environment;
  const char* setting;
  const char* defaultHost;
};

constexpr HostSetting kHosts[] = {
    {ServiceRole::ingest, Environment::prod, "TELVOR_SERVICE_INGEST_PROD", "telvor-ingest.orvix.example"},
    {ServiceRole::ingest, Environment::stage, "TELVOR_SERVICE_INGEST_STAGE", "telvor-ingest-stage.orvix.example"},
    {ServiceRole::identity, Environment::prod, "TELVOR_SERVICE_IDENTITY_PROD", "keyrix.orvix.example"},
    {ServiceRole::identity, Environment::stage, "TELVOR_SERVICE_IDENTITY_STAGE", "keyrix-stage.orvix.example"},
    {ServiceRole::permission, Environment::prod, "TELVOR_SERVICE_PERMISSION_PROD", "quor.orvix.example"},
    {ServiceRole::permission, Environment::stage, "TELVOR_SERVICE_PERMISSION_STAGE", "quor-stage.orvix.example"},
    {ServiceRole::feedback, Environment::prod, "TELVOR_SERVICE_FEEDBACK", "feedback-cdn.orvix.example"},
    {ServiceRole::feedback, Environment::stage, "TELVOR_SERVICE_FEEDBACK", "feedback-cdn.orvix.example"},
};

}  // namespace

std::string serviceHost(ServiceRole role, Environment environment) {
  // Any environment other than stage uses the prod rows.
  if (environment != Environment::stage) environment = Environment::prod;
  for (const HostSetting& host : kHosts) {
    if (host.role != role || host.environment != environment) continue;
    std::string value;
    // An empty setting counts as unset and falls through to the next source.
    if (utils::getEnv(host.setting, value) && !value.empty()) return value;
    // Reached only when the service's own setting is missing or empty.
    if (utils::getEnv(kBaseUrlSetting, value) && !value.empty()) return value;
    return host.defaultHost;
  }
  // Reached only for a role that has no row for the environment.
  return {};
}

}  // namespace telvor::service

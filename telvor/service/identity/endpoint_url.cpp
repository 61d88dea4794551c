/*
 * Looks up a service's base URL for an environment in the session configuration, and appends
 * request paths to base URLs. Both endpoint functions share one template: a selector picks the
 * ServiceMap, the environment is looked up inside the provider's read callback, and a scheme is
 * added to the result afterwards.
 */
#include "telvor/service/identity/endpoint_url.h"

#include <stdexcept>

#include "telvor/ingest/session/session_config_provider.h"

namespace telvor {
namespace {

using service::config::ServiceMap;
using SessionConfig = service::config::session::Config;

template <class Select>
std::string endpointUrl(SessionConfigProvider& provider, Environment environment, Select select) {
  const std::string urn = provider.read([&](const SessionConfig& c) {
    const ServiceMap& map = select(c);
    const auto it = map.find(environment);
    // A missing environment throws out_of_range from inside the read callback.
    if (it == map.end()) throw std::out_of_range("unordered_map::at: key not found");
    return it->second.urn;
  });
  return urn.find("://") == std::string::npos ? "https://" + urn : urn;
}

}  // namespace

std::string identityEndpointUrl(SessionConfigProvider& provider, Environment environment) {
  return endpointUrl(provider, environment, [](const SessionConfig& c) -> const ServiceMap& {
    return c.reserved.identity.endpoint;
  });
}

std::string permissionEndpointUrl(SessionConfigProvider& provider, Environment environment) {
  return endpointUrl(provider, environment, [](const SessionConfig& c) -> const ServiceMap& {
    return c.reserved.permission.endpoint;
  });
}

namespace service {

std::string joinUrl(const std::string& base, const std::string& path) {
  std::string url = base;
  if (url.empty() || url.back() != '/') url += '/';
  // One leading slash of the path is skipped, so base "a/" with path "/b" and base "a" with path
  // "b" both give "a/b". An empty base gives "/" followed by the path.
  url.append(path, !path.empty() && path.front() == '/' ? 1 : 0, std::string::npos);
  return url;
}

}  // namespace service
}  // namespace telvor

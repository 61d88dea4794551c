// The base URLs of the identity and the permission service for an environment, and how a
// request path is put after a base URL.
#pragma once

#include <string>

#include "telvor/core/types/types.h"

namespace telvor {

class SessionConfigProvider;

// The urn of reserved.identity.endpoint (reserved.permission.endpoint) for the environment,
// read under the configuration's lock, with "https://" in front unless it already holds "://".
// Throws std::out_of_range when the configuration has no entry for the environment.
std::string identityEndpointUrl(SessionConfigProvider& provider, Environment environment);
std::string permissionEndpointUrl(SessionConfigProvider& provider, Environment environment);

namespace service {
// The base, one "/" and the path (a leading "/" of the path is not doubled).
std::string joinUrl(const std::string& base, const std::string& path);
}  // namespace service

}  // namespace telvor

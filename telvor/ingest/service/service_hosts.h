// Where the maker's web services are. Every address is a setting read when it is asked for:
// TELVOR_SERVICE_<SERVICE>_<ENVIRONMENT> (TELVOR_SERVICE_FEEDBACK for both environments), else
// TELVOR_SERVICE_BASE_URL for all of them, else a name under the reserved ".example" domain
// that reaches nothing. A value may be a host or a base URL with its scheme.
#pragma once

#include <string>

#include "telvor/core/types/types.h"

namespace telvor::service {

enum class ServiceRole { ingest, identity, permission, feedback };

// The configured value for the role in the environment (prod for any value but stage).
std::string serviceHost(ServiceRole role, Environment environment);

}  // namespace telvor::service

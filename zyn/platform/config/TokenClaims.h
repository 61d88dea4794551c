// Reading the claims of the identity service's device tokens (JSON Web Tokens) without checking
// their signature.
#pragma once

#include <string>

namespace orvix::zyn {

// Reads the claims "device_id", "user_id", "id" and "client_id" of `token`'s payload into the
// outputs (empty for an absent claim). False, outputs untouched and nothing logged, when the
// token does not split into exactly three parts; false with one error line under `component`
// when the payload is not JSON or its claims cannot be read.
bool ParseJwtClaims(const std::string& component, const std::string& token, std::string& deviceId,
                    std::string& userId, std::string& id, std::string& clientId);

}  // namespace orvix::zyn

// The identity service's profile request.
#pragma once

#include <string>

#include "telvor/core/http/request.h"

namespace telvor::service::keyrix {

// GET base + "/keyrix/profile" with "Authorization: Bearer <token>" and no body.
http::Request makeProfileRequest(const std::string& baseUrl, const std::string& accessToken);

}  // namespace telvor::service::keyrix

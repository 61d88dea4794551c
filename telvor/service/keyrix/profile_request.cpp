/*
 * Builds the identity service's profile GET request from a base URL and a bearer token.
 */
#include "telvor/service/keyrix/profile_request.h"

#include "telvor/service/identity/endpoint_url.h"

namespace telvor::service::keyrix {

http::Request makeProfileRequest(const std::string& baseUrl, const std::string& accessToken) {
  http::Request request;
  request.verb = http::Verb::GET;
  // joinUrl adds the single separating "/".
  request.url = joinUrl(baseUrl, "keyrix/profile");
  request.headers["Authorization"] = "Bearer " + accessToken;
  return request;
}

}  // namespace telvor::service::keyrix

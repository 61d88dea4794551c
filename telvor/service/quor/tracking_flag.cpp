/*
 * Reads the tracking flag from the answer, tests it for opt-out, and builds the tracking-flag GET
 * request, which sends the token in an Access-Token header.
 */
#include "telvor/service/quor/tracking_flag.h"

#include "telvor/core/utils/string_utils.h"
#include "telvor/service/identity/endpoint_url.h"

namespace telvor::service::quor {

void TrackingFlagParser::onString(const std::string& name, const std::string& value) {
  // Only the top-level string member named "tracking_flag" is stored; a later duplicate overwrites
  // it.
  if (name == "tracking_flag") target->value = value;
}

// Any other value, empty included, does not count as opt-out.
bool isOptOut(const TrackingFlag& flag) { return utils::caseInsensitiveEquals(flag.value, "Opt-out"); }

http::Request makeTrackingFlagRequest(const std::string& baseUrl, const std::string& accessToken) {
  http::Request request;
  request.verb = http::Verb::GET;
  request.url = joinUrl(baseUrl, "fetch_user_tracking_flag");
  request.headers["Access-Token"] = accessToken;
  return request;
}

}  // namespace telvor::service::quor

// The privacy tracking flag of the signed-in user: the record, the handler that reads it from
// the service's answer, the opt-out test and the request.
#pragma once

#include <string>

#include "telvor/core/http/request.h"
#include "telvor/core/json/parser.h"

namespace telvor::service::quor {

struct TrackingFlag {
  std::string value;  // the answer's top-level string "tracking_flag", or empty
};

class TrackingFlagParser : public JsonDefaultParser {
 public:
  explicit TrackingFlagParser(TrackingFlag* target) : target(target) {}
  void onString(const std::string& name, const std::string& value) override;

 private:
  TrackingFlag* target;  // not owned
};

// "Opt-out" in any ASCII letter case, nothing more or less.
bool isOptOut(const TrackingFlag& flag);

// GET base + "/fetch_user_tracking_flag" with "Access-Token: <token>" and no body.
http::Request makeTrackingFlagRequest(const std::string& baseUrl, const std::string& accessToken);

}  // namespace telvor::service::quor

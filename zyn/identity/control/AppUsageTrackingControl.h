// Application-usage tracking settings from the server's control settings. Stored with them;
// nothing in the SDK acts on them yet.
#pragma once

#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace orvix::zyn::internal {

struct AppUsageTrackingControl {
  bool enabledTracking = false;
  bool protectTrackedData = false;
  std::vector<std::string> eventsToTrack;
  std::string name = "AppUsageTrackingControl";

  // Reads the two flags (false when absent) and appends the texts of an "eventsToTrack" array
  // (a member of another type is ignored). A value that cannot be converted clears both flags
  // and the list and writes an Error line under "AppUsageTrackingControl".
  void FromJson(const Json::Value& json);
};

}  // namespace orvix::zyn::internal

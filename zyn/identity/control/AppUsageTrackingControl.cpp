/*
 * Fills the usage tracking settings from one JSON object, and falls back to tracking off when a
 * member holds a value jsoncpp cannot convert.
 */
#include "zyn/identity/control/AppUsageTrackingControl.h"

#include <json/json.h>

#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn::internal {

void AppUsageTrackingControl::FromJson(const Json::Value& json) {
  try {
    enabledTracking = json["enabledTracking"].asBool();
    protectTrackedData = json["protectTrackedData"].asBool();
    const Json::Value& events = json["eventsToTrack"];
    if (events.isArray()) {
      // Appends to whatever the list already holds; a member that is an array or object throws and
      // ends in the catch below.
      for (const Json::Value& event : events) eventsToTrack.push_back(event.asString());
    }
  } catch (const Json::Exception&) {
    enabledTracking = false;
    protectTrackedData = false;
    eventsToTrack.clear();
    ZynLog(name.c_str(), kLogError, nullptr, "Usage tracking settings hold a value of the wrong type; tracking off");
  }
}

}  // namespace orvix::zyn::internal

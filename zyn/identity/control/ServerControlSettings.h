// Applying the server's control settings: one JSON object whose members tune logging, usage
// tracking, request throttling, browser sign-in and keychain routing. Other members are ignored.
#pragma once

#include <memory>

#include "zyn/identity/control/AppUsageTrackingControl.h"
#include "zyn/platform/logging/LogControl.h"

namespace Json {
class Value;
}

namespace orvix::zyn::internal {

// What a settings object gave besides the process-wide switches.
struct ServerControlSettings {
  // From a "logControl" object over the defaults; null without one.
  std::shared_ptr<LogControl> logControl;
  // From an "appUsageTrackingControl" object; null without one.
  std::shared_ptr<AppUsageTrackingControl> appUsageTrackingControl;
};

// Reads `settings` (an object; null counts as one without members) into `out` and applies the
// switches to ServerConfiguredControlProfile: "zynDisableExternalBrowserAuth" first, then
// "zynKeychainRouteToZYNU", each reset (false, 0) when absent. False, with an Error line and
// nothing applied or changed in `out`, when the root is of another type or a switch cannot be
// converted (a text, a negative or too large mask).
bool ApplyServerControlSettings(const Json::Value& settings, ServerControlSettings& out);

}  // namespace orvix::zyn::internal

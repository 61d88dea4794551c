/*
 * Checks the server's control settings object and applies it in two stages. First the two switches
 * are converted. Only when both succeed are the logging, usage tracking and throttling sections
 * read and the switches stored on the profile. Sections that are objects become fresh values
 * handed back through out, while throttling goes straight to its own process-wide instance.
 */
#include "zyn/identity/control/ServerControlSettings.h"

#include <json/json.h>

#include <cstdint>

#include "zyn/identity/control/ServerConfiguredControlProfile.h"
#include "zyn/identity/keyrix/KeyrixThrottling.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn::internal {
namespace {

constexpr char kComponent[] = "ServerConfiguredControlProfile";
constexpr char kLogControl[] = "logControl";
constexpr char kAppUsageTrackingControl[] = "appUsageTrackingControl";
constexpr char kDisableExternalBrowserAuth[] = "zynDisableExternalBrowserAuth";
constexpr char kKeychainRouteToZynu[] = "zynKeychainRouteToZYNU";

}  // namespace

bool ApplyServerControlSettings(const Json::Value& settings, ServerControlSettings& out) {
  // Null passes: every lookup then yields null, so both switches reset to false and 0 and no
  // section is read.
  if (!settings.isObject() && !settings.isNull()) {
    ZynLog(kComponent, kLogError, nullptr, "Server control settings are not an object; nothing applied");
    return false;
  }
  // Both switches are converted before anything changes, so a bad value leaves no half-applied
  // settings behind.
  bool externalBrowserAuthDisabled = false;
  uint32_t keychainRouteMask = 0;
  try {
    externalBrowserAuthDisabled = settings[kDisableExternalBrowserAuth].asBool();
    keychainRouteMask = settings[kKeychainRouteToZynu].asUInt();
  } catch (const Json::Exception& error) {
    ZynLog(kComponent, kLogError, nullptr, "Server control settings hold a bad switch (%s); nothing applied",
           error.what());
    return false;
  }

  ServerControlSettings read;
  if (settings[kLogControl].isObject()) {
    read.logControl = std::make_shared<LogControl>();
    read.logControl->FromJson(settings[kLogControl]);
  }
  if (settings[kAppUsageTrackingControl].isObject()) {
    read.appUsageTrackingControl = std::make_shared<AppUsageTrackingControl>();
    read.appUsageTrackingControl->FromJson(settings[kAppUsageTrackingControl]);
  }

  // Throttling is applied here directly, not through out, so it takes effect before out is
  // assigned.
  if (settings[kKeyrixThrottlingConfigMember].isObject()) {
    ThrottlingConfig::GetInstance()->FromJson(settings[kKeyrixThrottlingConfigMember]);
  }

  ServerConfiguredControlProfile* profile = ServerConfiguredControlProfile::GetInstance();
  profile->SetExternalBrowserAuthDisabled(externalBrowserAuthDisabled);
  profile->SetKeychainRouteMask(static_cast<int32_t>(keychainRouteMask));
  // Both pointers are replaced, so a section missing now leaves null in out even if an earlier
  // call had filled it.
  out = std::move(read);
  return true;
}

}  // namespace orvix::zyn::internal

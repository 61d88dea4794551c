/*
 * Builds the attributes shared by analytics events: a local timestamp with milliseconds and a
 * colon-separated zone, the category and consumer names, the platform and the OS version with
 * bitness. Helpers also read the CPU name and the first stored workflow id. Each helper reads the
 * clock, hardware or OS functions afresh, and on failure logs or returns an empty value.
 */
#include "telemetry/telvor_ingest_common_data.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "compat/platform/clock.h"
#include "foundation/files/file_utils.h"
#include "foundation/hardware/hardware_utils_mac.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/strings/platform_support.h"
#include "foundation/system/os_info.h"
#include "telemetry/analytics_framework.h"

namespace {
constexpr const char* kModule = "TelvorIngestCommonData";
}

std::string TelvorIngestCommonData::getTimeStamp() {
  using namespace std::chrono;
  const auto now = compat::clock().wallNow();
  const auto sinceEpoch = now.time_since_epoch();
  const auto seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
  // The remainder gives the millisecond part: 5123 ms since the epoch gives 5 seconds and 123
  // milliseconds.
  const int millis = static_cast<int>(duration_cast<milliseconds>(sinceEpoch).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[64];
  char zone[16];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The zone is written as, for example, "+0200".
  std::strftime(zone, sizeof zone, "%z", &local);  // sign and four digits
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%s.%03d%s", date, millis, zone);
  std::string text = stamp;
  // The guard keeps the substr calls below within range.
  if (text.size() < 2) return text;
  // The zone reads like +02:00.
  char buffer[256];
  // The last two characters are split off, so "...+0200" becomes "...+02:00".
  std::snprintf(buffer, sizeof buffer, "%s:%s", text.substr(0, text.size() - 2).c_str(),
                text.substr(text.size() - 2).c_str());
  return buffer;
}

std::string TelvorIngestCommonData::getCpuName(const char* module) {
  std::map<std::string, std::string> details;
  // On failure the warning is logged under the caller's module, and the name is empty.
  if (!HardwareUtilsMac::GetCPUDetails(details)) {
    zuvu::utilLog(nullptr, module, zuvu::LOG_LEVEL_WARN, "Failed to get hardware CPU parameters from the machine");
    return {};
  }
  auto it = details.find("name");
  return it == details.end() ? std::string() : it->second;
}

std::string TelvorIngestCommonData::getWorkflowId() {
  // Only the first of kWorkflowIdFiles is read; the id is empty when the path is unknown or the
  // read fails.
  std::string path = telemetry::workflowIdFilePath(telemetry::kWorkflowIdFiles[0]);
  if (path.empty()) return {};
  std::string id;
  return telemetry::readWorkflowIdFile(path, id) ? id : std::string();
}

std::string TelvorIngestCommonData::getPlatform() {
  int architecture = 0;
  GetCurrentOSArchitecture(architecture);
  // A translated architecture on an unsupported platform is reported as "NA".
  if (architecture == kOSArchitectureTranslated && !IsPlatformSupported()) return "NA";
  return telemetry::getPlatformName();
}

bool TelvorIngestCommonData::getCommonData(std::map<std::string, std::string>& data, std::string& timeStamp) {
  // The same stamp is used for start and end, so the event has no duration; the call always
  // returns true.
  timeStamp = getTimeStamp();
  data["event.category"] = kEventCategory;
  data["event.offline"] = "false";
  data["event.dts_start"] = timeStamp;
  data["event.dts_end"] = timeStamp;
  const std::string osVersion = getOsVersionText(kModule);
  data["consumer.name"] = kConsumerName;
  data["source.platform"] = getPlatform();
  data["source.os_version"] = osVersion;
  return true;
}

std::string TelvorIngestCommonData::getOsVersionText(const char* module) {
  int bitness = 0;
  std::string bitnessText;
  if (GetCurrentOSBitness(bitness)) {
    zuvu::utilLog(nullptr, module, zuvu::LOG_LEVEL_TRACE, "os bitness Received is  %d", bitness);
    bitnessText = std::to_string(bitness);
  } else {
    zuvu::utilLog(nullptr, module, zuvu::LOG_LEVEL_WARN, "Error getting the OS Bitness");
  }
  OSVersion version;
  std::string versionText;
  GetCurrentOSVersion(version);
  GetOSVersionStringFromOSVersion(version, versionText);
  // Version "10.15.7" with bitness 64 gives "10.15.7:64"; when bitness is unknown the text is
  // "10.15.7:".
  return versionText + ":" + bitnessText;
}

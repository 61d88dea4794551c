// The hardware summary: one JSON document describing the machine (OS, volumes, memory,
// processor with its SIMD sets, screen density, graphics and displays, the desktop
// application's version), returned as text and kept in the file "hardwareConfig.json".
#pragma once

#include <string>
#include <vector>

namespace Json {
class Value;
}
namespace zuvu {
class Logger;
}

// The architecture values of GetCurrentOSArchitecture that GetHWSIMDDetails tells apart.
namespace hw_architecture {
constexpr int kAppleSilicon = 2;  // CPUID is not probed
}

class HardwareUtils {
 public:
  HardwareUtils() = delete;

  // Fills text with the summary, or with the content of the marker file
  // "HWCheckMarker.trace" when that exists (then nothing is probed or written). incomplete
  // (when given) is set to true, never cleared, when a probe gave nothing. False only when
  // the collection ended with an exception; a failed write of the file still gives true.
  // logger goes to the file operations.
  static bool FetchHardwareSummary(std::string& text, zuvu::Logger* logger, bool* incomplete = nullptr);

  // Adds every member but "os" to document; members whose probes fail are left out.
  static void collectHardwareDetails(Json::Value& document, zuvu::Logger* logger, bool* incomplete);

  // The SIMD instruction sets the processor reports and its vendor text. True when the
  // highest standard CPUID leaf is above 0; on Apple silicon an empty list and true.
  static bool GetHWSIMDDetails(int architecture, std::vector<std::string>& names, std::string& vendor);
};

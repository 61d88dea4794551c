// Reading the graphics processors and their displays from the system profiler's XML report
// ("-xml SPDisplaysDataType").
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zuvu::hw {

using TextMap = std::map<std::string, std::string>;

// One object per display (a graphics processor without displays gives one object with
// width and height "0"): gpuModelName, vRAMInMB, widthInPixels, heightInPixels, isPrimary.
// False when the report is not a property-list array whose first element has a non-empty
// "_items" array.
bool parseDisplayReport(const std::string& xml, std::vector<TextMap>& displays);

// The vRAMInMB text of a VRAM value: "1536 MB" -> "1536", "8 GB" -> "8000",
// "512 KB" -> "0.512000"; "" unless the value is exactly two blank-separated parts.
std::string vramInMB(const std::string& value);

}  // namespace zuvu::hw

/*
 * Formats byte and hertz counts as the summary's text figures; RAM uses binary GiB (1073741824
 * bytes), while free space uses decimal GB (1e9 bytes).
 */
#include "foundation/hardware/hardware_figures.h"

#include <cstdio>

namespace zuvu::hw {

std::string ramInGBText(uint64_t bytes) { return std::to_string(bytes / 1073741824ULL); }

std::string freeSpaceInGBText(uint64_t bytes) {
  float gb = static_cast<float>(static_cast<double>(bytes) / 1e9);
  char text[64];
  std::snprintf(text, sizeof text, "%.2lf", static_cast<double>(gb));
  return text;
}

std::string frequencyInGHzText(uint64_t hz) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2lf", static_cast<double>(hz) / 1e9);
  return text;
}

bool isPrimaryVolume(const std::string& systemDrive, const std::string& volumeName) {
  // A plain substring test: a volume named "HD" matches a system drive named "Macintosh HD".
  return systemDrive.find(volumeName) != std::string::npos;
}

}  // namespace zuvu::hw

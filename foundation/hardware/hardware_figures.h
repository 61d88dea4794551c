// The text forms of the hardware summary's figures.
#pragma once

#include <cstdint>
#include <string>

namespace zuvu::hw {

// Whole GiB, rounded down: 16 GiB gives "16", one byte less "15".
std::string ramInGBText(uint64_t bytes);
// Decimal GB with two decimals, computed in single precision: 2.5e9 bytes give "2.50".
std::string freeSpaceInGBText(uint64_t bytes);
// GHz with two decimals; the count of Hz is 64-bit so that fast processors do not wrap.
std::string frequencyInGHzText(uint64_t hz);
// "true" when the system volume's name contains the volume's name (as the check expects).
bool isPrimaryVolume(const std::string& systemDrive, const std::string& volumeName);

}  // namespace zuvu::hw

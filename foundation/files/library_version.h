// The version of a shared library, read from the info property list embedded in it (an ELF
// section named "__info_plist"). (FileUtils is a class and cannot be reopened, so these live
// in their own class.)
#pragma once

#include <string>

namespace zuvu {
class Logger;
}
struct VersionRecord;

class LibraryVersionUtils {
 public:
  LibraryVersionUtils() = delete;

  // Fills record from the CFBundleVersion of the library's embedded property list. False
  // ("not found", record untouched) for anything but a readable 64-bit little-endian ELF
  // with that section and key, or a universal file (handed to the universal variant).
  static bool GetDynamicLibraryVersion(const std::string& path, VersionRecord& record,
                                       zuvu::Logger* logger = nullptr);

  // The same for a universal file: the image that its first architecture record locates.
  static bool GetUniversalDynamicLibraryVersion(const std::string& path, VersionRecord& record,
                                                zuvu::Logger* logger = nullptr);
};

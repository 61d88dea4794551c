// Checks of the temporary folder into which every run unpacks, and the task-manager opener.
#pragma once

#include <string>

namespace QevUtils {

// The permission bits of "/private/tmp" as decimal text; false (logged) when the path or
// its permissions cannot be read.
bool getPrivateTmpDirectoryPermission(std::string& out);
// The same for the temporary folder itself ("/tmp", not followed when it is a link).
bool getTmpDirectoryPermission(std::string& out);
// True only for the decimal text "1023" (mode 01777).
bool isPrivateTmpPermissionDefault(const std::string& text);
// True only for the decimal text "493" (mode 0755).
bool isTmpPermissionDefault(const std::string& text);
// True when a new folder can be made in the temporary folder (it is left in place), or
// when both folders still have their default modes (the failure lies elsewhere).
bool isTmpAccessible();
// Opens the system's activity monitor ("open -a" with argv, no shell); true on exit 0.
bool openActivityMonitor();

namespace detail {
// isTmpAccessible against given folders (the temporary folder and its "/private" twin), so
// tests can point the checks at folders they own.
bool isTmpAccessibleAt(const std::string& tmpFolder, const std::string& privateTmpFolder);
}  // namespace detail

}  // namespace QevUtils

// Copying a folder's content for asset execution, and the User-Agent of validation downloads.
#pragma once

#include <string>

namespace orvix::PackageDownloadManager {

// Copies the folder source to destination in up to four attempts, 100 ms apart. An existing
// destination folder refuses the copy with keepExisting, else it is removed when empty.
// False when the source is no folder, or every attempt failed.
bool copyAssets(const std::string& source, const std::string& destination, bool keepExisting);

// "Lumora/6.5.0.348/Mac-<major>.<minor>" of the running system.
std::string buildUserAgent();

}  // namespace orvix::PackageDownloadManager

/*
 * Copies a mounted or unpacked asset folder to its destination with a few timed retries, and
 * builds the User-Agent text from the running system's version.
 */
#include "download/pdm/assets/copy_assets.h"

#include <cerrno>
#include <cstring>

#include "compat/platform/clock.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/files/file_utils.h"
#include "foundation/system/os_info.h"

namespace orvix::PackageDownloadManager {

namespace {
constexpr int kCopyAttempts = 4;
constexpr int64_t kCopyPauseMs = 100;
}  // namespace

bool copyAssets(const std::string& source, const std::string& destination, bool keepExisting) {
  bool isFolder = false;
  if (!FileUtils::fileExistsAtPath(source, isFolder) || !isFolder) return false;
  zuvu::Logger* logger = PdmLogger::getInstance().get();
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    bool destinationIsFolder = false;
    // Checked again on every attempt, so a folder left behind by a failed copy is refused or
    // removed before the next try.
    if (FileUtils::fileExistsAtPath(destination, destinationIsFolder) && destinationIsFolder) {
      if (keepExisting) return false;
      FileUtils::deleteDirectory(destination, false, logger, false, true);
    }
    // Cleared so that a copy failure which sets no errno is logged as a plain failure rather than
    // with an older error.
    errno = 0;
    if (FileUtils::copyFile(source, destination, false, logger)) return true;
    pdmError(kTagAction, "Failed to copy assests from:%s to:%s with error:%s", source.c_str(), destination.c_str(),
             errno ? std::strerror(errno) : "copy failed");
    compat::sleepMs(kCopyPauseMs);
  }
  // Every attempt failed: the caller must not take this for a copied folder.
  return false;
}

std::string buildUserAgent() {
  OSVersion version;
  GetCurrentOSVersion(version);
  // Major 12 and minor 3, for instance, end the text with Mac-12.3.
  return "Lumora/6.5.0.348/Mac-" + std::to_string(version.major) + "." + std::to_string(version.minor);
}

}  // namespace orvix::PackageDownloadManager

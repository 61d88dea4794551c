/*
 * Unpacks a downloaded ZIP asset into its destination with a fixed number of immediate retries.
 */
#include "download/pdm/assets/zip_asset.h"

#include "download/pdm/assets/action_base.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/zip/unzip_handler.h"

namespace orvix::PackageDownloadManager {

namespace {
constexpr int kUnzipAttempts = 3;
}

int32_t ZIPAsset::extract() {
  UnzipHandler unzip(nullptr, PdmLogger::getInstance().get());
  const std::string source = getLocalPath();
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    // Attempts follow each other with no pause; the first success returns, and only three failures
    // reach the warnings.
    if (unzip.extractZip(source.c_str(), destination().c_str(), false, -1)) return ACTION_DONE;
  }
  pdmWarn(kTagZipAsset, "Error in unZip even after %d attempts. Source Package to unzip was: %s", kUnzipAttempts,
          source.c_str());
  pdmWarn(kTagZipAsset, "Error in creating the process for extraction.");
  return ACTION_FAILED;
}

}  // namespace orvix::PackageDownloadManager

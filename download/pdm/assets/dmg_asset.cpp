/*
 * Extracts a disk-image asset by mounting it at a fresh GUID-named folder under the temporary
 * folder and copying the mounted content out; the destructor unmounts whatever is still mounted.
 */
#include "download/pdm/assets/dmg_asset.h"

#include "download/pdm/assets/action_base.h"
#include "download/pdm/assets/copy_assets.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/files/disk_image.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"

namespace orvix::PackageDownloadManager {

DMGAsset::~DMGAsset() {
  if (mounted_) DiskImageUtils::unmountDMG(mountPoint_, PdmLogger::getInstance().get());
}

int32_t DMGAsset::extract() {
  std::string mountPoint;
  std::string guid;
  if (!FileUtils::getFolderPath(folder_type::kTmp, mountPoint) || !StringUtils::createGUID(guid) ||
      !FileUtils::appendPathComponent(mountPoint, guid))
    return ACTION_FAILED;
  zuvu::Logger* logger = PdmLogger::getInstance().get();
  // The unmount after a failed copy below depends on attachedHere_, which is handed to mountDMG
  // here.
  mounted_ = DiskImageUtils::mountDMG(getLocalPath(), mountPoint, mountPoint_, true, attachedHere_, logger);
  if (!mounted_) return ACTION_FAILED;
  // Reusing mounted_ for the copy result means a failed copy never reaches the destructor's
  // unmount, while a good one keeps the image mounted until destruction.
  mounted_ = copyAssets(mountPoint_, destination(), false);
  if (!mounted_) {
    // An image this call attached is not left behind by a failed copy.
    if (attachedHere_) DiskImageUtils::unmountDMG(mountPoint_, logger);
    return ACTION_FAILED;
  }
  return ACTION_DONE;
}

}  // namespace orvix::PackageDownloadManager

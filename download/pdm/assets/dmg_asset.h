// A disk-image asset: its content is copied out of the mounted image into the destination.
#pragma once

#include <string>

#include "download/pdm/assets/asset_base.h"

namespace orvix::PackageDownloadManager {

class DMGAsset : public CompressedAssetBase {
 public:
  // Unmounts the image when it is still mounted.
  ~DMGAsset() override;
  // Mounts the image under a new folder of the temporary folder and copies its content to
  // the destination: ACTION_DONE, or ACTION_FAILED (an image mounted by this call is then
  // unmounted again).
  int32_t extract() override;

  bool mounted() const { return mounted_; }
  const std::string& mountPoint() const { return mountPoint_; }

 private:
  bool mounted_ = false;
  std::string mountPoint_;
  bool attachedHere_ = true;
};

}  // namespace orvix::PackageDownloadManager

// A ZIP asset: unpacked into the destination.
#pragma once

#include "download/pdm/assets/asset_base.h"

namespace orvix::PackageDownloadManager {

class ZIPAsset : public CompressedAssetBase {
 public:
  // Up to three attempts to unpack the downloaded archive: ACTION_DONE or ACTION_FAILED.
  int32_t extract() override;
  // Reserved operation; always 0.
  virtual int32_t reserved() { return 0; }
};

}  // namespace orvix::PackageDownloadManager

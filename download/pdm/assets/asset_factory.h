// Makes the asset a manifest's asset element describes.
#pragma once

#include <memory>
#include <string>

namespace orvix::PackageDownloadManager {

class AssetBase;

class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // A new initialised asset for "ZIP", "DMG" or "BINARY" (exact text); null otherwise or
  // when the asset XML is invalid.
  virtual std::unique_ptr<AssetBase> createAsset(const std::string& xml, const std::string& relativePathPrefix);
};

}  // namespace orvix::PackageDownloadManager

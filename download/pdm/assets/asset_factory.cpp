/*
 * Builds an asset object from an asset XML fragment: the asset_type element picks the concrete
 * class, then the new object gets the path prefix and initialises itself from the same XML.
 */
#include "download/pdm/assets/asset_factory.h"

#include "download/pdm/assets/asset_base.h"
#include "download/pdm/assets/dmg_asset.h"
#include "download/pdm/assets/zip_asset.h"
#include "download/pdm/pdm_logger.h"
#include "foundation/xml/xml_parser.h"

namespace orvix::PackageDownloadManager {

std::unique_ptr<AssetBase> AssetFactory::createAsset(const std::string& xml, const std::string& relativePathPrefix) {
  XMLParser parser(PdmLogger::getInstance().get());
  if (!parser.initWithXMLString(xml)) return nullptr;
  std::string type;
  // Only the exact texts ZIP, DMG and BINARY match below; any other value, such as lowercase zip,
  // leaves asset null.
  parser.stringValueForXQuery("//asset/asset_type", type);
  std::unique_ptr<AssetBase> asset;
  if (type == "ZIP")
    asset = std::make_unique<ZIPAsset>();
  else if (type == "DMG")
    asset = std::make_unique<DMGAsset>();
  else if (type == "BINARY")
    asset = std::make_unique<BinaryAsset>();
  if (!asset) {
    pdmWarn(kTagAssetFactory, "The type %s does not correspond to any asset type", type.c_str());
    return nullptr;
  }
  // Set before init, so the prefix is already in place while init processes the XML.
  asset->setRelativePathPrefix(relativePathPrefix);
  if (!asset->init(xml)) {
    pdmWarn(kTagAssetFactory, "The asset initialization failed");
    return nullptr;
  }
  return asset;
}

}  // namespace orvix::PackageDownloadManager

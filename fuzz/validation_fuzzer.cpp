// Validation documents and the asset check: a hostile validationInfo document, or an asset
// element of a package manifest with its inline document, read and used as the download
// manager uses them. Sizes from the document must never make the check allocate or read more
// than the file holds.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "download/pdm/assets/asset_base.h"
#include "download/pdm/assets/asset_factory.h"
#include "foundation/validation/validator_base.h"
#include "foundation/validation/validator_factory.h"
#include "fuzz/fuzz_support.h"

namespace {

// A file of the described size is written only up to this; larger ones are checked with a
// file of the wrong size, which must be refused without reading.
constexpr uint64_t kLargestFile = 1 << 20;

void useDocument(const std::string& document) {
  ValidatorFactory factory;
  std::unique_ptr<ValidatorBase> validator = factory.createFromString(document);
  if (!validator) return;
  const uint64_t assetSize = validator->getAssetSize();
  const uint32_t segmentSize = validator->getSegmentSize();
  const uint32_t count = validator->getSegmentCount();
  const std::vector<uint8_t> bytes(assetSize <= kLargestFile ? assetSize : 10, 'a');
  const std::string path = fuzz::scratch() + "/asset.bin";
  fuzz::writeFile(path, bytes.data(), bytes.size());
  validator->isAssetValid(path);
  // The download's checks of its first and last segments, with the bytes at hand.
  for (int32_t index : {0, static_cast<int32_t>(count) - 1, static_cast<int32_t>(count)}) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(bytes.size(), segmentSize));
    validator->isSegmentSizeValid(length, index);
    validator->isSegmentValid(bytes.data(), length, index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  const std::string input = fuzz::text(data, size);
  useDocument(input);

  orvix::PackageDownloadManager::AssetFactory assets;
  std::unique_ptr<orvix::PackageDownloadManager::AssetBase> asset = assets.createAsset(input, "prefix/");
  if (asset && asset->hasValidationString()) useDocument(asset->getValidationString());
  return 0;
}

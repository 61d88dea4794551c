// The sign-in SDK's encrypted feature-flag file, which every application of the family writes: the
// first byte picks raw bytes as the file, or the rest encrypted with the flag-file key as a writer
// would (so the document inside is reached too); then the file is loaded.
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/identity/feature/FeatureFlagKeys.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/os/OSUtils.h"

using namespace orvix::zyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  if (size == 0) return 0;
  static const std::string path = [] {
    std::string file;
    if (internal::ZynFeatureManager::GetFlagsFilePath(file) != 0) std::abort();
    FileHandlingUtilsWithLocking::CreateDirectories(file.substr(0, file.rfind('/')));
    return file;
  }();
  const std::string rest = fuzz::text(data + 1, size - 1);
  std::string content = rest;
  if (data[0] & 1) {
    static const int kAesCbc = 1;
    std::string cipher;
    if (OSUtils::EncryptData(rest, GetFeatureFlagFileKey(), 0, cipher, &kAesCbc) != 0) return 0;
    content = Base64Encode(cipher.data(), static_cast<uint32_t>(cipher.size()));
  }
  fuzz::writeFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
  internal::ZynFeatureManager manager;
  if (manager.LoadLocalFlags() == 0) manager.RebuildFlagMap();
  return 0;
}

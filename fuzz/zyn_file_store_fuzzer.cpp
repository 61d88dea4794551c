// The sign-in SDK's encrypted file store reading item files that any application of the family
// (or anyone able to write the store folder) may have written. Input: the item file's text, a
// NUL, then its attributes companion's text; with the first byte odd both are first encrypted
// with the store key as a writer would, so the value and the attribute query text are reached.
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zyn/platform/config/FileStoreKey.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/storage/filestore/DataStorageFs.h"

using namespace orvix::zyn;

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

std::string Sealed(const std::string& plain) {
  static const int kAesCbc = 1;
  std::string cipher;
  if (OSUtils::EncryptData(plain, kKey, 0, cipher, &kAesCbc) != 0) return std::string();
  return Base64Encode(cipher.data(), static_cast<uint32_t>(cipher.size()));
}

void Write(const std::string& path, const std::string& text) {
  fuzz::writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  if (size == 0) return 0;
  static DataStorageFs* store = [] {
    ::setenv(kFileStoreKeySetting, kKey, 1);
    auto* made = new DataStorageFs();
    if (made->GetStorageFolder().empty()) std::abort();
    return made;
  }();
  static const std::string folder = store->GetStorageFolder();
  const std::string input = fuzz::text(data + 1, size - 1);
  const size_t split = input.find('\0');
  std::string item = input.substr(0, split);
  std::string companion = split == std::string::npos ? std::string() : input.substr(split + 1);
  if (data[0] & 1) {
    item = Sealed(item);
    companion = Sealed(companion);
  }
  Write(folder + "/P", item);
  if (split != std::string::npos) Write(folder + "/P_ATTRIBUTES", companion);

  std::string value;
  NameValueList attributes;
  store->Read("P", "K", value, &attributes);
  store->Delete("P", "K");
  return 0;
}

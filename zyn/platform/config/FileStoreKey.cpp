/*
 * Picks the file store's key: a non-empty ZYN_FILE_STORE_KEY setting wins; otherwise the shipped
 * key is revealed at run time.
 */
#include "zyn/platform/config/FileStoreKey.h"

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

constexpr auto kShippedKey = HideString("q7Vd2kLx9PzR4mNc8TwY1bHs6JfE3gUa");
static_assert(kShippedKey.size() == 32);

}  // namespace

std::string GetFileStoreKey() {
  std::string key;
  // A setting that is present but empty counts as unset.
  if (OSUtils::GetEnv(kFileStoreKeySetting, key) && !key.empty()) return key;
  return RevealHiddenString(kShippedKey);
}

}  // namespace orvix::zyn

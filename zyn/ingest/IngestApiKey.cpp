/*
 * Returns the ingest API key: the environment setting when present and non-empty, otherwise the
 * key kept hidden in the binary and revealed on each call.
 */
#include "zyn/ingest/IngestApiKey.h"

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::internal {
namespace {

constexpr auto kShippedKey = HideString("sdk-desktop-event");
static_assert(kShippedKey.size() == 17);

}  // namespace

std::string GetIngestApiKey() {
  std::string key;
  if (OSUtils::GetEnv(kIngestApiKeySetting, key) && !key.empty()) return key;
  return RevealHiddenString(kShippedKey);
}

}  // namespace orvix::zyn::internal

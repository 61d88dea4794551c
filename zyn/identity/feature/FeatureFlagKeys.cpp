#include "zyn/identity/feature/FeatureFlagKeys.h"

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

// Built at run time, so that neither stands in the binary as plain text.
constexpr auto kShippedApiKey = HideString("QTXHarborVelund4");
constexpr auto kShippedFileKey = HideString("Fz3Lq8Wd1Rb6Nk0Tx5Hc9Mv2Pg7Js4Ye");
static_assert(kShippedApiKey.size() == 16);
static_assert(kShippedFileKey.size() == kFeatureFlagFileKeySize);
constexpr auto kFileKeyIgnored =
    HideString("%s holds %zu bytes, not %zu: the setting is ignored and the shipped flag-file key is used");

}  // namespace

std::string GetFeatureFlagApiKey() {
  std::string key;
  if (OSUtils::GetEnv(kFeatureFlagApiKeySetting, key) && !key.empty()) return key;
  return RevealHiddenString(kShippedApiKey);
}

std::string GetFeatureFlagFileKey() {
  std::string key;
  if (OSUtils::GetEnv(kFeatureFlagFileKeySetting, key) && !key.empty()) {
    if (key.size() == kFeatureFlagFileKeySize) return key;
    // The length only: the key itself never reaches the log.
    ZynLog("ZynFeatureManager", kLogError, nullptr, RevealHiddenString(kFileKeyIgnored).c_str(),
           kFeatureFlagFileKeySetting, key.size(), kFeatureFlagFileKeySize);
  }
  return RevealHiddenString(kShippedFileKey);
}

}  // namespace orvix::zyn

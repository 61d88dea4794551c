// The two keys of the SDK's feature-flag client: the service's API key and the key of the shared
// flag file. Both are settings: an environment variable (when set and not empty) replaces the
// value the SDK ships with. Never log either.
#pragma once

#include <cstddef>
#include <string>

namespace orvix::zyn {

// The environment variable that replaces the API key sent as "X-Api-Key".
inline constexpr char kFeatureFlagApiKeySetting[] = "ZYN_FEATURE_FLAG_API_KEY";
// The environment variable that replaces the flag file's key; only a 32-byte value is taken, as
// every application of the family must read the file with AES-256.
inline constexpr char kFeatureFlagFileKeySetting[] = "ZYN_FEATURE_FLAG_FILE_KEY";
inline constexpr size_t kFeatureFlagFileKeySize = 32;

// The API key in force.
std::string GetFeatureFlagApiKey();
// The 32-byte flag-file key in force; a setting of another length is ignored with an error line.
std::string GetFeatureFlagFileKey();

}  // namespace orvix::zyn

// The key of the SDK's encrypted file store. It is a setting: the environment variable
// ZYN_FILE_STORE_KEY (when set and not empty) replaces the key the SDK ships with. Never log it.
#pragma once

#include <string>

namespace orvix::zyn {

// The environment variable that holds a replacement key.
inline constexpr char kFileStoreKeySetting[] = "ZYN_FILE_STORE_KEY";

// The key in force: the setting, else the shipped 32-character key (built at run time, so it
// does not stand in the binary as plain text).
std::string GetFileStoreKey();

}  // namespace orvix::zyn

// The checks every storage operation runs on its inputs before touching an item. Each answers
// whether the input is accepted; a refusal writes its own Error line under
// "DataStorageDataValidator", and the operation then ends with status 5. Lengths are in bytes.
#pragma once

#include <string>

#include "zyn/platform/encoding/Encodings.h"

namespace orvix::zyn {

namespace DataStorageDataValidator {

inline constexpr size_t kMaxResourceNameBytes = 255;
inline constexpr size_t kMaxKeyBytes = 513;
inline constexpr size_t kMaxAttributePairs = 64;
inline constexpr size_t kMaxAttributeTextBytes = 256;
inline constexpr size_t kFileStoreSoftLimitBytes = 51200;
inline constexpr size_t kFileStoreHardLimitBytes = 512000;

// 1 to 255 bytes.
bool ValidateResourceName(const std::string& name);
// 1 to 513 bytes.
bool ValidateKey(const std::string& key);
// Absent, or at most 64 pairs whose names and values are each at most 256 bytes.
bool ValidateAttributes(const NameValueList* attributes);
// Not empty.
bool ValidateKeychainData(const std::string& data);
// 1 to 512,000 bytes. Above 51,200 bytes one size event (484) is sent and the data is accepted;
// above 512,000 one size event (483) is sent and the data is refused. Empty data sends nothing.
bool ValidateFileStoreData(const std::string& data);

}  // namespace DataStorageDataValidator

// The names under which the stores call the same checks.
inline bool IsValidServiceName(const std::string& service) {
  return DataStorageDataValidator::ValidateResourceName(service);
}
inline bool IsValidAccountName(const std::string& account) { return DataStorageDataValidator::ValidateKey(account); }
inline bool IsValidAttributeList(const NameValueList* attributes) {
  return DataStorageDataValidator::ValidateAttributes(attributes);
}
inline bool IsValidItemValue(const std::string& value) {
  return DataStorageDataValidator::ValidateKeychainData(value);
}
inline bool IsValidFileStoreValue(const std::string& value) {
  return DataStorageDataValidator::ValidateFileStoreData(value);
}

// A name that is one plain file name (not empty, ".", ".." and without '/' or NUL), so a lock file
// named by it stays in its folder.
inline bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace orvix::zyn

/*
 * Implements the storage input checks: byte bounds on names and keys, count and length bounds on
 * attribute lists, non-empty data, and a two-tier size rule for file-store data. Each refusal logs
 * an Error line from its format with the measured and allowed sizes.
 */
#include "zyn/storage/common/DataStorageDataValidator.h"

#include <cstdint>

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/common/SecureStorageStatus.h"

namespace orvix::zyn::DataStorageDataValidator {
namespace {

constexpr char kModule[] = "DataStorageDataValidator";

constexpr int32_t kHardLimitSubCategory = 483;  // "StorageFsHardLimit"
constexpr int32_t kSoftLimitSubCategory = 484;  // "StorageFsSoftLimit"

constexpr auto kBadResourceName = HideString("Resource name of %zu bytes refused (1 to %zu allowed)");
constexpr auto kBadKey = HideString("Key of %zu bytes refused (1 to %zu allowed)");
constexpr auto kTooManyPairs = HideString("Attribute list of %zu pairs refused (at most %zu allowed)");
constexpr auto kPairTooLong = HideString("Attribute pair %zu refused: name or value longer than %zu bytes");
constexpr auto kEmptyData = HideString("Empty data refused");
constexpr auto kAboveSoftLimit = HideString("File store data of %zu bytes is above %zu bytes");
constexpr auto kAboveHardLimit = HideString("File store data of %zu bytes refused: above %zu bytes");

// Shared bound for names and keys: a 0-byte key logs "Key of 0 bytes refused (1 to 513 allowed)"
// and fails; 513 bytes passes, 514 fails. The refusal must be a format taking two size_t values,
// length then limit.
bool LengthWithin(size_t length, size_t most, const std::string& refusal) {
  if (length >= 1 && length <= most) return true;
  ZynLog(kModule, kLogError, nullptr, refusal.c_str(), length, most);
  return false;
}

// The event carries the length as decimal text, a fixed error of -1 and the file-store type in its
// details.
void ReportSize(int32_t subCategory, size_t length) {
  int32_t osError = -1;
  ReportStorageEvent(subCategory, kStorageGenericFailure, "-1", std::to_string(length), osError,
                     StorageEventDetails(kFileStoreType), 0);
}

}  // namespace

bool ValidateResourceName(const std::string& name) {
  return LengthWithin(name.size(), kMaxResourceNameBytes, RevealHiddenString(kBadResourceName));
}

bool ValidateKey(const std::string& key) { return LengthWithin(key.size(), kMaxKeyBytes, RevealHiddenString(kBadKey)); }

bool ValidateAttributes(const NameValueList* attributes) {
  if (attributes == nullptr) return true;
  if (attributes->size() > kMaxAttributePairs) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kTooManyPairs).c_str(), attributes->size(),
           kMaxAttributePairs);
    return false;
  }
  for (size_t i = 0; i < attributes->size(); ++i) {
    const auto& [name, value] = (*attributes)[i];
    if (name.size() > kMaxAttributeTextBytes || value.size() > kMaxAttributeTextBytes) {
      // The logged pair number is the zero-based index, so a bad first pair is logged as 0.
      ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kPairTooLong).c_str(), i, kMaxAttributeTextBytes);
      return false;
    }
  }
  return true;
}

bool ValidateKeychainData(const std::string& data) {
  if (!data.empty()) return true;
  ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kEmptyData).c_str());
  return false;
}

bool ValidateFileStoreData(const std::string& data) {
  const size_t length = data.size();
  // Empty data goes through the keychain check, so it logs the empty-data line and is refused
  // without any size event.
  if (length == 0) return ValidateKeychainData(data);
  if (length <= kFileStoreSoftLimitBytes) return true;
  // For example, 60,000 bytes is above 51,200 but within 512,000, so event 484 is sent and the
  // data is still accepted; 600,000 bytes sends 483 and is refused.
  if (length <= kFileStoreHardLimitBytes) {
    ReportSize(kSoftLimitSubCategory, length);
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kAboveSoftLimit).c_str(), length, kFileStoreSoftLimitBytes);
    return true;
  }
  ReportSize(kHardLimitSubCategory, length);
  ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kAboveHardLimit).c_str(), length, kFileStoreHardLimitBytes);
  return false;
}

}  // namespace orvix::zyn::DataStorageDataValidator

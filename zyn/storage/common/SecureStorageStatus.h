// The status of every storage and locked-file operation of the SDK, and its text form.
#pragma once

#include <cstdint>
#include <string>

#include "zyn/platform/services/StorageEvents.h"

namespace orvix::zyn {

using SecureStorageStatus = uint32_t;

enum SecureStorageStatusValue : SecureStorageStatus {
  kStorageSuccess = 0,
  kStorageOtherFailure = 1,       // any failure not listed here
  kStorageConversionError = 2,    // a stored value (an item time) does not convert
  kStorageNotAvailable = 3,       // data not available or not modifiable; nothing to bulk-delete
  kStorageNoStore = 4,            // no store of the type, no modification date, nothing matched
  kStorageInvalidArgument = 5,
  kStorageResourceExhausted = 6,  // out of memory
  kStorageTooLarge = 7,           // data too large, or no space left
  kStorageNotFound = 8,
  kStorageRefused = 9,            // permission denied, cannot open, no store folder
  kStorageInternalError = 10,
  kStorageEncryptionFailed = 12,
  kStorageDecryptionFailed = 13,
  kStorageLockTimedOut = 14,
  kStorageReadFailed = 15,
  kStorageWriteFailed = 16,
  kStorageRemoveFailed = 17,
  kStorageTooManyOpenFiles = 21,
};

// Store types of the storage telemetry details.
inline constexpr int32_t kFileStoreType = 1;
inline constexpr int32_t kKeychainStoreType = 2;

// "SecureStorageStatus:" followed by the status in decimal.
std::string GetSecureStorageStatusString(uint32_t status);

}  // namespace orvix::zyn

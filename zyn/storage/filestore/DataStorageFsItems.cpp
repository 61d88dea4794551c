// One item of the file store: checked, encrypted, written, read, decrypted and deleted, with its
// attributes companion, its time entry and the reports of every failure.
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/common/DataStorageDataValidator.h"
#include "zyn/storage/filestore/DataStorageFs.h"

namespace orvix::zyn {
namespace {

constexpr char kModule[] = "DataStorageFs";
// Attribute added by GetItemTime, holding the file's modification time in milliseconds.
constexpr char kTimeAttributeName[] = "OrvixTime";
// Passed by pointer to both EncryptData and DecryptData. An item can be read only with the same
// mode it was written with.
constexpr int kAesMode = 1;

constexpr int32_t kGenericErrorSubCategory = 400;  // "StorageGenericError"

constexpr auto kInvalidArguments = HideString("Invalid arguments for item %s");
constexpr auto kInvalidCompanion = HideString("Invalid attribute companion names for item %s");
constexpr auto kFileResult = HideString("Item %s file operation status %u");
constexpr auto kBulkResult = HideString("Bulk delete of %s (key %s) status %u");
constexpr auto kTimeUnreadable = HideString("Item %s time not readable, errno %lld: %s");
constexpr auto kWriteTook = HideString("Write of %s took %lld us");
constexpr auto kReadTook = HideString("Read of %s took %lld us");
constexpr auto kDeleteTook = HideString("Delete of %s took %lld us");

// Both the prefix and the key get the suffix. The companion holds the attributes as a query
// string, encrypted like the item.
std::string CompanionName(const std::string& name) { return name + kFileStoreAttributesSuffix; }

std::string SystemErrorText(int64_t errorNumber) {
  // The operating system's message for an error number, used in reports.
  return std::system_category().message(static_cast<int>(errorNumber));
}

// The status of a failed stat(2).
SecureStorageStatus StatusOfErrno(int64_t errorNumber) {
  // For example, ENOSPC maps to TooLarge and EACCES to Refused. Any number not listed becomes
  // OtherFailure.
  switch (errorNumber) {
    case ENOENT: return kStorageNotFound;
    case ENOMEM: return kStorageResourceExhausted;
    case EACCES: return kStorageRefused;
    case EMFILE: return kStorageTooManyOpenFiles;
    case ENOSPC: return kStorageTooLarge;
    default: return kStorageOtherFailure;
  }
}

// Standard base64 as the store writes it: the alphabet, "=" only as final padding, whole quads.
bool IsStandardBase64(const std::string& text) {
  // "QUJD" and "QUI=" pass. "QU=I" fails because a letter follows the padding, "Q===" fails with
  // three padding characters, and five characters fail the length check. An empty text passes and
  // is left to decryption.
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return false;
    const bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '+' && c != '/') return false;
  }
  return padding <= 2;
}

// Logs how long an entry operation took.
class ElapsedLine {
 public:
  // The key is held by reference, so it must outlive the object; the caller's parameter does. The
  // destructor logs the time on every return path, early returns included.
  ElapsedLine(const std::string& wording, const std::string& key)
      : wording_(wording), key_(key), start_(compat::steadyNow()) {}
  ~ElapsedLine() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(compat::steadyNow() - start_).count();
    ZynLog(kModule, kLogDebug, nullptr, wording_.c_str(), key_.c_str(), static_cast<long long>(micros));
  }
  ElapsedLine(const ElapsedLine&) = delete;
  ElapsedLine& operator=(const ElapsedLine&) = delete;

 private:
  std::string wording_;
  const std::string& key_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

SecureStorageStatus DataStorageFs::Write(const std::string& prefix, const std::string& key, const std::string& value,
                                         const NameValueList* attributes) {
  ElapsedLine elapsed(RevealHiddenString(kWriteTook), key);
  // All four inputs are checked before anything is written.
  if (!IsValidAccountName(key) || !IsValidServiceName(prefix) || !IsValidAttributeList(attributes) ||
      !IsValidFileStoreValue(value)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kInvalidArguments).c_str(), key.c_str());
    return kStorageInvalidArgument;
  }
  const SecureStorageStatus status = EncryptAndWrite(prefix, key, value);
  // Without attributes, only the item file is written.
  if (status != kStorageSuccess || attributes == nullptr) return status;

  const std::string companionPrefix = CompanionName(prefix);
  const std::string companionKey = CompanionName(key);
  SecureStorageStatus companion = kStorageInvalidArgument;
  if (!IsValidServiceName(companionPrefix) || !IsValidAccountName(companionKey)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kInvalidCompanion).c_str(), key.c_str());
  } else {
    std::string query;
    BuildQueryString(attributes, query);
    companion = EncryptAndWrite(companionPrefix, companionKey, query);
  }
  // An item without the attributes it was written with is not kept.
  if (companion != kStorageSuccess) Delete(prefix, key);
  return companion;
}

SecureStorageStatus DataStorageFs::EncryptAndWrite(const std::string& prefix, const std::string& key,
                                                   const std::string& value) {
  int64_t errorNumber = 0;
  std::string path;
  // The item file is named by the prefix alone. The key only labels logs and reports.
  SecureStorageStatus status = ItemFilePath(prefix, path);
  if (status == kStorageSuccess) {
    std::string cipher;
    if (OSUtils::EncryptData(value, storeKey_, 0, cipher, &kAesMode) != 0) {
      // Nothing is written, and the error number stays 0, so the report code is "-1".
      status = kStorageEncryptionFailed;
    } else {
      // The file holds the ciphertext as base64 text, which ReadAndDecrypt checks with
      // IsStandardBase64 before decoding.
      status = FileHandlingUtilsWithLocking::WriteFileWithLock(
          path, Base64Encode(cipher.data(), static_cast<uint32_t>(cipher.size())), errorNumber);
    }
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kFileResult).c_str(), key.c_str(), status);
  ReportItemStatus(key, status, kOperationWrite, errorNumber, GetContainerStatusText());
  return status;
}

SecureStorageStatus DataStorageFs::Read(const std::string& prefix, const std::string& key, std::string& value,
                                        NameValueList* attributes) {
  ElapsedLine elapsed(RevealHiddenString(kReadTook), key);
  if (!IsValidServiceName(prefix) || !IsValidAccountName(key)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kInvalidArguments).c_str(), key.c_str());
    return kStorageInvalidArgument;
  }
  const SecureStorageStatus status = ReadAndDecrypt(prefix, key, value);
  // Attributes are filled only after the value is read successfully. Entries are appended, not
  // replaced. A missing companion adds nothing and is no failure.
  if (attributes != nullptr && status == kStorageSuccess) {
    std::string query;
    if (ReadAndDecrypt(CompanionName(prefix), CompanionName(key), query) == kStorageSuccess) {
      ParseQueryString(query, attributes);
    }
    // The time is appended whether or not a companion was found, and its status is ignored.
    GetItemTime(prefix, key, attributes);
  }
  return status;
}

SecureStorageStatus DataStorageFs::ReadAndDecrypt(const std::string& prefix, const std::string& key,
                                                  std::string& value) {
  int64_t errorNumber = 0;
  std::string path;
  SecureStorageStatus status = ItemFilePath(prefix, path);
  if (status == kStorageSuccess) {
    std::string text;
    status = FileHandlingUtilsWithLocking::ReadFileWithLock(path, text, errorNumber);
    if (status == kStorageSuccess) {
      std::string plain;
      // The platform's decoder is lenient; a file that is not the store's base64 is no item.
      if (!IsStandardBase64(text) || OSUtils::DecryptData(Base64Decode(text), storeKey_, 0, plain, &kAesMode) != 0) {
        status = kStorageDecryptionFailed;
      } else {
        value = std::move(plain);
      }
    }
  }
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kFileResult).c_str(), key.c_str(), status);
  ReportItemStatus(key, status, kOperationRead, errorNumber, GetContainerStatusText());
  return status;
}

SecureStorageStatus DataStorageFs::Delete(const std::string& prefix, const std::string& key) {
  ElapsedLine elapsed(RevealHiddenString(kDeleteTook), key);
  if (!IsValidServiceName(prefix) || !IsValidAccountName(key)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kInvalidArguments).c_str(), key.c_str());
    return kStorageInvalidArgument;
  }
  // A NotFound item file is returned as it is.
  const SecureStorageStatus status = DeleteItemFile(prefix, key);
  // A leftover companion goes even when the item file was already gone.
  if (status == kStorageSuccess || status == kStorageNotFound) {
    // The companion's own status is ignored.
    DeleteItemFile(CompanionName(prefix), CompanionName(key));
  }
  return status;
}

SecureStorageStatus DataStorageFs::DeleteItemFile(const std::string& prefix, const std::string& key) {
  int64_t errorNumber = 0;
  std::string path;
  SecureStorageStatus status = ItemFilePath(prefix, path);
  if (status == kStorageSuccess) status = FileHandlingUtilsWithLocking::DeleteFileWithLock(path, errorNumber);
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kFileResult).c_str(), key.c_str(), status);
  ReportItemStatus(key, status, kOperationDelete, errorNumber, GetContainerStatusText());
  return status;
}

SecureStorageStatus DataStorageFs::GetItemTime(const std::string& prefix, const std::string& key,
                                               NameValueList* attributes) {
  SecureStorageStatus status = kStorageSuccess;
  int64_t errorNumber = 0;
  std::string errorText;
  std::string path;
  // A null list gives InvalidArgument, which ReportStoreFailure below does report.
  if (attributes == nullptr) {
    status = kStorageInvalidArgument;
  } else if (const SecureStorageStatus named = ItemFilePath(prefix, path); named != kStorageSuccess) {
    status = named;
  } else if (int64_t seconds = 0; FileHandlingUtilsWithLocking::GetModificationTime(path, seconds)) {
    // Seconds become milliseconds: 12 seconds gives "12000".
    attributes->emplace_back(kTimeAttributeName, std::to_string(seconds * 1000));
  } else {
    // errno is read right after the failed call, before the logging below can change it.
    errorNumber = errno;
    errorText = SystemErrorText(errorNumber);
    status = StatusOfErrno(errorNumber);
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kTimeUnreadable).c_str(), key.c_str(),
           static_cast<long long>(errorNumber), errorText.c_str());
  }
  // Success and NotFound return early inside ReportStoreFailure, so only failures are reported.
  ReportStoreFailure(status, errorNumber,
                     "Failed in populating OrvixTime|pKey: " + key + "|desc:" + errorText + "|" +
                         GetContainerStatusText());
  return status;
}

SecureStorageStatus DataStorageFs::GetItemModificationTime(const std::string& prefix, const std::string& /*key*/,
                                                           int64_t& time, int64_t& errorNumber) {
  std::string path;
  if (const SecureStorageStatus named = ItemFilePath(prefix, path); named != kStorageSuccess) return named;
  int64_t seconds = 0;
  if (!FileHandlingUtilsWithLocking::GetModificationTime(path, seconds)) {
    // errorNumber is set only on this path. Every other return leaves it untouched.
    errorNumber = errno;
    return StatusOfErrno(errorNumber);
  }
  // Milliseconds as text and back, then to the keychain store's unit.
  const std::string millis = std::to_string(seconds * 1000);
  try {
    size_t used = 0;
    const long long parsed = std::stoll(millis, &used);
    if (used != millis.size()) return kStorageConversionError;
    time = static_cast<int64_t>(parsed) * 1000;
  } catch (const std::exception&) {
    return kStorageConversionError;
  }
  return kStorageSuccess;
}

SecureStorageStatus DataStorageFs::DeleteMatchingItemFiles(const std::string& prefix, int64_t& errorNumber) {
  // An empty prefix would match every file of the folder; one with a '/' or NUL no item file.
  if (prefix.empty() || prefix.find('/') != std::string::npos || prefix.find('\0') != std::string::npos) {
    return kStorageInvalidArgument;
  }
  const std::string folder = GetStorageFolder();
  if (folder.empty()) return kStorageRefused;
  std::vector<std::string> paths;
  // Lists folder entries that match prefix+"*". A listing failure gives NotAvailable, and an empty
  // listing gives success.
  if (!FileHandlingUtilsWithLocking::ListDirectory(folder, {prefix + "*"}, paths)) return kStorageNotAvailable;
  SecureStorageStatus status = kStorageSuccess;
  for (const std::string& path : paths) {
    // Assumes each path is the folder, a slash and the name. Side files are skipped even when they
    // match: the prefix "." would match ".CAPABILITY".
    if (IsStoreOwnFile(path.substr(folder.size() + 1))) continue;
    int64_t fileError = 0;
    // The status returned is that of the last file deleted. errorNumber keeps the code of the
    // latest failed deletion.
    status = FileHandlingUtilsWithLocking::DeleteFileWithLock(path, fileError);
    if (status != kStorageSuccess) errorNumber = fileError;
  }
  return status;
}

SecureStorageStatus ClearUserStorageHavingInputKey(DataStorageFs* store, const std::string& prefix,
                                                   const std::string& key) {
  // A null store returns NoStore before any deletion or report.
  if (store == nullptr) return kStorageNoStore;
  int64_t errorNumber = 0;
  const SecureStorageStatus status = store->DeleteMatchingItemFiles(prefix, errorNumber);
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kBulkResult).c_str(), prefix.c_str(), key.c_str(), status);
  DataStorageFs::ReportStoreFailure(status, errorNumber,
                                    "Failed in ClearUserStorageHavingInputKey; pResourcePrefix:" + prefix +
                                        "; pKey: " + key + "|" + store->GetContainerStatusText());
  return status;
}

void DataStorageFs::ReportItemStatus(const std::string& key, SecureStorageStatus status, int32_t operation,
                                     int64_t errorNumber, const std::string& detail) {
  // Success and NotFound are not reported. Without an error number the code is "-1", and the
  // description has the status text, then the OS message, then the detail.
  if (status == kStorageSuccess || status == kStorageNotFound) return;
  const std::string code = errorNumber != 0 ? std::to_string(errorNumber) : "-1";
  std::string description = GetSecureStorageStatusString(status);
  if (errorNumber != 0) description += "|desc:" + SystemErrorText(errorNumber);
  if (!detail.empty()) description += "|" + detail;
  ReportStorageItemEvent(key, operation, code, true, description, StorageOpStatus(kFileStoreType), 0);
}

void DataStorageFs::ReportStoreFailure(SecureStorageStatus status, int64_t errorNumber, const std::string& text) {
  if (status == kStorageSuccess || status == kStorageNotFound) return;
  const std::string code = errorNumber != 0 ? std::to_string(errorNumber) : "-1";
  int32_t osError = -1;
  // The OS error sent is always -1. The numeric code is sent as text instead, or "-1" when there
  // is no error number.
  ReportStorageEvent(kGenericErrorSubCategory, kStorageGenericFailure, code, GetSecureStorageStatusString(status) + "|" + text,
                     osError, StorageOpStatus(kFileStoreType), 0);
}

}  // namespace orvix::zyn

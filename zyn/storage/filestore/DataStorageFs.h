// The SDK's encrypted file store: the second place, beside the keychain, where the SDK keeps its
// persistent items. One process-wide instance decides by two switches whether the file store and
// the keychain are used (from the "MacFsFeatureConfig" flag, the store's flag files and its
// capability file), settles the store folder (the application-group container unless the flag
// names another) and keeps one encrypted file per item in it, with an optional attributes
// companion. Item files are AES-256-CBC (zero IV, PKCS#7) in base64, the format the family's other
// applications read; the key is a setting and never logged.
//
// Without a store folder (the container lookup failed) nothing is addressed by a bare name in the
// working directory: item and configuration file operations answer 9 and write nothing, and no
// sync lock path is handed out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/storage/common/SecureStorageStatus.h"

namespace Json {
class Value;
}

namespace orvix::zyn {

class DataStorageFs {
 public:
  // Folder lookup outcomes.
  enum FolderStatus : uint32_t { kFolderFound = 0, kFolderLookupFailed = 1, kFolderNotLookedUp = 2 };

  // Operation codes of the reports.
  enum ReportOperation : int32_t { kOperationRead = 2, kOperationWrite = 3, kOperationDelete = 4 };

  // The process-wide store, made (and configured) by the first caller; never replaced.
  static DataStorageFs* GetInstance();

  // Builds and configures a store exactly as the process-wide one is built. The program uses
  // GetInstance; tests build their own.
  DataStorageFs();
  DataStorageFs(const DataStorageFs&) = delete;
  DataStorageFs& operator=(const DataStorageFs&) = delete;

  // ---- Configuration, folder and paths ----

  // Clear: keychain only.
  bool IsFileStoreEnabled() const { return fileStoreEnabled_.load(); }
  // With the file store on: clear means file store only, set means both stores.
  bool IsKeychainAlsoUsed() const { return keychainAlsoUsed_.load(); }
  // Applies the feature flag; with `setFolder` also the folder keys and, while no folder is set,
  // the default folder; then, while the file store is on, the capability and flag files. A store
  // switched off stays off for the life of the process.
  void LoadConfiguration(bool setFolder);
  std::string GetStorageFolder() const;
  // `folder` joined with `fileName`; the key does not take part. Creates nothing.
  static std::string GetItemPath(const std::string& folder, const std::string& fileName, const std::string& key);
  // "<folder>/.FsSyncLocks/<name>", the lock folder made on every call; empty (nothing made)
  // without a store folder.
  std::string GetSyncLockPath(const std::string& name);
  // Looks the application-group container up into `folder` and records the outcome in the folder
  // status; 0 when found, 1 (reported) when not.
  int SetFsStorageFolderLocation(std::string& folder);
  // Records the "MAC_FS_OVERRIDE" member of server-delivered file-store settings (JSON text) in
  // ".FS_FLAGS_SERVER.CONFIG"; "", "null" in any case, bad JSON or no such member change nothing.
  void WriteServerFlags(const std::string& text);
  // Whether the application has the SDK's application-group entitlement; asked once.
  bool HasGroupContainerEntitlement();
  uint32_t GetFolderStatus() const { return folderStatus_.load(); }
  // Whether `name` is one of the store's own files or folders (switches, flags, markers, sync
  // locks): no item takes such a name and no bulk delete removes it.
  static bool IsStoreOwnFile(const std::string& name);

  // ---- Item files ----

  // Checks key, prefix, attributes and value; writes the item file and, with a list, its
  // companion. A failed companion write removes the item again and returns the companion's status.
  SecureStorageStatus Write(const std::string& prefix, const std::string& key, const std::string& value,
                            const NameValueList* attributes);
  SecureStorageStatus EncryptAndWrite(const std::string& prefix, const std::string& key, const std::string& value);
  // 0 with the value; with a list also the companion's pairs, then ("OrvixTime", ms). 8 when
  // missing; 13, value untouched, when the file is not base64 or not of this key.
  SecureStorageStatus Read(const std::string& prefix, const std::string& key, std::string& value,
                           NameValueList* attributes);
  SecureStorageStatus ReadAndDecrypt(const std::string& prefix, const std::string& key, std::string& value);
  // Removes the item file and, when that gave 0 or 8, its companion; the item's status.
  SecureStorageStatus Delete(const std::string& prefix, const std::string& key);
  SecureStorageStatus DeleteItemFile(const std::string& prefix, const std::string& key);
  // Appends ("OrvixTime", modification seconds × 1000); 5 without a list.
  SecureStorageStatus GetItemTime(const std::string& prefix, const std::string& key, NameValueList* attributes);
  // The item file's modification time in whole seconds × 1,000,000 (the keychain store's unit).
  // Nothing logged or reported.
  SecureStorageStatus GetItemModificationTime(const std::string& prefix, const std::string& key, int64_t& time,
                                              int64_t& errorNumber);
  // Removes every item file whose name begins with `prefix` (never the store's own files): the
  // last file's status, 3 when the folder cannot be listed or is empty, 5 for an empty prefix.
  SecureStorageStatus DeleteMatchingItemFiles(const std::string& prefix, int64_t& errorNumber);

  // One item telemetry event for a status other than 0 and 8.
  static void ReportItemStatus(const std::string& key, SecureStorageStatus status, int32_t operation,
                               int64_t errorNumber, const std::string& detail);
  // One general storage event (400/503) for a status other than 0 and 8.
  static void ReportStoreFailure(SecureStorageStatus status, int64_t errorNumber, const std::string& text);
  // "GcEnt:<0|1>|GcAccessStatus:<folder status>".
  std::string GetContainerStatusText();

 private:
  bool IsLegacyFallbackMarkerPresent() const;
  void ReadFeatureFlagConfig(bool setFolder);
  void ApplyLocation(const Json::Value& config);
  void ApplyGroupContainerOverride(const Json::Value& config);
  bool ParseConfigJson(const std::string& text, Json::Value& root);
  void SetFileStoreEnabled(bool enabled);
  void SetKeychainAlsoUsed(bool used);
  void ReadCapabilityFile();
  SecureStorageStatus ReadFlagFiles();
  void ApplyFlagFiles(const std::string& localText, const std::string& serverText);
  SecureStorageStatus WriteServerFlagsFile(const std::string& text);
  SecureStorageStatus WriteGroupLocalFlags(const std::string& text);
  void ReportConfigStatus(SecureStorageStatus status, int32_t operation, int64_t errorNumber,
                          const std::string& description);
  // The path of a file in the store folder; false (path empty) without a folder.
  bool StoreFilePath(const std::string& name, std::string& path) const;
  // The path of an item file: 0; 5 (logged, path empty) when `name` is not a plain file name or is
  // one of the store's own files; 9 without a folder.
  SecureStorageStatus ItemFilePath(const std::string& name, std::string& path) const;

  mutable std::mutex folderMutex_;
  std::string folder_;
  std::atomic<bool> fileStoreEnabled_{true};
  std::atomic<bool> keychainAlsoUsed_{true};
  bool lockedOff_ = false;
  std::atomic<uint32_t> folderStatus_{kFolderNotLookedUp};
  std::mutex entitlementMutex_;
  bool entitlementChecked_ = false;
  bool groupEntitlement_ = false;
  // The store key (a setting), taken once when the store is made.
  const std::string storeKey_;
};

// Removes every item file whose name begins with `prefix`, whatever the key; reports a failure.
// 4 without a store.
SecureStorageStatus ClearUserStorageHavingInputKey(DataStorageFs* store, const std::string& prefix,
                                                   const std::string& key);

}  // namespace orvix::zyn

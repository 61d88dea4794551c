// The SDK's item store object: one DataStorage is made per item operation and used by one thread.
// Here are its keychain operations: every SDK item kept in the keychain is one generic-password
// item (service = the item's resource prefix, account = its key, data = its value), with an
// optional companion item (account key + "{|}ATTRIBUTES") holding the item's extra attributes as
// a query text. Around that mapping it takes an optional lock between processes per service,
// retries a lookup that is refused fast once, maps every OS status to a storage status, and for
// every keychain call sends telemetry, keeps an error detail for the caller and writes log lines.
//
// New items stay readable by their user only: the access object each new item gets keeps its
// entries as they are made, and the rewrite of its entries grants no further application.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "compat/keychain/keychain.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/storage/common/SecureStorageStatus.h"
#include "zyn/storage/keychain/SecureStorage.h"

namespace orvix::zyn {

class DataStorageFs;

// The attribute a read with a list appends last: the item's modification time in milliseconds.
inline constexpr char kItemTimeAttribute[] = "OrvixTime";

class DataStorage : public SecureStorage {
 public:
  // Store types of the per-store operations.
  enum StoreType : int32_t { kStoreFile = 1, kStoreKeychain = 2 };

  // Keychain call kinds of the item reports.
  enum KeychainOperation : int32_t { kOpCreate = 1, kOpLookup = 2, kOpModify = 3, kOpDelete = 4 };

  // A new object; construction only, no I/O. The three numbers are kept as given.
  static void Create(int32_t storageKind, int32_t secondNumber, int64_t thirdNumber,
                     std::unique_ptr<DataStorage>& out);
  DataStorage(int32_t storageKind, int32_t secondNumber, int64_t thirdNumber);
  ~DataStorage() override = default;
  DataStorage(const DataStorage&) = delete;
  DataStorage& operator=(const DataStorage&) = delete;

  // ---- The router ----
  // Each item operation reads the file store's two switches afresh: file store off, keychain
  // only; file store alone, file store only; both, the keychain is the store of record and the
  // file store holds the copies the sync service keeps in step. Each writes one Debug timing line.

  SecureStorageStatus Set(const std::string& service, const std::string& key, const std::string& value,
                          const NameValueList* attributes) override;
  SecureStorageStatus Get(const std::string& service, const std::string& key, std::string& value,
                          NameValueList* attributes) override;
  SecureStorageStatus Delete(const std::string& service, const std::string& key, bool flag) override;
  SecureStorageStatus SetWithFlag(const std::string& service, const std::string& key, const std::string& value,
                                  const NameValueList* attributes) override;
  SecureStorageStatus GetWithFlag(const std::string& service, const std::string& key, std::string& value,
                                  NameValueList* attributes) override;
  SecureStorageStatus DeleteWithFlag(const std::string& service, const std::string& key, bool flag) override;

  // One store, whatever the switches: `storeType` 1 the file store, 2 the keychain (through the
  // helper tool when the marker file or the server's routing asks for it); any other type 4.
  SecureStorageStatus ReadFromStore(int32_t flag, const std::string& service, const std::string& key,
                                    std::string& value, NameValueList* attributes, int32_t storeType);
  // A helper-tool write that fails is redone directly in the keychain (`helperAllowed` false).
  SecureStorageStatus WriteToStore(int32_t flag, const std::string& service, const std::string& key,
                                   const std::string& value, const NameValueList* attributes, int32_t storeType,
                                   bool helperAllowed);
  SecureStorageStatus DeleteFromStore(int32_t flag, const std::string& service, const std::string& key, bool unused,
                                      int32_t storeType);
  // Deletes `key` in every service that contains `serviceText`, in the stores the switches name;
  // the keychain's status when it takes part. An empty text is refused with 5, nothing deleted.
  SecureStorageStatus DeleteAllItemsOfService(const std::string& serviceText, const std::string& key);
  // Deletes every keychain item of account `key` whose service contains `serviceText` ("" all),
  // each through DeleteFromStore; the last delete's status, 4 when none was deleted.
  SecureStorageStatus DeleteKeychainItemsOfAccount(const std::string& serviceText, const std::string& key);

  // The file store whose folder holds the keychain lock files: the process-wide one unless
  // another was installed (null: the process-wide one again).
  static DataStorageFs* GetFileStore();
  static void SetFileStore(DataStorageFs* store);

  // `flag` 0 writes new items into the user's default keychain, 1 into the system's; reads,
  // modifications and deletes search both. `skipLock`: the caller holds (or tried) the lock.

  // 0 with the value (empty data leaves it untouched); with a list, the companion's pairs and
  // then (kItemTimeAttribute, ms) are appended; `ref`, when given, receives the item.
  SecureStorageStatus ReadKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                       std::string& value, NameValueList* attributes,
                                       compat::keychain::ItemRef* ref, bool skipLock);
  // Creates or modifies the item, then its companion when a list is given; a companion that
  // cannot be written removes the item again and its status is returned.
  SecureStorageStatus WriteKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                        const std::string& value, const NameValueList* attributes, bool skipLock);
  // Removes the item and, when it was removed or missing, its companion; the item's status.
  SecureStorageStatus DeleteKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                         bool unused, bool skipLock);
  // The item's modification time in whole seconds × 1,000,000 (the file store's unit). On a
  // failed lookup `osStatus` receives the OS status and its mapped status is returned; 4 when the
  // item has no date, 2 when the time does not convert.
  SecureStorageStatus GetKeychainItemTime(const std::string& service, const std::string& key, int64_t& time,
                                          int32_t& osStatus);
  // The storage status of an OS status; an Error line for every failure but item-not-found.
  SecureStorageStatus MapKeychainStatus(int32_t osStatus) const;
  // Whether the lock between processes is on; then `path` is the service's lock file
  // ("<file store folder>/.KcOpsSyncronisationLocks/<service>", the folder made) and `maxTries`
  // the configured tries. Off without a store folder or for a service that is no plain file name.
  static bool GetKeychainLockPath(const std::string& service, std::string& path, uint64_t& maxTries);

  // The errors the keychain calls of this object met.
  const ErrorDetailList& GetErrorDetails() const { return errorDetails_; }
  bool IsLookupRetryUsed() const { return lookupRetryUsed_.load(); }

 private:
  SecureStorageStatus FindKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                       std::string& value, compat::keychain::ItemRef* ref);
  SecureStorageStatus StoreKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                        const std::string& value, bool retried, bool lockHeld);
  SecureStorageStatus RemoveKeychainItem(const std::string& service, const std::string& key);
  int32_t CreateItemAccess(compat::keychain::Access& access);
  int32_t OpenItemAccess(const compat::keychain::ItemRef& ref);
  int32_t OpenDefaultKeychain(compat::keychain::Keychain& keychain, int32_t flag);
  SecureStorageStatus AppendKeychainItemTime(const compat::keychain::ItemRef& ref, NameValueList* attributes);
  // The failure end of a create or modify: detail, mapped status, Error line.
  SecureStorageStatus FailStore(const std::string& key, int32_t osStatus);
  SecureStorageStatus RouteSet(int32_t flag, const std::string& service, const std::string& key,
                               const std::string& value, const NameValueList* attributes);
  SecureStorageStatus RouteGet(int32_t flag, const std::string& service, const std::string& key, std::string& value,
                               NameValueList* attributes);
  SecureStorageStatus RouteDelete(int32_t flag, const std::string& service, const std::string& key, bool unused);

  ErrorDetailList errorDetails_;
  const std::string name_ = "DataStorage";
  const int32_t storageKind_;
  const int32_t secondNumber_;
  const int64_t thirdNumber_;
  std::atomic<bool> lookupRetryUsed_{false};
};

// Rewrites every ACL entry of `access` with its own contents, reporting each call under `module`;
// 0 when every call succeeded, else 1.
int32_t OpenAccessToAllApplications(compat::keychain::Access& access, const std::string& module);
// One item event for a keychain call on `key`.
void ReportKeychainItemOperation(const std::string& key, int32_t osStatus, int32_t kind);
// One keychain event for an access or attribute call with its event number.
void ReportKeychainAccessOperation(int32_t osStatus, int32_t kind, int32_t number);

}  // namespace orvix::zyn

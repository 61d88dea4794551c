// DataStorage as the router between the keychain, the file store and the helper tool.
#include <memory>
#include <string>
#include <vector>

#include "zyn/platform/config/KeychainRouting.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/common/TimingLine.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/keychain/DataStorage.h"
#include "zyn/storage/sync/SyncManager.h"

namespace orvix::zyn {

namespace kc = compat::keychain;

namespace {

// The general storage event of a write the file store took at once.
constexpr int32_t kSynchronousWriteSubCategory = 482;
// Operation code sent with the fallback event that RouteGet reports when a file-store read fails.
constexpr int32_t kOperationRead = 2;

// Each format stays hidden until the call that logs it reveals it with RevealHiddenString; every
// %s here receives a key's C string, apart from the second %s of kHelperWriteFailed, which
// receives the helper's status as text.
constexpr auto kHelperRead = HideString("Keychain read of %s goes through the helper tool");
constexpr auto kHelperWrite = HideString("Keychain write of %s goes through the helper tool");
constexpr auto kHelperDelete = HideString("Keychain delete of %s goes through the helper tool");
constexpr auto kHelperWriteFailed = HideString("Helper tool write of %s failed with %s; writing directly");
constexpr auto kFallback = HideString("File store read of %s failed with %u; reading the keychain");
constexpr auto kSynchronous = HideString("Sync service not running: %s written to the file store at once");
constexpr auto kSetTook = HideString("Set of %s took %lld us");
constexpr auto kGetTook = HideString("Get of %s took %lld us");
constexpr auto kDeleteTook = HideString("Delete of %s took %lld us");
constexpr auto kEmptyServiceText = HideString("Deleting %s of every service refused: no service text");

// kKeychain uses only the keychain, kFileStore uses only the file store, and kBoth treats the
// keychain as primary with the file store holding a copy.
enum class Route { kKeychain, kFileStore, kBoth };

// A null store or a disabled file store always gives kKeychain. Because of this, the kFileStore
// and kBoth branches in the Route* methods can dereference the store without a null check.
Route CurrentRoute(DataStorageFs* store) {
  if (store == nullptr || !store->IsFileStoreEnabled()) return Route::kKeychain;
  return store->IsKeychainAlsoUsed() ? Route::kBoth : Route::kFileStore;
}

// The marker file first, then the server's routing, asked anew on every call.
bool RoutedToHelper(bool (KeychainRouting::*serverAnswer)() const) {
  // If the marker check is true, the server is not asked. The member pointer picks which of the
  // three per-operation questions to ask; for example, WriteToStore passes
  // &KeychainRouting::IsKeychainWriteRoutedToZynu.
  return ZynOSUtils::IsKeychainRoutedToHelper() || (GetKeychainRouting().*serverAnswer)();
}

// The helper is fetched from the factory each time it is needed, and the returned shared_ptr keeps
// it alive for that one call.
std::shared_ptr<internal::ZynuHelper> Helper() { return ZynLibFactory::GetInstance()->GetZynuHelper(); }

}  // namespace

// The six public entry points differ only in the flag passed to the Route* methods: 0 for the
// plain forms and 1 for the WithFlag forms. The flag reaches the keychain calls unchanged.
SecureStorageStatus DataStorage::Set(const std::string& service, const std::string& key, const std::string& value,
                                     const NameValueList* attributes) {
  return RouteSet(0, service, key, value, attributes);
}

SecureStorageStatus DataStorage::SetWithFlag(const std::string& service, const std::string& key,
                                             const std::string& value, const NameValueList* attributes) {
  return RouteSet(1, service, key, value, attributes);
}

SecureStorageStatus DataStorage::Get(const std::string& service, const std::string& key, std::string& value,
                                     NameValueList* attributes) {
  return RouteGet(0, service, key, value, attributes);
}

SecureStorageStatus DataStorage::GetWithFlag(const std::string& service, const std::string& key, std::string& value,
                                             NameValueList* attributes) {
  return RouteGet(1, service, key, value, attributes);
}

SecureStorageStatus DataStorage::Delete(const std::string& service, const std::string& key, bool flag) {
  return RouteDelete(0, service, key, flag);
}

SecureStorageStatus DataStorage::DeleteWithFlag(const std::string& service, const std::string& key, bool flag) {
  return RouteDelete(1, service, key, flag);
}

SecureStorageStatus DataStorage::RouteSet(int32_t flag, const std::string& service, const std::string& key,
                                          const std::string& value, const NameValueList* attributes) {
  // Declared before any branch, so its lifetime covers every return path of the method.
  TimingLine timing(name_, RevealHiddenString(kSetTook), key);
  DataStorageFs* store = GetFileStore();
  switch (CurrentRoute(store)) {
    case Route::kKeychain:
      return WriteToStore(flag, service, key, value, attributes, kStoreKeychain, true);
    case Route::kFileStore:
      return WriteToStore(flag, service, key, value, attributes, kStoreFile, true);
    case Route::kBoth:
      break;
  }
  // In kBoth the keychain write decides the result. If it fails, the method returns before any
  // file copy, so the file store never receives an item the keychain refused.
  const SecureStorageStatus status = WriteToStore(flag, service, key, value, attributes, kStoreKeychain, true);
  if (status != kStorageSuccess) return status;
  // When sync is running, only the key and service are handed to SyncManager, and no file write
  // happens in this call.
  if (SyncManager::IsRunning()) {
    SyncManager::NoteItemChange(key, service);
    return kStorageSuccess;
  }
  // Without the sync service the copy is made now; the keychain holds the item either way.
  WriteToStore(flag, service, key, value, attributes, kStoreFile, true);
  // The result of the file write above is discarded. If the keychain write succeeded but the file
  // write failed, the caller still gets kStorageSuccess.
  ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kSynchronous).c_str(), key.c_str());
  int32_t osError = -1;
  ReportStorageEvent(kSynchronousWriteSubCategory, kStorageGenericFailure, "-1", "Write to FS is synchronous", osError,
                     StorageOpStatus(kFileStoreType), 0);
  return kStorageSuccess;
}

SecureStorageStatus DataStorage::RouteGet(int32_t flag, const std::string& service, const std::string& key,
                                          std::string& value, NameValueList* attributes) {
  TimingLine timing(name_, RevealHiddenString(kGetTook), key);
  DataStorageFs* store = GetFileStore();
  switch (CurrentRoute(store)) {
    case Route::kKeychain:
      return ReadFromStore(flag, service, key, value, attributes, kStoreKeychain);
    case Route::kFileStore:
      // The store is non-null here, because CurrentRoute returns kFileStore only for an existing,
      // enabled store.
      return store->Read(service, key, value, attributes);
    case Route::kBoth:
      break;
  }
  // If SyncManager reports a false item state, the read goes to the keychain without touching the
  // file store.
  if (!SyncManager::GetItemState(service, key)) return ReadFromStore(flag, service, key, value, attributes, kStoreKeychain);
  const SecureStorageStatus fileStatus = store->Read(service, key, value, attributes);
  // A not-found result is returned as is, so a missing file copy counts as a missing item and the
  // keychain is not retried. Any other failure status falls through to the keychain read below.
  if (fileStatus == kStorageSuccess || fileStatus == kStorageNotFound) return fileStatus;
  ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kFallback).c_str(), key.c_str(), fileStatus);
  // The detail text joins the failure's status string and the key in the form "<status
  // string>|pKey:<key>".
  ReportStorageItemEvent("Fallback", kOperationRead, "-1", true, GetSecureStorageStatusString(fileStatus) + "|pKey:" + key,
                         StorageOpStatus(kFileStoreType), 0);
  const SecureStorageStatus status = ReadFromStore(flag, service, key, value, attributes, kStoreKeychain);
  // The key is noted to SyncManager with an empty service, whatever status the keychain read
  // returned.
  SyncManager::NoteItemChange(key, "");
  return status;
}

SecureStorageStatus DataStorage::RouteDelete(int32_t flag, const std::string& service, const std::string& key,
                                             bool unused) {
  TimingLine timing(name_, RevealHiddenString(kDeleteTook), key);
  DataStorageFs* store = GetFileStore();
  switch (CurrentRoute(store)) {
    case Route::kKeychain:
      return DeleteFromStore(flag, service, key, unused, kStoreKeychain);
    case Route::kFileStore:
      return store->Delete(service, key);
    case Route::kBoth:
      break;
  }
  // In kBoth the file-store delete is attempted only after the keychain delete succeeds, and its
  // own status is ignored.
  const SecureStorageStatus status = DeleteFromStore(flag, service, key, unused, kStoreKeychain);
  if (status != kStorageSuccess) return status;
  store->Delete(service, key);
  return kStorageSuccess;
}

SecureStorageStatus DataStorage::ReadFromStore(int32_t flag, const std::string& service, const std::string& key,
                                               std::string& value, NameValueList* attributes, int32_t storeType) {
  // Dispatches on storeType. Any value other than kStoreFile or kStoreKeychain answers
  // kStorageNoStore.
  if (storeType == kStoreFile) {
    DataStorageFs* store = GetFileStore();
    return store == nullptr ? kStorageNoStore : store->Read(service, key, value, attributes);
  }
  if (storeType != kStoreKeychain) return kStorageNoStore;
  if (RoutedToHelper(&KeychainRouting::IsKeychainReadRoutedToZynu)) {
    ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kHelperRead).c_str(), key.c_str());
    // The helper's int result is cast directly to a storage status. No direct keychain read is
    // tried if the helper fails.
    return static_cast<SecureStorageStatus>(Helper()->GetItemFromStorage(service, key, value, attributes));
  }
  return ReadKeychainItem(flag, service, key, value, attributes, nullptr, false);
}

SecureStorageStatus DataStorage::WriteToStore(int32_t flag, const std::string& service, const std::string& key,
                                              const std::string& value, const NameValueList* attributes,
                                              int32_t storeType, bool helperAllowed) {
  if (storeType == kStoreFile) {
    DataStorageFs* store = GetFileStore();
    return store == nullptr ? kStorageNoStore : store->Write(service, key, value, attributes);
  }
  if (storeType != kStoreKeychain) return kStorageNoStore;
  // helperAllowed bounds the recursion below to a single retry: the retry passes false, which
  // skips this branch and goes to WriteKeychainItem.
  if (helperAllowed && RoutedToHelper(&KeychainRouting::IsKeychainWriteRoutedToZynu)) {
    ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kHelperWrite).c_str(), key.c_str());
    const int status = Helper()->SaveToStorage(service, key, value);
    // Only 0 from the helper counts as success. For example, a helper result of 5 is logged as
    // "5", and the direct keychain write's status is returned instead.
    if (status == 0) return kStorageSuccess;
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kHelperWriteFailed).c_str(), key.c_str(),
           std::to_string(status).c_str());
    return WriteToStore(flag, service, key, value, attributes, kStoreKeychain, false);
  }
  return WriteKeychainItem(flag, service, key, value, attributes, false);
}

SecureStorageStatus DataStorage::DeleteFromStore(int32_t flag, const std::string& service, const std::string& key,
                                                 bool unused, int32_t storeType) {
  if (storeType == kStoreFile) {
    DataStorageFs* store = GetFileStore();
    return store == nullptr ? kStorageNoStore : store->Delete(service, key);
  }
  if (storeType != kStoreKeychain) return kStorageNoStore;
  // Unlike WriteToStore, a routed delete has no direct fallback; the helper's status is returned
  // as is.
  if (RoutedToHelper(&KeychainRouting::IsKeychainDeleteRoutedToZynu)) {
    ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kHelperDelete).c_str(), key.c_str());
    return static_cast<SecureStorageStatus>(Helper()->DeleteItemFromStorage(service, key));
  }
  return DeleteKeychainItem(flag, service, key, unused, false);
}

SecureStorageStatus DataStorage::DeleteAllItemsOfService(const std::string& serviceText, const std::string& key) {
  // An empty text matches every service, and in the file store every file of the folder.
  if (serviceText.empty()) {
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kEmptyServiceText).c_str(), key.c_str());
    return kStorageInvalidArgument;
  }
  DataStorageFs* store = GetFileStore();
  switch (CurrentRoute(store)) {
    case Route::kKeychain:
      return DeleteKeychainItemsOfAccount(serviceText, key);
    case Route::kFileStore:
      return ClearUserStorageHavingInputKey(store, serviceText, key);
    case Route::kBoth:
      break;
  }
  // The keychain status is returned, and the result of clearing the file store is ignored.
  const SecureStorageStatus status = DeleteKeychainItemsOfAccount(serviceText, key);
  ClearUserStorageHavingInputKey(store, serviceText, key);
  return status;
}

SecureStorageStatus DataStorage::DeleteKeychainItemsOfAccount(const std::string& serviceText, const std::string& key) {
  // The lookup's own status is not examined: finding nothing deletes nothing and answers 4.
  std::vector<kc::Match> matches;
  kc::copyMatching(kc::Query{std::nullopt, key, true}, matches);
  SecureStorageStatus status = kStorageNoStore;
  for (const kc::Match& match : matches) {
    const std::string& service = match.attributes.service;
    // Matching is by substring. For example, serviceText "mail" matches the services "mail" and
    // "webmail.sync", and each matching item is deleted through DeleteFromStore, so helper routing
    // applies to each item.
    if (!serviceText.empty() && service.find(serviceText) == std::string::npos) continue;
    // Each deletion overwrites the status, so the last match decides the result. If the first of
    // two deletions fails and the second succeeds, the method answers success.
    status = DeleteFromStore(0, service, key, true, kStoreKeychain);
  }
  return status;
}

}  // namespace orvix::zyn

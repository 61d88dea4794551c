// The keychain operations of DataStorage on the keychain stand-in.
#include <chrono>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/BinaryLock.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/common/DataStorageDataValidator.h"
#include "zyn/storage/common/TimingLine.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/keychain/DataStorage.h"

namespace orvix::zyn {

namespace kc = compat::keychain;

namespace {

// The per-service lock files live in this folder under the file store's storage folder, and
// GetKeychainLockPath creates it on demand.
constexpr char kLockFolderName[] = ".KcOpsSyncronisationLocks";
// This item type is given to every item StoreKeychainItem creates or modifies, alongside the
// service and, as account, the key.
constexpr char kItemType[] = "note";
constexpr int32_t kStorageCategory = kErrorCategoryStorage;
// A refused lookup that took this long or longer is not tried again.
constexpr std::chrono::nanoseconds kRetryLimit(499999999);

// Event numbers of the access and attribute calls.
constexpr int32_t kEventAclList = 439;
constexpr int32_t kEventAclRead = 437;
constexpr int32_t kEventAclWrite = 438;
constexpr int32_t kEventItemAccess = 441;
constexpr int32_t kEventItemAttributes = 440;
constexpr int32_t kEventUserKeychain = 443;
constexpr int32_t kEventSystemKeychain = 444;

// This label is given to the access object CreateItemAccess makes for each new item.
constexpr auto kAccessLabel = HideString("Orvix sign-in data");
constexpr auto kInvalidArguments = HideString("Keychain arguments refused for item %s");
constexpr auto kInvalidCompanion = HideString("Keychain attribute item name refused for item %s");
constexpr auto kLookupStatus = HideString("Keychain lookup of %s: OS status %d");
constexpr auto kLookupFailed = HideString("Keychain lookup of %s threw");
constexpr auto kRefusedSlow = HideString("Keychain lookup of %s refused after %lld ms, not retried");
constexpr auto kRefusedRetry = HideString("Keychain lookup of %s refused after %lld ms, retrying once");
constexpr auto kMapped = HideString("Keychain OS status %d gives storage status %u");
constexpr auto kEmptyNames = HideString("Keychain item without service or key");
constexpr auto kDuplicate = HideString("Keychain item %s duplicate on modification (retried %d)");
constexpr auto kRemoveFailed = HideString("Keychain item %s could not be removed after a duplicate");
constexpr auto kAccessFailed = HideString("Keychain access for item %s not made: %d");
constexpr auto kOpenAccessFailed = HideString("Keychain access of item %s not rewritten");
constexpr auto kNoKeychain = HideString("Default keychain of domain %d not available: %d");
constexpr auto kStoreFailed = HideString("Keychain store of %s failed: OS status %d, status %u");
constexpr auto kStored = HideString("Keychain item %s stored");
constexpr auto kRemoved = HideString("Keychain item %s removed");
constexpr auto kRemoveStatus = HideString("Keychain removal of %s: OS status %d");
constexpr auto kNoDate = HideString("Keychain item has no modification date");
constexpr auto kAclListFailed = HideString("ACL list not copied: %d");
constexpr auto kAclReadFailed = HideString("ACL entry %zu not read: %d");
constexpr auto kAclWriteFailed = HideString("ACL entry %zu not written: %d");
constexpr auto kAclThrew = HideString("ACL rewrite threw");
constexpr auto kAccessCreateFailed = HideString("Access object not made: %d");
constexpr auto kItemAccessFailed = HideString("Item access not copied: %d");
constexpr auto kNoLockFolder = HideString("No store folder: keychain lock for %s not taken");
constexpr auto kBadLockName = HideString("Service %s is no lock file name: keychain lock not taken");
constexpr auto kReadTook = HideString("Keychain read of %s took %lld us");
constexpr auto kWriteTook = HideString("Keychain write of %s took %lld us");
constexpr auto kDeleteTook = HideString("Keychain delete of %s took %lld us");

// Holds the file store installed for lock paths; null means DataStorageFs::GetInstance(). It is
// atomic so SetFileStore and GetFileStore may run on different threads.
std::atomic<DataStorageFs*> g_fileStore{nullptr};

// The lock between processes on one service (taken unless skipped or switched off); released
// when the scope ends. A lock that is not obtained lets the operation run without it.
class KeychainOpsLock {
 public:
  // With `skip` set, or when GetKeychainLockPath reports the lock off, no BinaryLock is made and
  // held() stays false.
  KeychainOpsLock(const std::string& service, bool skip) {
    if (skip) return;
    std::string path;
    uint64_t maxTries = 0;
    if (!DataStorage::GetKeychainLockPath(service, path, maxTries)) return;
    lock_ = std::make_unique<BinaryLock>();
    lock_->setMaxTries(maxTries);
    // maxTries bounds the attempts of create. held_ records whether it succeeded, and only a held
    // lock is released by the destructor.
    held_ = lock_->create(path);
  }
  ~KeychainOpsLock() {
    if (held_) lock_->release();
  }
  KeychainOpsLock(const KeychainOpsLock&) = delete;
  KeychainOpsLock& operator=(const KeychainOpsLock&) = delete;
  bool held() const { return held_; }

 private:
  std::unique_ptr<BinaryLock> lock_;
  bool held_ = false;
};

// Whether `data` is well-formed UTF-8.
bool IsUtf8(const std::string& data) {
  // Checks one sequence per step. The lead byte gives the number of continuation bytes: C2–DF one,
  // E0–EF two, F0–F4 three. Any lead byte of 80–C1 or F5–FF fails at once.
  size_t i = 0;
  while (i < data.size()) {
    const auto c = static_cast<unsigned char>(data[i]);
    size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
    } else {
      return false;
    }
    // A lead byte with too few bytes after it fails; for "E2 82" at the end, remaining 2 <= extra
    // 2 returns false. For extra 0 the remaining count is at least 1, so this return always yields
    // false.
    if (data.size() - i <= extra) return extra == 0;
    for (size_t k = 1; k <= extra; ++k) {
      // Each continuation byte must have the top bits 10.
      if ((static_cast<unsigned char>(data[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// The duration is truncated to whole milliseconds for the log lines.
int64_t ElapsedMillis(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

void DataStorage::Create(int32_t storageKind, int32_t secondNumber, int64_t thirdNumber,
                         std::unique_ptr<DataStorage>& out) {
  // make_unique either throws or succeeds, so on return `out` always holds a new object.
  out = std::make_unique<DataStorage>(storageKind, secondNumber, thirdNumber);
}

DataStorage::DataStorage(int32_t storageKind, int32_t secondNumber, int64_t thirdNumber)
    : storageKind_(storageKind), secondNumber_(secondNumber), thirdNumber_(thirdNumber) {}

// Reads the override atomically and falls back to the process-wide store when none is installed.
DataStorageFs* DataStorage::GetFileStore() {
  DataStorageFs* store = g_fileStore.load();
  return store != nullptr ? store : DataStorageFs::GetInstance();
}

void DataStorage::SetFileStore(DataStorageFs* store) { g_fileStore.store(store); }

// Returns false, leaving `path` untouched, when the sync switch is off, there is no store folder,
// or the service is not a plain file name. In the last two cases maxTries has already been
// overwritten.
bool DataStorage::GetKeychainLockPath(const std::string& service, std::string& path, uint64_t& maxTries) {
  auto factory = ZynLibFactory::GetInstance();
  if (!factory->IsKeychainOpsSyncEnabled()) return false;
  maxTries = factory->GetKeychainOpsSyncValue();
  // Without a store folder the lock folder would land at the file-system root.
  const std::string folder = GetFileStore()->GetStorageFolder();
  if (folder.empty()) {
    ZynLog("DataStorage", kLogError, nullptr, RevealHiddenString(kNoLockFolder).c_str(), service.c_str());
    return false;
  }
  // Services found in the keychain come from any application: none may place a lock file elsewhere.
  if (!IsPlainFileName(service)) {
    ZynLog("DataStorage", kLogError, nullptr, RevealHiddenString(kBadLockName).c_str(), service.c_str());
    return false;
  }
  path = folder;
  FileHandlingUtilsWithLocking::AppendPathComponent(path, kLockFolderName);
  // The lock folder is created on every call that gets this far. The service becomes the lock
  // file's name, so all processes share one lock file per service.
  FileHandlingUtilsWithLocking::CreateDirectories(path);
  FileHandlingUtilsWithLocking::AppendPathComponent(path, service);
  return true;
}

// Only 0 and -25300 return without a log line. Every other status, including those that fall to
// the default branch, writes an Error line before its mapped status is returned.
SecureStorageStatus DataStorage::MapKeychainStatus(int32_t osStatus) const {
  SecureStorageStatus status = kStorageOtherFailure;
  switch (osStatus) {
    case 0:
      return kStorageSuccess;
    case -25300:
      return kStorageNotFound;  // an everyday answer: no log line
    case -25306: case -25303:
      status = kStorageNotFound;
      break;
    case -25312: case -25302: case -25301:
      status = kStorageTooLarge;
      break;
    case -25317: case -25316:
      status = kStorageNotAvailable;
      break;
    case -67767: case -67766: case -67765: case -67764: case -909: case -50:
      status = kStorageInvalidArgument;
      break;
    case -67735: case -67672: case -67597: case -67596: case -25311: case -108: case -34:
      status = kStorageResourceExhausted;
      break;
    case -67726: case -25320: case -25309: case -25293: case -25292: case -128: case -61:
      status = kStorageRefused;
      break;
    case -67594:
      status = kStorageConversionError;
      break;
    // Any OS status not listed above maps to kStorageOtherFailure.
    default:
      status = kStorageOtherFailure;
      break;
  }
  ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kMapped).c_str(), osStatus, status);
  return status;
}

SecureStorageStatus DataStorage::ReadKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                                  std::string& value, NameValueList* attributes, kc::ItemRef* ref,
                                                  bool skipLock) {
  // The status stays kStorageInvalidArgument when the service or key fails validation; then no
  // lock is taken and no lookup is made.
  SecureStorageStatus status = kStorageInvalidArgument;
  {
    TimingLine timing(name_, RevealHiddenString(kReadTook), key);
    if (!IsValidServiceName(service) || !IsValidAccountName(key)) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kInvalidArguments).c_str(), key.c_str());
    } else {
      // The lock covers the item lookup, the companion lookup and the time read, so all three see
      // one locked moment.
      KeychainOpsLock lock(service, skipLock);
      kc::ItemRef found;
      status = FindKeychainItem(flag, service, key, value, &found);
      if (attributes != nullptr && status == kStorageSuccess) {
        std::string pairs;
        // The companion is read only after the item itself was found. A missing or failed
        // companion adds no pairs, but the time is still appended.
        if (FindKeychainItem(flag, service, key + kKeychainAttributesSuffix, pairs, nullptr) == kStorageSuccess) {
          ParseQueryString(pairs, attributes);
        }
        // Its status is ignored, so a failed attribute copy only leaves the time pair out.
        AppendKeychainItemTime(found, attributes);
      }
      // `ref` is filled even after a failed lookup, then with the default-constructed ItemRef.
      // StoreKeychainItem tests it with valid().
      if (ref != nullptr) *ref = found;
    }
    // The error details gathered so far are stored for the calling thread on every path,
    // validation failures included.
    StoreStorageErrorDetails(GetCurrentThreadHandle(), errorDetails_);
  }
  return status;
}

SecureStorageStatus DataStorage::FindKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                                  std::string& value, kc::ItemRef* ref) {
  // The start time is taken before the lookup, so the retry decision measures how long the refusal
  // itself took.
  const auto start = compat::steadyNow();
  try {
    std::vector<kc::Match> matches;
    const int32_t osStatus = kc::copyMatching(kc::Query{service, key, false}, matches);
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kLookupStatus).c_str(), key.c_str(), osStatus);
    ReportKeychainItemOperation(key, osStatus, kOpLookup);
    if (osStatus == 0) {
      // Only the first match is used.
      const kc::Match& match = matches.front();
      // Empty data, or data that is not UTF-8, leaves `value` as the caller had it while the
      // lookup still reports success.
      if (!match.data.empty() && IsUtf8(match.data)) value = match.data;
      if (ref != nullptr) *ref = match.ref;
      return kStorageSuccess;
    }
    const SecureStorageStatus mapped = MapKeychainStatus(osStatus);
    AppendKeychainErrorDetail(errorDetails_, kStorageCategory, osStatus);
    // Only a refused lookup is considered for a retry, and only while this object has not spent
    // its single retry. The flag is never reset, so later calls on the same object never retry.
    if (!lookupRetryUsed_.load() && mapped == kStorageRefused) {
      const auto elapsed = compat::steadyNow() - start;
      // Example: a refusal after 600 ms exceeds the limit of just under 500 ms and is returned at
      // once, while one after 20 ms is retried.
      if (elapsed > kRetryLimit) {
        ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kRefusedSlow).c_str(), key.c_str(),
               static_cast<long long>(ElapsedMillis(elapsed)));
        return kStorageRefused;
      }
      // exchange claims the retry atomically, so only one caller retries; any other caller falls
      // through and returns the mapped status.
      if (!lookupRetryUsed_.exchange(true)) {
        ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kRefusedRetry).c_str(), key.c_str(),
               static_cast<long long>(ElapsedMillis(elapsed)));
        // The retry runs with the flag already set, so a second refusal returns its mapped status
        // without recursing again. The first refusal's error detail stays in the list.
        return FindKeychainItem(flag, service, key, value, ref);
      }
    }
    return mapped;
  } catch (...) {
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kLookupFailed).c_str(), key.c_str());
    // Any exception during the lookup becomes kStorageResourceExhausted; no error detail is added
    // on this path.
    return kStorageResourceExhausted;
  }
}

SecureStorageStatus DataStorage::WriteKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                                   const std::string& value, const NameValueList* attributes,
                                                   bool skipLock) {
  // The status stays kStorageInvalidArgument when any check fails, and then nothing is written.
  SecureStorageStatus status = kStorageInvalidArgument;
  {
    TimingLine timing(name_, RevealHiddenString(kWriteTook), key);
    if (!IsValidAccountName(key) || !IsValidServiceName(service) || !IsValidAttributeList(attributes) ||
        !IsValidItemValue(value)) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kInvalidArguments).c_str(), key.c_str());
    } else {
      KeychainOpsLock lock(service, skipLock);
      // lock.held() reaches ReadKeychainItem as skipLock. A held lock is not taken again, while a
      // lock that was not obtained is tried once more for the existence check.
      status = StoreKeychainItem(flag, service, key, value, false, lock.held());
      if (attributes != nullptr && status == kStorageSuccess) {
        // The companion is written only after the item itself was stored. Its suffixed account
        // name is validated on its own before use.
        const std::string companion = key + kKeychainAttributesSuffix;
        if (IsValidAccountName(companion)) {
          std::string pairs;
          BuildQueryString(attributes, pairs);
          // The pairs are stored as query text under the companion account, through the same
          // create-or-modify path as the item.
          status = StoreKeychainItem(flag, service, companion, pairs, false, lock.held());
        } else {
          ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kInvalidCompanion).c_str(), key.c_str());
          status = kStorageInvalidArgument;
        }
        // An item without the attributes it was written with is not kept.
        if (status != kStorageSuccess) DeleteKeychainItem(flag, service, key, true, lock.held());
      }
    }
    // Error details are stored for the calling thread on every path, the rejected-argument path
    // included.
    StoreStorageErrorDetails(GetCurrentThreadHandle(), errorDetails_);
  }
  return status;
}

SecureStorageStatus DataStorage::StoreKeychainItem(int32_t flag, const std::string& service, const std::string& key,
                                                   const std::string& value, bool retried, bool lockHeld) {
  // An empty service or key is refused before any keychain call, so no lookup is made.
  if (key.empty() || service.empty()) {
    ZynLog(name_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kEmptyNames).c_str());
    return kStorageInvalidArgument;
  }
  const kc::ItemAttributes itemAttributes{service, key, kItemType, std::nullopt};
  std::string scratch;
  kc::ItemRef ref;
  // The existence check goes through ReadKeychainItem and so adds its own lookup event, timing
  // line and error details. Any failed check, not only not-found, leads to the create branch.
  const SecureStorageStatus existing = ReadKeychainItem(flag, service, key, scratch, nullptr, &ref, lockHeld);

  if (existing == kStorageSuccess && ref.valid()) {
    // The modify path changes the value in place and keeps the item's existing access.
    const int32_t osStatus = kc::modifyItem(ref, itemAttributes, value);
    ReportKeychainItemOperation(key, osStatus, kOpModify);
    AppendKeychainErrorDetail(errorDetails_, kStorageCategory, osStatus);
    if (osStatus == kc::kDuplicateItem) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kDuplicate).c_str(), key.c_str(), retried ? 1 : 0);
      // The first duplicate removes the item and recurses with retried set, and the recursion then
      // creates the item anew. A second duplicate, or a removal that fails, ends in FailStore.
      if (!retried) {
        if (RemoveKeychainItem(service, key) == kStorageSuccess) {
          return StoreKeychainItem(flag, service, key, value, true, lockHeld);
        }
        ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kRemoveFailed).c_str(), key.c_str());
      }
      return FailStore(key, osStatus);
    }
    if (osStatus != 0) return FailStore(key, osStatus);
    // The rewrite runs only after a successful modify. If it fails, kStorageOtherFailure is
    // returned even though the new value is already stored.
    if (OpenItemAccess(ref) != 0) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kOpenAccessFailed).c_str(), key.c_str());
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kStoreFailed).c_str(), key.c_str(), 0,
             kStorageOtherFailure);
      return kStorageOtherFailure;
    }
  } else {
    kc::Access access;
    const int32_t accessResult = CreateItemAccess(access);
    if (accessResult != 0) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kAccessFailed).c_str(), key.c_str(), accessResult);
      // CreateItemAccess gives 1 on failure, and that value is returned cast to a storage status.
      return static_cast<SecureStorageStatus>(accessResult);
    }
    kc::Keychain keychain;
    // A failure here returns the int from OpenDefaultKeychain as the storage status in the same
    // way.
    const int32_t keychainResult = OpenDefaultKeychain(keychain, flag);
    if (keychainResult != 0) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kStoreFailed).c_str(), key.c_str(), 0,
             static_cast<SecureStorageStatus>(keychainResult));
      return static_cast<SecureStorageStatus>(keychainResult);
    }
    // The new item is created in the chosen keychain with the access object just made.
    const int32_t osStatus = kc::createItem(keychain, itemAttributes, value, access);
    ReportKeychainItemOperation(key, osStatus, kOpCreate);
    if (osStatus != 0) return FailStore(key, osStatus);
  }
  ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kStored).c_str(), key.c_str());
  return kStorageSuccess;
}

// Adds the error detail first, then maps the status, whose Error line precedes the store-failure
// line.
SecureStorageStatus DataStorage::FailStore(const std::string& key, int32_t osStatus) {
  AppendKeychainErrorDetail(errorDetails_, kStorageCategory, osStatus);
  const SecureStorageStatus mapped = MapKeychainStatus(osStatus);
  ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kStoreFailed).c_str(), key.c_str(), osStatus, mapped);
  return mapped;
}

// The access object is handed out only when both its creation and the ACL rewrite succeed.
// Otherwise `access` keeps its previous content and 1 is returned.
int32_t DataStorage::CreateItemAccess(kc::Access& access) {
  kc::Access made;
  const int32_t osStatus = kc::accessCreate(RevealHiddenString(kAccessLabel), made);
  int32_t result = 1;
  if (osStatus != 0) {
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kAccessCreateFailed).c_str(), osStatus);
  } else if (OpenAccessToAllApplications(made, name_) == 0) {
    access = std::move(made);
    result = 0;
  }
  // One access event is reported on every path. Its failure flag follows the creation status only,
  // not the rewrite.
  ReportKeychainAccessEvent(1, std::to_string(osStatus), osStatus != 0, StorageOpStatus(kKeychainStoreType), 0);
  return result;
}

// Reads the entry count, then reads each entry by index and writes it back.
int32_t OpenAccessToAllApplications(kc::Access& access, const std::string& module) {
  try {
    size_t count = 0;
    int32_t osStatus = kc::copyAclList(access, count);
    ReportKeychainAccessOperation(osStatus, 5, kEventAclList);
    // A failed count read returns 1 at once, and no entry is touched.
    if (osStatus != 0) {
      ZynLog(module.c_str(), kLogError, nullptr, RevealHiddenString(kAclListFailed).c_str(), osStatus);
      return 1;
    }
    int32_t result = 0;
    for (size_t i = 0; i < count; ++i) {
      kc::AclEntry entry;
      osStatus = kc::aclCopyContents(access, i, entry);
      ReportKeychainAccessOperation(osStatus, 2, kEventAclRead);
      // A failed read skips only that entry. The loop goes on, and the final result becomes 1.
      if (osStatus != 0) {
        ZynLog(module.c_str(), kLogError, nullptr, RevealHiddenString(kAclReadFailed).c_str(), i, osStatus);
        result = 1;
        continue;
      }
      // The entry is written back as it is: items stay their user's own, no application is added
      // and no prompt is taken away.
      osStatus = kc::aclSetContents(access, i, entry);
      ReportKeychainAccessOperation(osStatus, 3, kEventAclWrite);
      if (osStatus != 0) {
        ZynLog(module.c_str(), kLogError, nullptr, RevealHiddenString(kAclWriteFailed).c_str(), i, osStatus);
        result = 1;
      }
    }
    return result;
  } catch (...) {
    ZynLog(module.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kAclThrew).c_str());
    return 1;
  }
}

// Copies the item's access and runs the rewrite on that copy; a failed copy gives 1.
int32_t DataStorage::OpenItemAccess(const kc::ItemRef& ref) {
  kc::Access copy;
  const int32_t osStatus = kc::itemCopyAccess(ref, copy);
  ReportKeychainAccessOperation(osStatus, 5, kEventItemAccess);
  if (osStatus != 0) {
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kItemAccessFailed).c_str(), osStatus);
    return 1;
  }
  // The rewritten copy is not set on the item: its stored access stays as it was made.
  return OpenAccessToAllApplications(copy, name_);
}

int32_t DataStorage::OpenDefaultKeychain(kc::Keychain& keychain, int32_t flag) {
  // flag 0 selects the user domain; any other value selects the system domain.
  const kc::Domain domain = flag == 0 ? kc::kUserDomain : kc::kSystemDomain;
  kc::Keychain found;
  const int32_t osStatus = kc::copyDomainDefault(domain, found);
  ReportKeychainAccessOperation(osStatus, 5, flag == 0 ? kEventUserKeychain : kEventSystemKeychain);
  // A failed lookup clears `keychain` and returns kStorageRefused as an int, which
  // StoreKeychainItem passes on as its status.
  if (osStatus != 0) {
    keychain = kc::Keychain{};
    ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kNoKeychain).c_str(), domain, osStatus);
    return kStorageRefused;
  }
  kc::unlock(found);  // the user's own session: nothing to ask, nothing to examine
  // A keychain whose domain differs from the one asked for gives 1 and leaves `keychain`
  // unchanged.
  if (found.domain != domain) return 1;
  keychain = found;
  return 0;
}

SecureStorageStatus DataStorage::AppendKeychainItemTime(const kc::ItemRef& ref, NameValueList* attributes) {
  // Needs both a valid ref and a list; otherwise the result is kStorageInvalidArgument and nothing
  // is appended.
  if (!ref.valid() || attributes == nullptr) return kStorageInvalidArgument;
  kc::ItemAttributes found;
  const int32_t osStatus = kc::copyAttributes(ref, found);
  ReportKeychainAccessOperation(osStatus, 5, kEventItemAttributes);
  if (osStatus != 0) return MapKeychainStatus(osStatus);
  // An item without modification seconds gets no time pair. The kStorageNoStore returned here is
  // ignored by ReadKeychainItem.
  if (!found.modificationSeconds) {
    ZynLog(name_.c_str(), kLogError, nullptr, "%s", RevealHiddenString(kNoDate).c_str());
    return kStorageNoStore;
  }
  // Seconds become milliseconds: 1234 seconds append the pair (OrvixTime, "1234000").
  attributes->emplace_back(kItemTimeAttribute, std::to_string(*found.modificationSeconds * 1000));
  return kStorageSuccess;
}

SecureStorageStatus DataStorage::DeleteKeychainItem(int32_t, const std::string& service, const std::string& key,
                                                    bool, bool skipLock) {
  SecureStorageStatus status = kStorageInvalidArgument;
  {
    TimingLine timing(name_, RevealHiddenString(kDeleteTook), key);
    if (!IsValidServiceName(service) || !IsValidAccountName(key)) {
      ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kInvalidArguments).c_str(), key.c_str());
    } else {
      KeychainOpsLock lock(service, skipLock);
      status = RemoveKeychainItem(service, key);
      // The companion is removed when the item was removed or was already missing, so a companion
      // left behind by a vanished item is cleared too. The companion's own status is discarded.
      if (status == kStorageSuccess || status == kStorageNotFound) {
        RemoveKeychainItem(service, key + kKeychainAttributesSuffix);
      }
    }
    StoreStorageErrorDetails(GetCurrentThreadHandle(), errorDetails_);
  }
  return status;
}

SecureStorageStatus DataStorage::RemoveKeychainItem(const std::string& service, const std::string& key) {
  // Removes by service and account. Telemetry is reported first; the log line, mapping and error
  // detail follow only on failure.
  const int32_t osStatus = kc::deleteMatching(service, key);
  ReportKeychainItemOperation(key, osStatus, kOpDelete);
  if (osStatus == 0) {
    ZynLog(name_.c_str(), kLogInfo, nullptr, RevealHiddenString(kRemoved).c_str(), key.c_str());
    return kStorageSuccess;
  }
  ZynLog(name_.c_str(), kLogError, nullptr, RevealHiddenString(kRemoveStatus).c_str(), key.c_str(), osStatus);
  const SecureStorageStatus mapped = MapKeychainStatus(osStatus);
  AppendKeychainErrorDetail(errorDetails_, kStorageCategory, osStatus);
  return mapped;
}

SecureStorageStatus DataStorage::GetKeychainItemTime(const std::string& service, const std::string& key,
                                                     int64_t& time, int32_t& osStatus) {
  std::vector<kc::Match> matches;
  // Looks the item up directly, with no validation, lock, retry or telemetry.
  const int32_t found = kc::copyMatching(kc::Query{service, key, false}, matches);
  // osStatus is written only on failure; on success the caller's value is left as it was.
  if (found != 0) {
    osStatus = found;
    return MapKeychainStatus(found);
  }
  // Only the first match's modification seconds are used.
  const auto& seconds = matches.front().attributes.modificationSeconds;
  if (!seconds) return kStorageNoStore;
  // The seconds are multiplied by 1000 and handed as text to ParseSecondsToMillis; if it fails,
  // the result is kStorageConversionError.
  return ParseSecondsToMillis(std::to_string(*seconds * 1000), time) ? kStorageSuccess : kStorageConversionError;
}

void ReportKeychainItemOperation(const std::string& key, int32_t osStatus, int32_t kind) {
  // The OS status is sent as text, and any non-zero status sets the failure flag.
  ReportStorageItemEvent(key, kind, std::to_string(osStatus), osStatus != 0, "", StorageOpStatus(kKeychainStoreType),
                         0);
}

void ReportKeychainAccessOperation(int32_t osStatus, int32_t kind, int32_t number) {
  // `number` is one of the event constants above; any non-zero OS status marks the event as
  // failed.
  ReportKeychainItemEvent(kind, std::to_string(osStatus), number, osStatus != 0, StorageOpStatus(kKeychainStoreType),
                          0);
}

}  // namespace orvix::zyn

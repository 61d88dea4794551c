/*
 * Keeps file-store copies of a fixed set of keychain items in step with the keychain. Run starts a
 * worker thread (RunSyncLoop), builds the list of items with their service names and marks them
 * all pending. NoteChange marks single items pending. The worker then visits pending keys in key
 * order, releasing itemsLock_ around each SyncItem. SyncItem takes a per-key lock file, uses
 * CompareItem's item times to choose between copying the keychain value into the file store and
 * removing the file-store copy, and reports failures as storage events. All shared maps and the
 * wake-up counter are guarded by itemsLock_; runningFlag_ and worker_ are guarded by stateLock_.
 */
#include "zyn/storage/sync/SyncManager.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "compat/platform/clock.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/files/BinaryLock.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/platform/threads/ClockWait.h"
#include "zyn/platform/threads/ThreadWrapper.h"
#include "zyn/storage/common/DataStorageDataValidator.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/keychain/DataStorage.h"

namespace orvix::zyn {
namespace {

constexpr char kModule[] = "SyncManager";
constexpr char kWorkerName[] = "RecurringSync";
// The pass number wraps at this modulus. The sum is taken in 64 bits, so for example pass
// 2147483646 becomes (2147483646 + 1) % 2147483647 = 0 rather than overflowing.
constexpr int32_t kPassCounterModulus = 2147483647;

// Log texts are passed through RevealHiddenString before use. Those with %-placeholders take the
// key, status or timing arguments given at each call.
constexpr auto kCreated = HideString("Storage sync service created");
constexpr auto kNoFileStore = HideString("File store not in use: no storage sync");
constexpr auto kNoKeychain = HideString("Keychain not also in use: no storage sync");
constexpr auto kAlreadyRunning = HideString("Storage sync worker already started");
constexpr auto kNotStarted = HideString("Storage sync worker could not be started");
constexpr auto kStarted = HideString("Storage sync worker started");
constexpr auto kAlreadyPending = HideString("Item %s already waits for its sync");
constexpr auto kNoted = HideString("Item %s marked for sync");
constexpr auto kPass = HideString("Periodic storage sync pass %d");
constexpr auto kSwitchedOff = HideString("Storage configuration changed: sync worker ends");
constexpr auto kSyncing = HideString("Syncing item %s");
constexpr auto kWorkerEnds = HideString("Storage sync worker ends");
constexpr auto kCompareFailed = HideString("Sync check of %s failed with %u");
constexpr auto kCompared = HideString("Sync check of %s: status %u, action %d");
constexpr auto kCompareTook = HideString("Sync check of %s took %lld us");
constexpr auto kNotInKeychain = HideString("Item %s left the keychain before its copy");
constexpr auto kKeychainReadFailed = HideString("Keychain read of %s for its copy failed with %u");
constexpr auto kCopied = HideString("Item %s copied to the file store: %u");
constexpr auto kRemoved = HideString("Item %s removed from the file store: %u");
constexpr auto kSynced = HideString("Sync of %s ended with %u (action %d)");
constexpr auto kSyncTook = HideString("Sync of %s took %lld us");
constexpr auto kBadLockName = HideString("Item %s is no lock file name: not synced");

// An item that is absent counts as a settled outcome, like success. IsDone decides what is marked
// synced and what ReportSyncStatus leaves unreported.
bool IsDone(SecureStorageStatus status) { return status == kStorageSuccess || status == kStorageNotFound; }

// Elapsed microseconds on the steady clock, used only for the timing log lines.
long long MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(compat::steadyNow() - start).count();
}

// Returns whatever DataStorage::Create leaves in the pointer, which may be null. Each caller
// checks for null before using it.
std::unique_ptr<DataStorage> MakeRouter() {
  std::unique_ptr<DataStorage> router;
  DataStorage::Create(1, 0, 0, router);
  return router;
}

// May return null; every static entry point below checks for that.
std::shared_ptr<SyncManager> Instance() { return ZynLibFactory::GetInstance()->GetSyncManager(); }

}  // namespace

// randomEngine_ feeds jitter_, which adds a random delay to each of the worker's waits.
SyncManager::SyncManager() : randomEngine_(randomDevice_()) {
  ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kCreated).c_str());
}

// Acts only when the service was started. stopFlag_ is set and the wake-up sent under itemsLock_,
// so the worker cannot test its wait predicate and then miss the signal. Waiting on worker_ keeps
// members alive until the loop, which captures this, has returned.
SyncManager::~SyncManager() {
  std::lock_guard<std::mutex> state(stateLock_);
  if (!runningFlag_.load()) return;
  runningFlag_.store(false);
  {
    std::lock_guard<std::mutex> items(itemsLock_);
    stopFlag_.store(true);
    WakeWorkerLocked(true);
  }
  if (worker_.valid()) worker_.wait();
}

// NoteChange, ScheduleSync and ResyncItems return early unless this holds.
bool SyncManager::BothStoresInUse() {
  DataStorageFs* store = DataStorage::GetFileStore();
  return store != nullptr && store->IsFileStoreEnabled() && store->IsKeychainAlsoUsed();
}

// The caller must hold itemsLock_. The worker compares wakeSignals_ with the count it read at the
// start of its round. A signal sent before the worker begins waiting therefore still ends that
// wait.
void SyncManager::WakeWorkerLocked(bool all) {
  ++wakeSignals_;
  if (all) {
    wakeUp_.notify_all();
  } else {
    wakeUp_.notify_one();
  }
}

// The counter is written only under itemsLock_, so it is read under that lock too.
uint64_t SyncManager::GetWakeSignals() const {
  std::lock_guard<std::mutex> items(itemsLock_);
  return wakeSignals_;
}

// Both stores are checked before stateLock_ is taken. A valid worker_ future counts as already
// running, so a second call starts no second worker and returns true.
bool SyncManager::StartSyncService() {
  DataStorageFs* store = DataStorage::GetFileStore();
  if (store == nullptr || !store->IsFileStoreEnabled()) {
    ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kNoFileStore).c_str());
    return false;
  }
  if (!store->IsKeychainAlsoUsed()) {
    ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kNoKeychain).c_str());
    return false;
  }
  std::lock_guard<std::mutex> state(stateLock_);
  if (worker_.valid()) {
    ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kAlreadyRunning).c_str());
    return true;
  }
  // The worker captures this; the destructor waits on this future before members go away.
  worker_ = ThreadWrapper::RunAsync([this] { RunSyncLoop(); }, kWorkerName);
  if (!worker_.valid()) {
    ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kNotStarted).c_str());
    return false;
  }
  // runningFlag_ becomes true only after the thread started. The static entry points ignore calls
  // until then.
  workerStarts_.fetch_add(1);
  runningFlag_.store(true);
  ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kStarted).c_str());
  return true;
}

// The service names are rewritten on each call. If no app config is available, the previous
// environment_ is reused.
void SyncManager::BuildSyncItemList() {
  std::lock_guard<std::mutex> items(itemsLock_);
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig(); config != nullptr) {
    environment_ = config->GetEnvironment();
  }
  // The service names the named items are written under in this environment.
  const std::pair<const char*, std::string> rows[] = {
      {kUserDeviceTokenKey, UserInfoServiceName(environment_)},
      {kUserOSInfoKey, kUserOSInfoService},
      {kProxyUserKey, kProxyUserService},
      {kProxyPasswordKey, kProxyPasswordService},
      {kUserProfileKey, ProfileInfoServiceName(environment_)},
  };
  for (const auto& [key, service] : rows) {
    services_[key] = service;
    bool listed = false;
    // The linear scan keeps scheduleList_ free of duplicates when this method runs again.
    for (const std::string& entry : scheduleList_) listed = listed || entry == key;
    if (!listed) scheduleList_.emplace_back(key);
  }
}

// Only keys with a non-empty service are marked. quiet is true when the worker calls this itself,
// because it is about to scan anyway.
void SyncManager::ScheduleSync(bool quiet) {
  if (!BothStoresInUse()) return;
  std::lock_guard<std::mutex> items(itemsLock_);
  for (const std::string& key : scheduleList_) {
    // operator[] inserts an empty service entry for a key that has none yet.
    if (services_[key].empty()) continue;
    pending_[key] = true;
    synced_[key] = false;
  }
  if (!quiet) WakeWorkerLocked(false);
}

// Read under stateLock_ so that it agrees with the destructor's update.
bool SyncManager::IsServiceRunning() const {
  std::lock_guard<std::mutex> state(stateLock_);
  return runningFlag_.load();
}

// An empty service keeps the recorded one. A key that is already pending is not signalled again,
// so several quick changes to one key cause one sync.
void SyncManager::NoteChange(const std::string& key, const std::string& service) {
  if (!BothStoresInUse()) return;
  std::lock_guard<std::mutex> items(itemsLock_);
  if (!service.empty()) services_[key] = service;
  if (pending_[key]) {
    ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kAlreadyPending).c_str(), key.c_str());
    return;
  }
  pending_[key] = true;
  synced_[key] = false;
  WakeWorkerLocked(false);
  ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kNoted).c_str(), key.c_str());
}

// True only when the worker already marked the key synced and a fresh comparison still finds
// nothing to do. Otherwise synced_ is cleared. itemsLock_ is held during the comparison, which can
// overlap a SyncItem running with the lock released.
bool SyncManager::ItemState(const std::string& service, const std::string& key) {
  std::lock_guard<std::mutex> items(itemsLock_);
  if (!synced_[key]) return false;
  SyncAction action = kSyncNothing;
  const SecureStorageStatus status = CompareItem(service, key, action);
  synced_[key] = status == kStorageSuccess && action == kSyncNothing;
  return synced_[key];
}

// The empty service arguments keep each key's recorded service.
void SyncManager::ResyncItems() {
  if (!BothStoresInUse()) return;
  NoteChange(kUserDeviceTokenKey, "");
  NoteChange(kUserOSInfoKey, "");
}

// store is taken once; StartSyncService has already checked that it exists. The first timed pass
// comes one interval after start, so the first sweep comes from Run's ScheduleSync(false).
void SyncManager::RunSyncLoop() {
  DataStorageFs* store = DataStorage::GetFileStore();
  deadline_ = compat::steadyNow() + kPassInterval;
  while (!stopFlag_.load()) {
    // Taken before the stores are looked at: a wake-up from here on (say, after a store was
    // switched off) ends the coming wait at once instead of being missed.
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> items(itemsLock_);
      seen = wakeSignals_;
    }
    const auto now = compat::steadyNow();
    if (now >= deadline_) {
      deadline_ = now + kPassInterval;
      // Stored back before ScheduleSync, which takes itemsLock_ itself; this method does not hold
      // it at this point.
      const int32_t pass = static_cast<int32_t>((static_cast<int64_t>(passCount_.load()) + 1) % kPassCounterModulus);
      passCount_.store(pass);
      ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kPass).c_str(), pass);
      ScheduleSync(true);
    }
    // Another process or the server may have switched a store off since the last pass.
    store->LoadConfiguration(false);
    // Either store being off sets stopFlag_. The scan and wait are then skipped and the outer loop
    // ends after this round.
    if (!store->IsFileStoreEnabled()) {
      ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kSwitchedOff).c_str());
      stopFlag_.store(true);
    }
    if (!store->IsKeychainAlsoUsed()) {
      ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kSwitchedOff).c_str());
      stopFlag_.store(true);
    }

    // Held through the scan and the wait; it is released only around each SyncItem and inside the
    // wait.
    std::unique_lock<std::mutex> items(itemsLock_);
    // Keys are visited in order; the lock is let go for each action, so the next key is looked
    // up afresh after it (keys may have been added meanwhile).
    while (!stopFlag_.load()) {
      // Rounds repeat while any key is pending. A key noted during a sync is handled before the
      // worker waits again.
      bool anyPending = false;
      for (const auto& entry : pending_) anyPending = anyPending || entry.second;
      if (!anyPending) break;
      std::string cursor;
      bool first = true;
      while (!stopFlag_.load()) {
        // The iterator is looked up again after relocking, from the last visited key. For keys A,
        // B and C, after A the lookup returns the first key above "A", including one inserted
        // meanwhile.
        auto it = first ? pending_.begin() : pending_.upper_bound(cursor);
        first = false;
        if (it == pending_.end()) break;
        cursor = it->first;
        // cursor has already moved past this key, so skipping it cannot loop.
        if (!it->second) continue;
        const auto serviceIt = services_.find(cursor);
        // A key with no services_ entry is synced with an empty service.
        const std::string service = serviceIt != services_.end() ? serviceIt->second : std::string();
        // Cleared before unlocking. A NoteChange during the sync sets it again, which both blocks
        // the synced mark below and brings the key back in the next round.
        it->second = false;
        ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kSyncing).c_str(), cursor.c_str());
        items.unlock();
        const SecureStorageStatus status = SyncItem(service, cursor);
        items.lock();
        if (IsDone(status) && !pending_[cursor]) synced_[cursor] = true;
      }
    }

    // When the deadline has already passed, no wait happens and the next round runs the pass at
    // once. Otherwise the wait may run past deadline_ by the jitter. The deadline test at the top
    // ignores the jitter, so a pass follows that wake-up.
    const auto remaining = deadline_ - compat::steadyNow();
    if (remaining > std::chrono::steady_clock::duration::zero()) {
      const std::chrono::milliseconds jitter(jitter_(randomEngine_));
      if (!stopFlag_.load()) {
        // One wait: a wake-up signal, the stop flag or the deadline (plus jitter) ends it.
        WaitUntilWithClock(wakeUp_, items, deadline_ + jitter,
                           [this, seen] { return stopFlag_.load() || wakeSignals_ != seen; });
      }
    }
  }
  ZynLog(kModule, kLogInfo, nullptr, "%s", RevealHiddenString(kWorkerEnds).c_str());
}

// Keychain time is read first. A keychain failure other than not-found ends early, and so does a
// later file-store failure. Both items absent, or a file copy at least as new, leaves
// kSyncNothing. For example, keychain time 100 and file time 99 gives a copy, while 100 and 100
// gives nothing.
SecureStorageStatus SyncManager::CompareItem(const std::string& service, const std::string& key,
                                             SyncAction& action) {
  action = kSyncNothing;
  const auto start = compat::steadyNow();
  DataStorageFs* store = DataStorage::GetFileStore();
  SecureStorageStatus status = kStorageNoStore;
  int64_t osError = 0;
  bool endedEarly = true;
  // With a null router, status stays kStorageNoStore and is logged as a failed check.
  if (std::unique_ptr<DataStorage> router = MakeRouter()) {
    int64_t keychainTime = 0;
    int32_t keychainOsStatus = 0;
    const SecureStorageStatus keychain = router->GetKeychainItemTime(service, key, keychainTime, keychainOsStatus);
    int64_t fileTime = 0;
    int64_t fileErrno = 0;
    if (!IsDone(keychain)) {
      status = keychain;
      osError = keychainOsStatus;
    } else if (const SecureStorageStatus file = store->GetItemModificationTime(service, key, fileTime, fileErrno);
               !IsDone(file)) {
      status = file;
      osError = fileErrno;
    } else {
      endedEarly = false;
      status = kStorageSuccess;
      const bool inKeychain = keychain == kStorageSuccess;
      const bool inFileStore = file == kStorageSuccess;
      // A file copy with no keychain item is removed.
      if (inKeychain && (!inFileStore || fileTime < keychainTime)) {
        action = kSyncCopyToFileStore;
      } else if (!inKeychain && inFileStore) {
        action = kSyncRemoveFromFileStore;
      }
    }
  }
  if (endedEarly) ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kCompareFailed).c_str(), key.c_str(), status);
  ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kCompared).c_str(), key.c_str(), status,
         static_cast<int>(action));
  ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kCompareTook).c_str(), key.c_str(), MicrosSince(start));
  // Only statuses that IsDone rejects get reported; ReportSyncStatus returns early otherwise.
  ReportSyncStatus(key, status, kReportCompare, osError, store->GetContainerStatusText());
  return status;
}

// Must be called without itemsLock_ held: the device-token branch takes that lock.
SecureStorageStatus SyncManager::SyncItem(const std::string& service, const std::string& key) {
  const auto start = compat::steadyNow();
  DataStorageFs* store = DataStorage::GetFileStore();
  SecureStorageStatus status = kStorageNoStore;
  std::string description;
  SyncAction action = kSyncNothing;
  int64_t lockErrno = 0;

  // Keys come from any caller of the router: none may place a lock file outside the lock folder.
  BinaryLock lock;
  // The lock file shuts out other holders of the same path for the duration of the sync.
  lock.setMaxTries(kSyncLockTries);
  bool held = false;
  if (!IsPlainFileName(key)) {
    ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kBadLockName).c_str(), key.c_str());
    // No lock is taken here. EINVAL becomes the reported OS error, and the status is
    // kStorageLockTimedOut.
    lockErrno = EINVAL;
  } else if (const std::string path = store->GetSyncLockPath(key); !path.empty()) {
    held = lock.createWithErrno(path, lockErrno);
  }

  // Every way of not holding the lock ends as kStorageLockTimedOut, including a rejected name or
  // an empty lock path (which keeps lockErrno at 0).
  if (!held) {
    status = kStorageLockTimedOut;
  } else if (const SecureStorageStatus compared = CompareItem(service, key, action); compared != kStorageSuccess) {
    status = compared;
    // CompareItem has already reported its own failure; this text is added to the sync report as
    // well.
    description = "Sync check failed;";
  } else {
    std::unique_ptr<DataStorage> router = MakeRouter();
    if (!router) {
      // status stays kStorageNoStore here.
      description = "lSyncAction:" + std::to_string(action) + ";DataStorage object is null;";
    } else if (action == kSyncNothing || action == kSyncCopyToFileStore) {
      std::string value;
      const SecureStorageStatus read =
          router->ReadFromStore(0, service, key, value, nullptr, DataStorage::kStoreKeychain);
      // Item times have whole seconds: two writes within one second look alike, and a copy that no
      // longer decrypts (the store key changed) looks as new as ever. A copy that times call in
      // step must also hold the keychain's value, else it is rewritten.
      if (action == kSyncNothing && read == kStorageSuccess && !CopyHolds(service, key, value)) {
        action = kSyncCopyToFileStore;
      }
      description = "lSyncAction:" + std::to_string(action) + ";";
      // Nothing to copy ends as kStorageNotFound. IsDone accepts that status, so it is not
      // reported and the worker may mark the key synced.
      if (action == kSyncNothing && IsDone(read)) {
        status = kStorageNotFound;
      } else if (read == kStorageNotFound) {
        // Deleted since the comparison: nothing to copy.
        ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kNotInKeychain).c_str(), key.c_str());
        // A copy action whose item vanished counts as done.
        status = kStorageSuccess;
      } else if (read != kStorageSuccess) {
        ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kKeychainReadFailed).c_str(), key.c_str(), read);
        description += "Read from Legacy Storage failed;";
        status = read;
      } else {
        status = router->WriteToStore(0, service, key, value, nullptr, DataStorage::kStoreFile, false);
        ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kCopied).c_str(), key.c_str(), status);
        if (status != kStorageSuccess) description += "Write to FS failed;";
      }
    } else {
      description = "lSyncAction:" + std::to_string(action) + ";";
      // A remove action deletes the file-store copy.
      const SecureStorageStatus removed = router->DeleteFromStore(0, service, key, true, DataStorage::kStoreFile);
      if (!IsDone(removed)) description += "Delete from FS failed;";
      // Removing the device token also removes the OS-info copy from the file store, under its
      // recorded service. The lock guards only the map read.
      if (key == kUserDeviceTokenKey && removed == kStorageSuccess) {
        std::string osInfoService;
        {
          std::lock_guard<std::mutex> items(itemsLock_);
          osInfoService = services_[kUserOSInfoKey];
        }
        store->Delete(osInfoService, kUserOSInfoKey);
      }
      ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kRemoved).c_str(), key.c_str(), removed);
      // A successful removal is returned as kStorageNotFound, meaning the item is gone; other
      // failures are passed on.
      status = removed == kStorageSuccess ? kStorageNotFound : removed;
    }
  }

  // The lock is released before reporting, and only when it was taken.
  if (held) lock.release();
  ZynLog(kModule, kLogInfo, nullptr, RevealHiddenString(kSynced).c_str(), key.c_str(), status,
         static_cast<int>(action));
  // The report text looks like "lSyncAction:<action>;Write to FS failed;|" followed by the
  // container status text, or the container text alone.
  if (!description.empty()) description += "|";
  description += store->GetContainerStatusText();
  // Only lock errors supply an OS error in sync reports.
  ReportSyncStatus(key, status, kReportSync, lockErrno, description);
  ZynLog(kModule, kLogDebug, nullptr, RevealHiddenString(kSyncTook).c_str(), key.c_str(), MicrosSince(start));
  return status;
}

bool SyncManager::CopyHolds(const std::string& service, const std::string& key, const std::string& value) {
  std::string copy;
  // A failed file-store read counts as not holding, which makes the caller rewrite the copy.
  return DataStorage::GetFileStore()->Read(service, key, copy, nullptr) == kStorageSuccess && copy == value;
}

void SyncManager::ReportSyncStatus(const std::string& key, SecureStorageStatus status, int32_t operationKind,
                                   int64_t osError, const std::string& extraText) {
  if (IsDone(status)) return;
  // "-1" means no OS error. With one, the code becomes its number and the system message is
  // appended after "|desc:", as in "<status text>|desc:<message>|<extra text>".
  std::string errorCode = "-1";
  std::string value = GetSecureStorageStatusString(status);
  if (osError != 0) {
    errorCode = std::to_string(osError);
    value += "|desc:" + std::system_category().message(static_cast<int>(osError));
  }
  if (!extraText.empty()) value += "|" + extraText;
  ReportStorageItemEvent(key, operationKind, errorCode, true, value, StorageEventDetails(kFileStoreType), 0);
}

// Order matters: the worker starts, the item list is built, and a scheduled sweep with a wake-up
// follows. A call when the service already runs rebuilds the list and schedules it again without
// adding duplicate keys.
void SyncManager::Run() {
  std::shared_ptr<SyncManager> manager = Instance();
  if (!manager || !manager->StartSyncService()) return;
  manager->BuildSyncItemList();
  manager->ScheduleSync(false);
}

bool SyncManager::IsRunning() {
  std::shared_ptr<SyncManager> manager = Instance();
  return manager && manager->IsServiceRunning();
}

void SyncManager::NoteItemChange(const std::string& key, const std::string& service) {
  std::shared_ptr<SyncManager> manager = Instance();
  // Calls made before the service started are dropped. runningFlag_ is read here without
  // stateLock_.
  if (manager && manager->runningFlag_.load()) manager->NoteChange(key, service);
}

bool SyncManager::GetItemState(const std::string& service, const std::string& key) {
  std::shared_ptr<SyncManager> manager = Instance();
  // False when there is no manager or the service was never started.
  return manager && manager->runningFlag_.load() && manager->ItemState(service, key);
}

void SyncManager::ResyncUserItems() {
  std::shared_ptr<SyncManager> manager = Instance();
  // A no-op until the service has started.
  if (manager && manager->runningFlag_.load()) manager->ResyncItems();
}

}  // namespace orvix::zyn

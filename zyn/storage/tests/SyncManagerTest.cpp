#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "compat/platform/clock.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/sync/SyncManager.h"
#include "zyn/storage/tests/StorageRouterTestSupport.h"

namespace orvix::zyn {
namespace {

namespace kc = compat::keychain;
using test::StoreMode;
using namespace std::chrono_literals;

constexpr char kModule[] = "SyncManager";
constexpr char kService[] = "Orvix User Info";
constexpr char kKey[] = "User DT";
constexpr char kOsInfoService[] = "Orvix User OS Info";
constexpr char kOsInfoKey[] = "User OS Info";

void SetFileTime(const std::string& path, int64_t seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Runs `body` in a forked process (before this one starts threads of its own); its answer.
bool InAnotherProcess(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SyncManagerTest : public test::RouterTest {
 protected:
  std::shared_ptr<SyncManager> Sync() { return ZynLibFactory::GetInstance()->GetSyncManager(); }
  std::string ItemFile(const std::string& service) const { return Container() + "/" + service; }
  int64_t KeychainSeconds(const std::string& service, const std::string& key) {
    int64_t micros = 0;
    int32_t osStatus = 0;
    EXPECT_EQ(DataStorage(1, 0, 0).GetKeychainItemTime(service, key, micros, osStatus), kStorageSuccess);
    return micros / 1000000;
  }
  size_t Syncing(const std::string& key) { return LinesWith(kModule, kLogInfo, "Syncing item " + key); }
  bool WorkerEnded() { return LinesWith(kModule, kLogInfo, "worker ends") > 0; }
  // The sync service's own reports (the keychain reports each of its calls beside them).
  std::vector<StorageItemEvent> SyncReports() {
    std::vector<StorageItemEvent> reports;
    for (const auto& event : ItemEvents()) {
      if (event.kind == SyncManager::kReportCompare || event.kind == SyncManager::kReportSync) reports.push_back(event);
    }
    return reports;
  }
};

TEST_F(SyncManagerTest, RunStartsOneWorkerThatSyncsTheListedItemsAtOnce) {
  UseStores(StoreMode::kBoth);
  ASSERT_EQ(KeychainWrite(kService, kKey, "dt"), kStorageSuccess);
  ASSERT_EQ(KeychainWrite("Orvix Proxy Username", "Username", "user"), kStorageSuccess);
  SyncManager::Run();
  EXPECT_TRUE(SyncManager::IsRunning());
  std::string value;
  ASSERT_TRUE(test::Eventually([&] { return InFileStore(kService, kKey, &value); }));
  EXPECT_EQ(value, "dt");
  ASSERT_TRUE(test::Eventually([&] { return InFileStore("Orvix Proxy Username", "Username", &value); }));
  EXPECT_EQ(value, "user");
  for (const char* key : {"User DT", "User OS Info", "Username", "Password", "User Profile"}) {
    EXPECT_TRUE(test::Eventually([&] { return Syncing(key) == 1; })) << key;
  }
  EXPECT_TRUE(SyncManager::GetItemState(kService, kKey));
  EXPECT_FALSE(SyncManager::GetItemState("Never", "Seen"));

  EXPECT_TRUE(Sync()->StartSyncService());
  EXPECT_EQ(Sync()->GetWorkerStarts(), 1);
  // Nothing failed, so nothing was reported.
  for (const auto& event : SyncReports()) ADD_FAILURE() << event.key << " " << event.description;
}

TEST_F(SyncManagerTest, FactoryStartsAndStopsTheService) {
  UseStores(StoreMode::kBoth);
  ASSERT_EQ(KeychainWrite(kService, kKey, "dt"), kStorageSuccess);
  ZynLibFactory::GetInstance()->StartSyncService();
  EXPECT_TRUE(SyncManager::IsRunning());
  std::string value;
  EXPECT_TRUE(test::Eventually([&] { return InFileStore(kService, kKey, &value); }));

  // Stopping drops the factory's service: its worker ends and a later fetch makes a new, idle one.
  ZynLibFactory::GetInstance()->StopSyncService();
  EXPECT_TRUE(WorkerEnded());
  EXPECT_FALSE(SyncManager::IsRunning());
  ZynLibFactory::GetInstance()->StopSyncService();  // a second stop is harmless

  // A reset drops a started service too.
  ZynLibFactory::GetInstance()->StartSyncService();
  EXPECT_TRUE(SyncManager::IsRunning());
  EXPECT_TRUE(ZynLibFactory::ResetSdk());
  EXPECT_FALSE(SyncManager::IsRunning());
}

TEST_F(SyncManagerTest, DevelopmentWatchesTheNamesItsItemsAreWrittenUnder) {
  ZynLibFactory::GetInstance()->SetAppConfig(
      std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
  UseStores(StoreMode::kBoth);
  StorageManager manager;
  ASSERT_EQ(manager.GetEnvironment(), 1);
  ASSERT_EQ(manager.SetUserProfile("profile"), kStorageSuccess);  // written at once: no service yet
  ASSERT_TRUE(store_->Delete("Orvix Profile Info", "User Profile") == kStorageSuccess);
  ASSERT_EQ(manager.SetUserDeviceToken("dt"), kStorageSuccess);
  ASSERT_TRUE(store_->Delete("Orvix User Info (STG)", "User DT") == kStorageSuccess);
  SyncManager::Run();
  std::string value;
  EXPECT_TRUE(test::Eventually([&] { return InFileStore("Orvix Profile Info", "User Profile", &value); }));
  EXPECT_EQ(value, "profile");
  EXPECT_TRUE(test::Eventually([&] { return InFileStore("Orvix User Info (STG)", "User DT", &value); }));
  EXPECT_EQ(value, "dt");
}

TEST_F(SyncManagerTest, NoServiceOnceTheSdkShutsDown) {
  UseStores(StoreMode::kBoth);
  // Shutting down is for the life of the process: another process shows it.
  EXPECT_TRUE(InAnotherProcess([] {
    ZynLibFactory::EnterShutdownState();
    SyncManager::Run();
    return ZynLibFactory::GetInstance()->GetSyncManager() == nullptr && !SyncManager::IsRunning();
  }));
}

TEST_F(SyncManagerTest, NoWorkerUnlessBothStoresAreInUse) {
  for (StoreMode mode : {StoreMode::kKeychainOnly, StoreMode::kFileStoreOnly}) {
    ZynLibFactory::ResetSdk();
    DataStorage::SetFileStore(nullptr);
    store_.reset();
    flag_.reset();
    std::filesystem::remove_all(Container());
    UseStores(mode);
    SyncManager::Run();
    EXPECT_FALSE(SyncManager::IsRunning());
    EXPECT_EQ(Sync()->GetWorkerStarts(), 0);
    EXPECT_FALSE(Sync()->StartSyncService());
  }
}

TEST_F(SyncManagerTest, ComparisonDecidesTheAction) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;
  manager.BuildSyncItemList();
  SyncManager::SyncAction action = SyncManager::kSyncCopyToFileStore;

  // Missing in both: nothing to do, in step, nothing reported.
  EXPECT_EQ(manager.CompareItem(kService, kKey, action), kStorageSuccess);
  EXPECT_EQ(action, SyncManager::kSyncNothing);
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageNotFound);

  // Keychain only: copied.
  ASSERT_EQ(KeychainWrite(kService, kKey, "dt"), kStorageSuccess);
  EXPECT_EQ(manager.CompareItem(kService, kKey, action), kStorageSuccess);
  EXPECT_EQ(action, SyncManager::kSyncCopyToFileStore);
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageSuccess);
  std::string value;
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "dt");

  // A copy not older than the keychain item is in step; an older one is copied again.
  const int64_t keychainSeconds = KeychainSeconds(kService, kKey);
  struct Case {
    int64_t offset;
    SyncManager::SyncAction action;
  };
  for (const Case& c : {Case{0, SyncManager::kSyncNothing}, Case{5, SyncManager::kSyncNothing},
                        Case{-1, SyncManager::kSyncCopyToFileStore}}) {
    SetFileTime(ItemFile(kService), keychainSeconds + c.offset);
    EXPECT_EQ(manager.CompareItem(kService, kKey, action), kStorageSuccess);
    EXPECT_EQ(action, c.action) << c.offset;
  }

  // File only: removed, and for the principal item the OS information goes with it.
  ASSERT_EQ(store_->Write(kOsInfoService, kOsInfoKey, "os", nullptr), kStorageSuccess);
  ASSERT_EQ(DataStorage(1, 0, 0).DeleteKeychainItem(0, kService, kKey, true, false), kStorageSuccess);
  EXPECT_EQ(manager.CompareItem(kService, kKey, action), kStorageSuccess);
  EXPECT_EQ(action, SyncManager::kSyncRemoveFromFileStore);
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageNotFound);
  EXPECT_FALSE(InFileStore(kService, kKey));
  EXPECT_FALSE(InFileStore(kOsInfoService, kOsInfoKey));

  // Another item's removal leaves the OS information alone.
  ASSERT_EQ(store_->Write(kOsInfoService, kOsInfoKey, "os", nullptr), kStorageSuccess);
  ASSERT_EQ(store_->Write("Orvix Proxy Username", "Username", "u", nullptr), kStorageSuccess);
  EXPECT_EQ(manager.SyncItem("Orvix Proxy Username", "Username"), kStorageNotFound);
  EXPECT_TRUE(InFileStore(kOsInfoService, kOsInfoKey));
  for (const auto& event : SyncReports()) ADD_FAILURE() << event.key << " " << event.description;
}

// Item times have whole seconds: a keychain write in the second of the last copy leaves the two
// times equal, and the copy must still take the newer value.
TEST_F(SyncManagerTest, WriteInTheSecondOfTheCopyIsCopiedToo) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;
  ASSERT_EQ(KeychainWrite(kService, kKey, "first"), kStorageSuccess);
  ASSERT_EQ(manager.SyncItem(kService, kKey), kStorageSuccess);
  ASSERT_EQ(KeychainWrite(kService, kKey, "second"), kStorageSuccess);
  SetFileTime(ItemFile(kService), KeychainSeconds(kService, kKey));
  SyncManager::SyncAction action = SyncManager::kSyncCopyToFileStore;
  ASSERT_EQ(manager.CompareItem(kService, kKey, action), kStorageSuccess);
  ASSERT_EQ(action, SyncManager::kSyncNothing);  // the times alone cannot tell
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageSuccess);
  std::string value;
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "second");
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageNotFound);  // now in step
  for (const auto& event : SyncReports()) ADD_FAILURE() << event.key << " " << event.description;
}

TEST_F(SyncManagerTest, NewerWriteWinsHoweverCloseTheWrites) {
  compat::FakeClock clock;  // the keychain's times stand still: every write falls in one second
  compat::ScopedClock scoped(&clock);
  UseStores(StoreMode::kBoth);
  SyncManager::Run();
  DataStorage router(1, 0, 0);
  ASSERT_EQ(router.Set(kService, kKey, "first", nullptr), kStorageSuccess);
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  SetFileTime(ItemFile(kService), KeychainSeconds(kService, kKey));  // copied within that second
  ASSERT_EQ(router.Set(kService, kKey, "second", nullptr), kStorageSuccess);
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  std::string value;
  EXPECT_EQ(router.Get(kService, kKey, value, nullptr), kStorageSuccess);
  EXPECT_EQ(value, "second");
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "second");
}

TEST_F(SyncManagerTest, CopyThatNoLongerDecryptsIsRewritten) {
  UseStores(StoreMode::kBoth);
  SyncManager::Run();
  DataStorage router(1, 0, 0);
  ASSERT_EQ(router.Set(kService, kKey, "dt", nullptr), kStorageSuccess);
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  // As after a change of the store key: base64, newer than the keychain item, but no ciphertext.
  Place(ItemFile(kService), std::string(24, 'A'));
  const auto fallbacks = [&] {
    size_t count = 0;
    for (const auto& event : ItemEvents()) count += event.key == "Fallback";
    return count;
  };
  ClearAll();
  std::string value;
  EXPECT_EQ(router.Get(kService, kKey, value, nullptr), kStorageSuccess);
  EXPECT_EQ(value, "dt");
  EXPECT_EQ(fallbacks(), 1u);
  EXPECT_TRUE(test::Eventually([&] { return InFileStore(kService, kKey); }));
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  ClearAll();
  value.clear();
  EXPECT_EQ(router.Get(kService, kKey, value, nullptr), kStorageSuccess);
  EXPECT_EQ(value, "dt");
  EXPECT_EQ(fallbacks(), 0u);
  EXPECT_EQ(Lookups(kKey), 0u);  // the rewritten copy serves the read
}

TEST_F(SyncManagerTest, KeychainItemGoneBeforeItsCopyWritesNothing) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;
  ASSERT_EQ(KeychainWrite(kService, kKey, "dt"), kStorageSuccess);
  kc::injectFault(kc::Call::kCopyMatching, kc::kSuccess);       // the comparison finds it
  kc::injectFault(kc::Call::kCopyMatching, kc::kItemNotFound);  // the read does not
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageSuccess);
  EXPECT_FALSE(InFileStore(kService, kKey));
  EXPECT_TRUE(SyncReports().empty());
}

TEST_F(SyncManagerTest, FailuresAreReportedWithTheirDescription) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;
  // Too long for the file store: the copy fails.
  ASSERT_EQ(KeychainWrite(kService, kKey, std::string(600000, 'x')), kStorageSuccess);
  const SecureStorageStatus status = manager.SyncItem(kService, kKey);
  EXPECT_EQ(status, kStorageInvalidArgument);
  bool found = false;
  for (const auto& event : SyncReports()) {
    if (event.key != kKey || event.kind != SyncManager::kReportSync) continue;
    found = true;
    EXPECT_EQ(event.errorCode, "-1");
    EXPECT_EQ(event.details.storeType, kFileStoreType);
    EXPECT_EQ(event.description, "SecureStorageStatus:5|lSyncAction:1;Write to FS failed;|GcEnt:0|GcAccessStatus:0");
  }
  EXPECT_TRUE(found);
}

TEST_F(SyncManagerTest, SyncLockHeldElsewhereGivesFourteen) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;
  ASSERT_EQ(KeychainWrite(kService, kKey, "dt"), kStorageSuccess);
  const std::string lockPath = store_->GetSyncLockPath(kKey);
  ASSERT_EQ(lockPath, Container() + "/.FsSyncLocks/User DT");
  compat::FakeClock clock;  // the lock's tries pause through the injectable clock
  compat::ScopedClock scoped(&clock);
  test::ForeignLock lock(lockPath, true);
  ASSERT_TRUE(lock.Held());
  const auto before = clock.now();
  EXPECT_EQ(manager.SyncItem(kService, kKey), kStorageLockTimedOut);
  EXPECT_GE(clock.now() - before, 1000 * 1000us - 1ms);
  EXPECT_FALSE(InFileStore(kService, kKey));
  const auto events = SyncReports();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].key, kKey);
  EXPECT_EQ(events[0].kind, SyncManager::kReportSync);
  EXPECT_EQ(events[0].errorCode, std::to_string(EWOULDBLOCK));
  EXPECT_EQ(events[0].description, "SecureStorageStatus:14|desc:" + std::system_category().message(EWOULDBLOCK) +
                                       "|GcEnt:0|GcAccessStatus:0");
}

TEST_F(SyncManagerTest, KeysThatAreNoFileNamesGetNoLockFile) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;
  EXPECT_EQ(manager.SyncItem(kService, "../escape"), kStorageLockTimedOut);
  EXPECT_FALSE(std::filesystem::exists(Container() + "/escape"));
}

TEST_F(SyncManagerTest, NotingAndAskingAboutItems) {
  UseStores(StoreMode::kBoth);
  SyncManager manager;  // not started: the instance side alone
  EXPECT_FALSE(manager.ItemState(kService, "Unknown"));
  manager.NoteChange("Some Key", "Some Service");
  EXPECT_EQ(manager.GetWakeSignals(), 1u);
  manager.NoteChange("Some Key", "");
  EXPECT_EQ(manager.GetWakeSignals(), 1u);  // already to do: nobody woken
  EXPECT_EQ(LinesWith(kModule, kLogDebug, "already waits"), 1u);
  // Without a running service the static entries do nothing.
  SyncManager::NoteItemChange(kKey, kService);
  SyncManager::ResyncUserItems();
  EXPECT_FALSE(SyncManager::GetItemState(kService, kKey));
  EXPECT_EQ(Sync()->GetWakeSignals(), 0u);
}

TEST_F(SyncManagerTest, ItemWrittenDuringItsActionIsDoneAgain) {
  UseStores(StoreMode::kBoth);
  SyncManager::Run();
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  const auto testThread = std::this_thread::get_id();
  bool noted = false;
  // The worker's keychain read for the copy: the item changes again while it acts.
  SetItemEventHook([&](const StorageItemEvent& event) {
    if (std::this_thread::get_id() == testThread || event.key != kKey || noted) return;
    noted = true;
    SyncManager::NoteItemChange(kKey, "");
  });
  ClearAll();
  ASSERT_EQ(DataStorage(1, 0, 0).Set(kService, kKey, "dt", nullptr), kStorageSuccess);
  EXPECT_TRUE(test::Eventually([&] { return Syncing(kKey) == 2; }));
  EXPECT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  SetItemEventHook(nullptr);
  EXPECT_EQ(Syncing(kKey), 2u);
  std::string value;
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "dt");
}

TEST_F(SyncManagerTest, SwitchingAStoreOffEndsTheWorkerAtItsNextWakeUp) {
  UseStores(StoreMode::kBoth);
  SyncManager::Run();
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  Place(Container() + "/.CAPABILITY", "2");
  EXPECT_FALSE(WorkerEnded());
  SyncManager::NoteItemChange(kKey, "");  // the wake-up
  EXPECT_TRUE(test::Eventually([&] { return WorkerEnded(); }));
  EXPECT_TRUE(SyncManager::IsRunning());
  EXPECT_TRUE(Sync()->StartSyncService() == false);  // the store itself is now off for the keychain
  EXPECT_EQ(Sync()->GetWorkerStarts(), 1);
}

TEST_F(SyncManagerTest, PassCounterWrapsAndTheStopIsPrompt) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  UseStores(StoreMode::kBoth);
  SyncManager::Run();
  ASSERT_TRUE(test::Eventually([&] { return Syncing("User Profile") == 1; }));
  Sync()->SetPassCount(2147483646);
  clock.advance(SyncManager::kPassInterval + 10s);  // past the deadline and any jitter
  EXPECT_TRUE(test::Eventually([&] { return Sync()->GetPassCount() == 0; }));
  EXPECT_TRUE(test::Eventually([&] { return Syncing("User Profile") == 2; }));  // the pass scheduled it
  // In its long wait again: the reset stops and releases the service at once.
  ZynLibFactory::ResetSdk();
  EXPECT_TRUE(WorkerEnded());
}

TEST_F(SyncManagerTest, TwoProcessesShareOneStore) {
  UseStores(StoreMode::kBoth);
  // The writer is another process with its own sync service; this one has none running yet.
  ASSERT_TRUE(InAnotherProcess([] {
    SyncManager::Run();
    const bool written = StorageManager().SetUserDeviceToken("from the other process") == kStorageSuccess;
    const bool copied = test::Eventually([] { return SyncManager::GetItemState(kService, kKey); });
    ZynLibFactory::ResetSdk();
    return written && copied;
  }));

  SyncManager::Run();
  ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(kService, kKey); }));
  ClearAll();
  std::string value;
  EXPECT_EQ(StorageManager().GetUserDeviceToken(value), kStorageSuccess);
  EXPECT_EQ(value, "from the other process");
  EXPECT_EQ(Lookups(kKey), 0u);  // the file store's copy, not the keychain
}

}  // namespace
}  // namespace orvix::zyn

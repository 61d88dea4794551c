/*
 * Tests how DataStorage routes Set, Get and Delete between the keychain and the file store,
 * depending on which stores the RouterTest fixture turns on and on whether the sync service tracks
 * the item. With both stores and no sync service a Set writes both at once; with the sync service
 * running, a keychain failure leaves the file store untouched, and a tracked read takes the file
 * store, falling back to the keychain when the item file is locked. Further tests cover per-store
 * calls with unknown store types, sending keychain operations through the helper tool by server
 * mask or marker file, and deleting a key across services.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/sync/SyncManager.h"
#include "zyn/storage/tests/StorageRouterTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
namespace kc = compat::keychain;
using test::StoreMode;

constexpr char kModule[] = "DataStorage";
constexpr char kService[] = "Orvix User Info";
constexpr char kKey[] = "User DT";

class StorageRouterTest : public test::RouterTest {
 protected:
  // Each helper uses a fresh DataStorage, one object per operation.
  SecureStorageStatus Set(const std::string& value) { return DataStorage(1, 0, 0).Set(kService, kKey, value, nullptr); }
  SecureStorageStatus Get(std::string& value) { return DataStorage(1, 0, 0).Get(kService, kKey, value, nullptr); }
  SecureStorageStatus Delete() { return DataStorage(1, 0, 0).Delete(kService, kKey, true); }
  size_t TimingLines(const char* operation) { return LinesWith(kModule, kLogDebug, std::string(operation) + " of User DT took"); }
  // One Debug timing line per call, whatever the path.
  void ExpectTimingLines(size_t sets, size_t gets, size_t deletes) {
    EXPECT_EQ(TimingLines("Set"), sets);
    EXPECT_EQ(TimingLines("Get"), gets);
    EXPECT_EQ(TimingLines("Delete"), deletes);
  }
  std::string SharedConfig() const { return roots_.Root() + "/Library/Application Support/Orvix/OperatingConfigs"; }
  // Tracks the item with a running sync service and waits until the service's first pass has
  // ended: every listed item in step, not only this one. The pass goes on to the items after
  // this one (in key order) once this one is in step, and a keychain fault a test injects must
  // not be taken by that pass's calls.
  void StartSyncAndTrack() {
    SyncManager::Run();
    ASSERT_TRUE(SyncManager::IsRunning());
    const std::pair<const char*, const char*> listed[] = {{kService, kKey},
                                                          {kUserOSInfoService, kUserOSInfoKey},
                                                          {kProxyUserService, kProxyUserKey},
                                                          {kProxyPasswordService, kProxyPasswordKey},
                                                          {kProfileInfoService, kUserProfileKey}};
    for (const auto& [service, key] : listed)
      ASSERT_TRUE(test::Eventually([&] { return SyncManager::GetItemState(service, key); })) << key;
  }
};

TEST_F(StorageRouterTest, KeychainOnlyWhenTheFileStoreIsOff) {
  UseStores(StoreMode::kKeychainOnly);
  EXPECT_EQ(Set("v1"), kStorageSuccess);
  std::string value;
  EXPECT_TRUE(KeychainRead(kService, kKey, value));
  EXPECT_EQ(value, "v1");
  value.clear();
  EXPECT_EQ(Get(value), kStorageSuccess);
  EXPECT_EQ(value, "v1");
  EXPECT_EQ(Delete(), kStorageSuccess);
  EXPECT_FALSE(InKeychain(kService, kKey));
  EXPECT_EQ(Get(value), kStorageNotFound);
  // One Set, two Gets (the second after the delete) and one Delete, each with its own timing line.
  ExpectTimingLines(1, 2, 1);
  // The sync service was never asked, so never even made.
  EXPECT_EQ(LinesWith("SyncManager", kLogInfo, ""), 0u);
  // The keychain-only path raises no events.
  EXPECT_TRUE(Events().empty());
}

TEST_F(StorageRouterTest, FileStoreOnlyWhenTheKeychainIsNotAlsoUsed) {
  UseStores(StoreMode::kFileStoreOnly);
  EXPECT_EQ(Set("v1"), kStorageSuccess);
  EXPECT_FALSE(InKeychain(kService, kKey));
  std::string value;
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "v1");
  // A keychain item of the same name is not looked at.
  ASSERT_EQ(KeychainWrite(kService, kKey, "other"), kStorageSuccess);
  value.clear();
  EXPECT_EQ(Get(value), kStorageSuccess);
  EXPECT_EQ(value, "v1");
  EXPECT_EQ(Delete(), kStorageSuccess);
  EXPECT_FALSE(InFileStore(kService, kKey));
  // The delete touches only the file store, so the keychain item written directly stays.
  EXPECT_TRUE(InKeychain(kService, kKey));
  EXPECT_EQ(Get(value), kStorageNotFound);
  ExpectTimingLines(1, 2, 1);
  EXPECT_EQ(LinesWith("SyncManager", kLogInfo, ""), 0u);
}

TEST_F(StorageRouterTest, BothStoresWithoutTheSyncServiceWriteBothAtOnce) {
  UseStores(StoreMode::kBoth);
  // With no sync service running, both stores are written during the call.
  EXPECT_EQ(Set("v1"), kStorageSuccess);
  std::string value;
  EXPECT_TRUE(KeychainRead(kService, kKey, value));
  EXPECT_EQ(value, "v1");
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "v1");

  // Too long for the file store, fine for the keychain: the failed copy is not the caller's.
  EXPECT_EQ(Set(std::string(600000, 'x')), kStorageSuccess);
  EXPECT_TRUE(InFileStore(kService, kKey, &value));
  EXPECT_EQ(value, "v1");
  // Two events of sub-category 482 are expected across the two Sets, each with the fields checked
  // below.
  size_t synchronous = 0;
  for (const auto& event : Events()) {
    if (event.subCategory != 482) continue;
    ++synchronous;
    EXPECT_EQ(event.statusCode, 503);
    EXPECT_EQ(event.errorCode, "-1");
    EXPECT_EQ(event.description, "Write to FS is synchronous");
    EXPECT_EQ(event.osError, -1);
  }
  EXPECT_EQ(synchronous, 2u);

  // Reads take the keychain only while nothing is tracked, and report nothing.
  ASSERT_EQ(store_->Write(kService, kKey, "stale", nullptr), kStorageSuccess);
  ClearAll();
  value.clear();
  EXPECT_EQ(Get(value), kStorageSuccess);
  EXPECT_EQ(value, std::string(600000, 'x'));
  EXPECT_TRUE(Events().empty());
  for (const auto& event : ItemEvents()) EXPECT_NE(event.key, "Fallback");

  EXPECT_EQ(Delete(), kStorageSuccess);
  EXPECT_FALSE(InKeychain(kService, kKey));
  EXPECT_FALSE(InFileStore(kService, kKey));
  // ClearAll emptied the log after both Sets, so only the Get and the Delete leave timing lines.
  ExpectTimingLines(0, 1, 1);
}

TEST_F(StorageRouterTest, KeychainFailuresLeaveTheFileStoreAlone) {
  UseStores(StoreMode::kBoth);
  StartSyncAndTrack();
  // Comparing wake signals before and after shows whether the failed Set woke the sync service.
  const uint64_t wakes = ZynLibFactory::GetInstance()->GetSyncManager()->GetWakeSignals();
  kc::injectFault(kc::Call::kCreate, kc::kWritePermission);
  EXPECT_EQ(Set("v1"), kStorageRefused);
  EXPECT_FALSE(InFileStore(kService, kKey));
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetSyncManager()->GetWakeSignals(), wakes);  // not told

  ASSERT_EQ(KeychainWrite(kService, kKey, "v1"), kStorageSuccess);
  ASSERT_EQ(store_->Write(kService, kKey, "v1", nullptr), kStorageSuccess);
  // A refused keychain delete fails the call, and the file store copy stays as well.
  kc::injectFault(kc::Call::kDelete, kc::kAuthFailed);
  EXPECT_EQ(Delete(), kStorageRefused);
  EXPECT_TRUE(InKeychain(kService, kKey));
  EXPECT_TRUE(InFileStore(kService, kKey));
}

TEST_F(StorageRouterTest, TrackedItemMissingFromTheFileStoreIsMissing) {
  UseStores(StoreMode::kBoth);
  StartSyncAndTrack();
  // The keychain gains the item behind the sync service's back; its next check misses it once.
  ASSERT_EQ(KeychainWrite(kService, kKey, "in keychain"), kStorageSuccess);
  // The sync service's next lookup misses the item, so the item stays tracked while the file store
  // lacks it.
  kc::injectFault(kc::Call::kCopyMatching, kc::kItemNotFound);
  ClearAll();
  std::string value = "kept";
  EXPECT_EQ(Get(value), kStorageNotFound);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(Lookups(kKey), 0u);  // the keychain was not read
}

TEST_F(StorageRouterTest, TrackedItemFallsBackToTheKeychainWhenTheFileStoreFails) {
  UseStores(StoreMode::kBoth);
  StartSyncAndTrack();
  ASSERT_EQ(Set("v1"), kStorageSuccess);
  // Waits for the sync service to copy the item into the file store and mark it in step, so the
  // Get below takes the tracked path.
  ASSERT_TRUE(test::Eventually([&] { return InFileStore(kService, kKey); }));
  ASSERT_TRUE(test::Eventually([] { return SyncManager::GetItemState(kService, kKey); }));
  auto sync = ZynLibFactory::GetInstance()->GetSyncManager();

  // Another process holds a lock on the item file, so the file store read fails and the Get falls
  // back to the keychain.
  test::ForeignLock lock(Container() + "/" + kService, true);  // the item file
  ASSERT_TRUE(lock.Held());
  ClearAll();
  const uint64_t wakes = sync->GetWakeSignals();
  std::string value;
  EXPECT_EQ(Get(value), kStorageSuccess);
  EXPECT_EQ(value, "v1");
  EXPECT_GE(Lookups(kKey), 1u);
  // Exactly one Fallback item event is raised, marked failed, with the file store's status and the
  // key in its description.
  size_t fallbacks = 0;
  for (const auto& event : ItemEvents()) {
    if (event.key != "Fallback") continue;
    ++fallbacks;
    EXPECT_EQ(event.kind, 2);
    EXPECT_EQ(event.errorCode, "-1");
    EXPECT_TRUE(event.failed);
    EXPECT_EQ(event.description, "SecureStorageStatus:14|pKey:User DT");
  }
  EXPECT_EQ(fallbacks, 1u);
  EXPECT_EQ(LinesWith(kModule, kLogError, "File store read of User DT"), 1u);
  EXPECT_GT(sync->GetWakeSignals(), wakes);  // the sync service looks at the item again
}

TEST_F(StorageRouterTest, PerStoreOperationsRefuseUnknownTypes) {
  UseStores(StoreMode::kBoth);
  DataStorage storage(1, 0, 0);
  std::string value = "kept";
  // Store type 3 on read and delete, and 0 on write, name no store: each answers kStorageNoStore
  // and leaves both stores and the caller's value untouched.
  EXPECT_EQ(storage.ReadFromStore(0, kService, kKey, value, nullptr, 3), kStorageNoStore);
  EXPECT_EQ(storage.WriteToStore(0, kService, kKey, "v", nullptr, 0, true), kStorageNoStore);
  EXPECT_EQ(storage.DeleteFromStore(0, kService, kKey, true, 3), kStorageNoStore);
  EXPECT_EQ(value, "kept");
  EXPECT_FALSE(InKeychain(kService, kKey));
  EXPECT_FALSE(InFileStore(kService, kKey));
}

TEST_F(StorageRouterTest, ServerMaskTwoSendsOnlyReadsToTheHelper) {
  UseStores(StoreMode::kKeychainOnly);
  internal::ZynuHelper::ResetInstance();
  // The tool path leads to nothing, so any call through the helper fails.
  ZynLibFactory::GetInstance()->GetZynuHelper()->SetHelperToolPath(roots_.Dir() / "no/tool");
  // Mask 2 sends only reads to the helper; writes and deletes stay direct.
  test::MaskRouting routing(2);
  SetKeychainRouting(&routing);
  EXPECT_EQ(Set("v1"), kStorageSuccess);  // direct
  EXPECT_TRUE(InKeychain(kService, kKey));
  std::string value = "kept";
  // Through the helper, which cannot run here; a failed helper read is not redone directly.
  EXPECT_EQ(Get(value), static_cast<SecureStorageStatus>(internal::ZynuHelper::kNoToolStatus));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(Delete(), kStorageSuccess);  // direct
  EXPECT_FALSE(InKeychain(kService, kKey));
  // Only the Get logs the helper line.
  EXPECT_EQ(LinesWith(kModule, kLogInfo, "goes through the helper tool"), 1u);
  internal::ZynuHelper::ResetInstance();
}

TEST_F(StorageRouterTest, FailedHelperWriteIsRedoneDirectly) {
  UseStores(StoreMode::kKeychainOnly);
  internal::ZynuHelper::ResetInstance();
  ZynLibFactory::GetInstance()->GetZynuHelper()->SetHelperToolPath(roots_.Dir() / "no/tool");
  // Mask 1 sends writes to the helper; its failure is logged and the write is done directly
  // instead.
  test::MaskRouting routing(1);
  SetKeychainRouting(&routing);
  EXPECT_EQ(Set("v1"), kStorageSuccess);
  EXPECT_TRUE(InKeychain(kService, kKey));
  EXPECT_EQ(LinesWith(kModule, kLogError, "writing directly"), 1u);
  // The direct write of the fallback is not sent to the helper again.
  EXPECT_EQ(LinesWith(kModule, kLogInfo, "goes through the helper tool"), 1u);
  internal::ZynuHelper::ResetInstance();
}

class StorageRouterHelperToolTest : public StorageRouterTest {
 protected:
  void SetUp() override {
    StorageRouterTest::SetUp();
    internal::ZynuHelper::ResetInstance();
    // An owner-only temporary folder for the tool, which TMPDIR below points to.
    fs::create_directories(roots_.Dir() / "tmp");
    fs::permissions(roots_.Dir() / "tmp", fs::perms::owner_all);
  }
  void TearDown() override {
    internal::ZynuHelper::ResetInstance();
    StorageRouterTest::TearDown();
  }
  std::string ToolPath() const {
    return roots_.Root() + "/Library/Application Support/Orvix/Didiz Ivoredi Redira/Vemm/" +
           kHelperToolRelativePath;
  }

  // Base members are initialised before these, so roots_ already holds the test's folders.
  test::ScopedEnv tmpDir_{"TMPDIR", roots_.Dir() / "tmp/"};
  // The tool runs in another process: it finds the test's roots through the environment.
  test::ScopedEnv homeRoot_{"COMPAT_HOME_ROOT", roots_.Home()};
  test::ScopedEnv systemRoot_{"COMPAT_SYSTEM_ROOT", roots_.Root()};
};

TEST_F(StorageRouterHelperToolTest, MarkerFileSendsKeychainOperationsThroughTheHelper) {
  const char* build = std::getenv("TEST_BINARY_DIR");
  ASSERT_NE(build, nullptr);
  fs::create_directories(fs::path(ToolPath()).parent_path());
  fs::copy_file(std::string(build) + "/tools/bin/ZYNU", ToolPath(), fs::copy_options::overwrite_existing);
  // An empty marker file in the shared config folder sends every keychain operation through the
  // helper: three helper lines and no lookups by this process.
  Place(SharedConfig() + "/KeychainRouteToZYNU.CONFIG", "");
  UseStores(StoreMode::kKeychainOnly);

  EXPECT_EQ(Set("through the tool"), kStorageSuccess);
  std::string value;
  EXPECT_TRUE(KeychainRead(kService, kKey, value));
  EXPECT_EQ(value, "through the tool");
  value.clear();
  EXPECT_EQ(Get(value), kStorageSuccess);
  EXPECT_EQ(value, "through the tool");
  EXPECT_EQ(Delete(), kStorageSuccess);
  EXPECT_FALSE(InKeychain(kService, kKey));
  EXPECT_EQ(LinesWith(kModule, kLogInfo, "goes through the helper tool"), 3u);
  EXPECT_EQ(Lookups(kKey), 0u);  // no lookup of this process
  // After the delete through the tool, another read through it finds nothing.
  EXPECT_EQ(Get(value), kStorageNotFound);
}

TEST_F(StorageRouterTest, DeletingAKeyAcrossServices) {
  UseStores(StoreMode::kKeychainOnly);
  ASSERT_EQ(KeychainWrite("Orvix User Info", kKey, "a"), kStorageSuccess);
  ASSERT_EQ(KeychainWrite("Orvix User Info (STG)", kKey, "b"), kStorageSuccess);
  ASSERT_EQ(KeychainWrite("Other Maker", kKey, "c"), kStorageSuccess);
  ASSERT_EQ(KeychainWrite("Orvix User Info", "Other Key", "d"), kStorageSuccess);
  DataStorage storage(1, 0, 0);
  // Deletes kKey from every service whose name contains User Info, here both Orvix User Info
  // services; other services and other keys stay.
  EXPECT_EQ(storage.DeleteAllItemsOfService("User Info", kKey), kStorageSuccess);
  EXPECT_FALSE(InKeychain("Orvix User Info", kKey));
  EXPECT_FALSE(InKeychain("Orvix User Info (STG)", kKey));
  EXPECT_TRUE(InKeychain("Other Maker", kKey));
  EXPECT_TRUE(InKeychain("Orvix User Info", "Other Key"));
  // Info still matches services, but none of them has kKey any more.
  EXPECT_EQ(storage.DeleteAllItemsOfService("Info", kKey), kStorageNoStore);  // nothing found
}

// An empty text would match every service, and in the file store every file of its folder, the
// store's own switches and flags among them: refused in every mode.
TEST_F(StorageRouterTest, DeletingAcrossEveryServiceIsRefused) {
  for (StoreMode mode : {StoreMode::kKeychainOnly, StoreMode::kFileStoreOnly, StoreMode::kBoth}) {
    // Each mode starts with no file store, no flag, and an empty container.
    DataStorage::SetFileStore(nullptr);
    store_.reset();
    flag_.reset();
    std::filesystem::remove_all(Container());
    UseStores(mode);
    // A flags file in the store's folder that an empty service text would otherwise sweep away.
    Place(Container() + "/.FS_FLAGS_SERVER.CONFIG", "{}");
    ASSERT_EQ(KeychainWrite("Other Maker", kKey, "c"), kStorageSuccess);
    if (mode != StoreMode::kKeychainOnly) {
      ASSERT_EQ(store_->Write("Other Maker", kKey, "c", nullptr), kStorageSuccess);
    }
    EXPECT_EQ(DataStorage(1, 0, 0).DeleteAllItemsOfService("", kKey), kStorageInvalidArgument);
    EXPECT_TRUE(InKeychain("Other Maker", kKey));
    EXPECT_TRUE(std::filesystem::exists(Container() + "/.FS_FLAGS_SERVER.CONFIG"));
    if (mode != StoreMode::kKeychainOnly) {
      EXPECT_TRUE(InFileStore("Other Maker", kKey));
    }
    EXPECT_EQ(LinesWith(kModule, kLogError, "no service text"), 1u);
    // Removes the keychain item so the next mode starts without it.
    ASSERT_EQ(DataStorage(1, 0, 0).DeleteKeychainItem(0, "Other Maker", kKey, true, false), kStorageSuccess);
  }
}

}  // namespace
}  // namespace orvix::zyn

/*
 * Tests the keychain side of DataStorage against the compat keychain layer, into which tests
 * inject per-call failures with kc::injectFault; SetUp and TearDown clear them. Each test runs
 * under a fixed wall clock and collects keychain events through the sink set in SetUp, with item
 * events and log records kept by the StorageTest base. Tests check returned statuses, what is
 * really left in the keychain, and those reports. Reads and writes each use a fresh DataStorage,
 * so per-object state such as the single lookup retry starts anew, while storage_ serves calls
 * that need no fresh object. The lock tests also install a DataStorageFs and reload the factory's
 * switch file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/keychain/keychain.h"
#include "compat/platform/clock.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/keychain/DataStorage.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
namespace kc = compat::keychain;
using std::chrono::milliseconds;

constexpr char kService[] = "Orvix User Info";
constexpr int64_t kWallSeconds = 1700000000;

class KeychainStoreTest : public test::StorageTest {
 protected:
  void SetUp() override {
    test::StorageTest::SetUp();
    // Failures injected but not taken by an earlier test would otherwise be taken by this test's
    // first keychain calls.
    kc::clearFaults();
    // Events from item and access sources alike are appended in the order raised; some tests index
    // into this order.
    SetKeychainEventSink([this](const KeychainEvent& event) { keychainEvents_.push_back(event); });
    storage_ = std::make_unique<DataStorage>(1, 0, 0);
  }
  void TearDown() override {
    // Tests install a DataStorageFs that lives on their stack, so DataStorage must not keep
    // pointing at it after the test.
    DataStorage::SetFileStore(nullptr);
    SetKeychainEventSink(nullptr);
    kc::clearFaults();
    // Error details are kept per thread, so without this an earlier test's recorded failure would
    // show up in the next one.
    ClearStoredErrorDetails();
    test::StorageTest::TearDown();
  }

  // A fresh object for each step, as the router makes one per operation.
  SecureStorageStatus Write(const std::string& key, const std::string& value, const NameValueList* list = nullptr) {
    // Passing 1 rather than 0 as the first argument, as one test does, puts a new item in the
    // system domain instead of the user domain.
    return DataStorage(1, 0, 0).WriteKeychainItem(0, kService, key, value, list, false);
  }
  SecureStorageStatus Read(const std::string& key, std::string& value, NameValueList* list = nullptr) {
    return DataStorage(1, 0, 0).ReadKeychainItem(0, kService, key, value, list, nullptr, false);
  }
  bool Exists(const std::string& key) {
    std::vector<kc::Match> matches;
    // Asks the keychain layer directly, bypassing DataStorage, so it sees what is really stored;
    // any status other than success counts as absent.
    return kc::copyMatching(kc::Query{kService, key, false}, matches) == kc::kSuccess;
  }
  size_t ItemEvents(int32_t kind) const {
    size_t count = 0;
    // The comparison adds 1 for each event of the asked kind and 0 otherwise.
    for (const auto& event : itemEvents_) count += event.kind == kind;
    return count;
  }
  size_t LinesContaining(int32_t level, const std::string& text) const {
    size_t count = 0;
    for (const auto& record : journal_->records) {
      count += record.level == level && record.message.find(text) != std::string::npos;
    }
    return count;
  }
  void ClearAll() {
    // ClearRecords empties the base's log records and item events; the keychain event list belongs
    // to this fixture and is emptied here.
    ClearRecords();
    keychainEvents_.clear();
  }
  // The keychain lock's switch file in the shared configuration folder.
  void SetLockConfig(const std::string& text) {
    Place(roots_.Root() + "/Library/Application Support/Orvix/OperatingConfigs/ZynKcOpsSyncroEnable.config", text);
  }
  // The factory reads the switch file once: a new one reads what is placed now.
  std::shared_ptr<ZynLibFactory> UseLockConfig(const std::string& text) {
    SetLockConfig(text);
    // ResetSdk drops the current factory so GetInstance builds one that reads the file just
    // placed; a factory pointer taken earlier keeps its old reading.
    ZynLibFactory::ResetSdk();
    return ZynLibFactory::GetInstance();
  }

  // Wall time 1700000000 s plus 750 ms; the extra 750 ms shows that item times drop the fraction,
  // since reads report exactly 1700000000000.
  test::FixedWallClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kWallSeconds)) +
                              milliseconds(750)};
  // Makes clock_ the compat clock for the fixture's lifetime; declared after clock_, so it is
  // destroyed first and never refers to a dead clock.
  compat::ScopedClock scopedClock_{&clock_};
  std::unique_ptr<DataStorage> storage_;
  std::vector<KeychainEvent> keychainEvents_;
};

TEST_F(KeychainStoreTest, OsStatusesMapByTheTable) {
  // Each row lists OS statuses that MapKeychainStatus must turn into the one SecureStorageStatus
  // on its right; the last row also holds values no other row names, such as 12345.
  const std::vector<std::pair<std::vector<int32_t>, SecureStorageStatus>> table = {
      {{0}, 0},
      {{-25300, -25306, -25303}, 8},
      {{-25312, -25302, -25301}, 7},
      {{-25317, -25316}, 3},
      {{-67767, -67766, -67765, -67764, -909, -50}, 5},
      {{-67735, -67672, -67597, -67596, -25311, -108, -34}, 6},
      {{-67726, -25320, -25309, -25293, -25292, -128, -61}, 9},
      {{-67594}, 2},
      {{-25299, -25308, -1, 12345}, 1},
  };
  for (const auto& [statuses, expected] : table) {
    for (int32_t os : statuses) {
      // The log is emptied before each status so the error-line count below belongs to that status
      // alone.
      ClearAll();
      EXPECT_EQ(storage_->MapKeychainStatus(os), expected) << os;
      // Every mapped status writes one error line except 0 and -25300, which must map without one.
      EXPECT_EQ(Lines("DataStorage", kLogError), os == 0 || os == -25300 ? 0u : 1u) << os;
    }
  }
}

TEST_F(KeychainStoreTest, ItemsRoundTripWithAttributesAndTheirTime) {
  ASSERT_EQ(Write("User DT", "token-1"), kStorageSuccess);
  // Reads the stored item straight from the keychain layer to see the attributes DataStorage set,
  // which a read through DataStorage does not return.
  const kc::Match stored = [&] {
    std::vector<kc::Match> matches;
    kc::copyMatching(kc::Query{kService, "User DT", false}, matches);
    return matches.at(0);
  }();
  EXPECT_EQ(stored.attributes.type, "note");
  EXPECT_EQ(stored.ref.domain, kc::kUserDomain);
  // Writing a new key first looks it up and then creates it: one lookup event and one create
  // event.
  EXPECT_EQ(ItemEvents(DataStorage::kOpLookup), 1u);
  ASSERT_EQ(ItemEvents(DataStorage::kOpCreate), 1u);
  EXPECT_EQ(itemEvents_.back().errorCode, "0");
  EXPECT_EQ(itemEvents_.back().details.storeType, 2);

  ClearAll();
  std::string value;
  NameValueList list;
  ASSERT_EQ(Read("User DT", value, &list), kStorageSuccess);
  EXPECT_EQ(value, "token-1");
  // With no pairs written, the list gets only OrvixTime, the item time in milliseconds: 1700000000
  // times 1000, with the clock's 750 ms dropped.
  EXPECT_EQ(list, (NameValueList{{"OrvixTime", std::to_string(kWallSeconds * 1000)}}));
  EXPECT_EQ(LinesContaining(kLogDebug, "read of User DT"), 1u);

  // A modification keeps one item; the companion's pairs come before the time.
  const NameValueList pairs = {{"a b", "x&y"}, {"n", "v"}};
  ASSERT_EQ(Write("User DT", "token-2", &pairs), kStorageSuccess);
  ClearAll();
  // The read appends to the caller's list rather than replacing it, so the kept pair stays first.
  list = {{"kept", "1"}};
  ASSERT_EQ(Read("User DT", value, &list), kStorageSuccess);
  EXPECT_EQ(value, "token-2");
  // The query text comes back as stored, as the file store gives it.
  EXPECT_EQ(list, (NameValueList{{"kept", "1"}, {"a+b", "x%26y"}, {"n", "v"}, {"OrvixTime", "1700000000000"}}));
  std::vector<kc::Match> all;
  // Listing every item of the service finds exactly two: the value item and its companion that
  // holds the pairs.
  ASSERT_EQ(kc::copyMatching(kc::Query{kService, std::nullopt, true}, all), kc::kSuccess);
  EXPECT_EQ(all.size(), 2u);

  // Empty data reads 0 and leaves the value alone; a missing item reads 8 without a mapping line.
  kc::Keychain keychain;
  ASSERT_EQ(kc::copyDomainDefault(kc::kUserDomain, keychain), kc::kSuccess);
  // Made directly with empty data, which Write itself refuses, to reach the read's empty-data
  // path.
  ASSERT_EQ(kc::createItem(keychain, {kService, "Empty", "note", std::nullopt}, "", {}), kc::kSuccess);
  value = "untouched";
  EXPECT_EQ(Read("Empty", value), kStorageSuccess);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(Read("Missing", value), kStorageNotFound);
  EXPECT_EQ(value, "untouched");
}

TEST_F(KeychainStoreTest, NewItemsMakeTheirAccessAndKeychainCallsReported) {
  // Account 1 writes into the system domain, checked below, and makes an access object for the new
  // item, whose event is the access-source one.
  ASSERT_EQ(DataStorage(1, 0, 0).WriteKeychainItem(1, kService, "Machine", "m", nullptr, false), kStorageSuccess);
  std::vector<std::pair<int32_t, int32_t>> seen;
  for (const auto& event : keychainEvents_) {
    // Keeps only the item-source events, as (kind, number) pairs, dropping the access object's own
    // event.
    if (event.source == KeychainEvent::kItem) seen.emplace_back(event.kind, event.number);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{5, 439}, {2, 437}, {3, 438}, {5, 444}}));
  // The access object's own event follows the rewrite of its entries.
  ASSERT_EQ(keychainEvents_.at(3).source, KeychainEvent::kAccess);
  EXPECT_EQ(keychainEvents_[3].kind, 1);
  EXPECT_EQ(keychainEvents_[3].errorCode, "0");
  EXPECT_FALSE(keychainEvents_[3].failed);

  std::vector<kc::Match> matches;
  ASSERT_EQ(kc::copyMatching(kc::Query{kService, "Machine", false}, matches), kc::kSuccess);
  EXPECT_EQ(matches[0].ref.domain, kc::kSystemDomain);
  // The access record still lets nobody but the owner in.
  kc::Access access;
  ASSERT_EQ(kc::itemCopyAccess(matches[0].ref, access), kc::kSuccess);
  ASSERT_EQ(access.entries.size(), 1u);
  EXPECT_EQ(access.entries[0].applications, std::vector<std::string>{});

  // A modification rewrites the item's access copy (441) and reports the modify.
  keychainEvents_.clear();
  itemEvents_.clear();
  ASSERT_EQ(Write("Machine", "m2"), kStorageSuccess);
  EXPECT_EQ(keychainEvents_.front().number, 441);
  EXPECT_EQ(ItemEvents(DataStorage::kOpModify), 1u);
}

TEST_F(KeychainStoreTest, InputLimitsAreCheckedBeforeAnyKeychainCall) {
  // 513 characters is the longest key shown to pass; one more is refused.
  EXPECT_EQ(Write(std::string(513, 'k'), "v"), kStorageSuccess);
  EXPECT_EQ(Write(std::string(514, 'k'), "v"), kStorageInvalidArgument);
  // An empty value on write and an empty or 256-character service are refused as well.
  EXPECT_EQ(Write("k", ""), kStorageInvalidArgument);
  EXPECT_EQ(DataStorage(1, 0, 0).WriteKeychainItem(0, "", "k", "v", nullptr, false), kStorageInvalidArgument);
  std::string value;
  EXPECT_EQ(DataStorage(1, 0, 0).ReadKeychainItem(0, std::string(256, 's'), "k", value, nullptr, nullptr, false),
            kStorageInvalidArgument);

  ClearAll();
  NameValueList tooMany;
  // 65 pairs are refused; because the refusal comes before any keychain call, no item or keychain
  // event is raised.
  for (int i = 0; i < 65; ++i) {
    // Appended: GCC 12 misreads a literal + std::to_string as an overlapping copy.
    std::string name = "n";
    name += std::to_string(i);
    tooMany.emplace_back(name, "v");
  }
  EXPECT_EQ(Write("k", "v", &tooMany), kStorageInvalidArgument);
  EXPECT_TRUE(itemEvents_.empty());
  EXPECT_TRUE(keychainEvents_.empty());

  // The companion's name check fails after the item was written: the item goes again.
  const std::string key503(503, 'q');
  const NameValueList one = {{"a", "b"}};
  EXPECT_EQ(Write(key503, "v", &one), kStorageInvalidArgument);
  // The value item had already been written, so the failed companion write must leave it deleted.
  EXPECT_FALSE(Exists(key503));
}

TEST_F(KeychainStoreTest, AFastRefusalIsRetriedOncePerObject) {
  ASSERT_EQ(Write("User DT", "v"), kStorageSuccess);
  std::string value;

  // The injected refusal takes 100 ms, quick enough for DataStorage to retry the lookup once; the
  // retry reaches the real item.
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, milliseconds(100));
  DataStorage retried(1, 0, 0);
  EXPECT_EQ(retried.ReadKeychainItem(0, kService, "User DT", value, nullptr, nullptr, false), kStorageSuccess);
  EXPECT_EQ(value, "v");
  EXPECT_TRUE(retried.IsLookupRetryUsed());
  // The same object does not retry again.
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, milliseconds(100));
  EXPECT_EQ(retried.ReadKeychainItem(0, kService, "User DT", value, nullptr, nullptr, false), kStorageRefused);

  ClearAll();
  // A refusal that takes 600 ms is not retried: one lookup event, kStorageRefused, and the retry
  // flag stays unset.
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, milliseconds(600));
  DataStorage slow(1, 0, 0);
  EXPECT_EQ(slow.ReadKeychainItem(0, kService, "User DT", value, nullptr, nullptr, false), kStorageRefused);
  EXPECT_FALSE(slow.IsLookupRetryUsed());
  EXPECT_EQ(ItemEvents(DataStorage::kOpLookup), 1u);
}

TEST_F(KeychainStoreTest, FailuresAreKeptAsErrorDetailsForTheThread) {
  ASSERT_EQ(Write("User DT", "v"), kStorageSuccess);
  // Stored error details are looked up by thread handle and category, so the test reads back those
  // of its own thread.
  const uint64_t thread = GetCurrentThreadHandle();
  // Not found and duplicates are everyday answers, never recorded.
  std::string value;
  EXPECT_EQ(Read("Missing", value), kStorageNotFound);
  EXPECT_TRUE(GetStoredErrorDetails(thread, kErrorCategoryStorage).empty());

  // A refusal that takes 700 ms is past the retry bound, so the read fails and leaves one detail
  // for the lookup.
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, milliseconds(700));
  EXPECT_EQ(Read("User DT", value), kStorageRefused);
  EXPECT_EQ(GetStoredErrorDetails(thread, kErrorCategoryStorage),
            (ErrorDetailList{{kErrorCategoryStorage, 1, -25293, ""}}));

  // A failed create replaces the earlier detail instead of adding one: the list still has a single
  // entry, now with code 7005.
  kc::injectFault(kc::Call::kCreate, -25292);
  EXPECT_EQ(Write("New", "v"), kStorageRefused);
  EXPECT_EQ(GetStoredErrorDetails(thread, kErrorCategoryStorage),
            (ErrorDetailList{{kErrorCategoryStorage, 7005, -25292, ""}}));

  kc::injectFault(kc::Call::kDelete, -61);
  // The failed delete also leaves exactly one entry.
  EXPECT_EQ(storage_->DeleteKeychainItem(0, kService, "User DT", true, false), kStorageRefused);
  EXPECT_EQ(GetStoredErrorDetails(thread, kErrorCategoryStorage).size(), 1u);
}

TEST_F(KeychainStoreTest, ModificationAndCreationFailures) {
  ASSERT_EQ(Write("User DT", "one"), kStorageSuccess);
  std::string value;

  // A duplicate on modification: the item is removed and made once more.
  kc::injectFault(kc::Call::kModify, kc::kDuplicateItem);
  EXPECT_EQ(Write("User DT", "two"), kStorageSuccess);
  EXPECT_EQ(Read("User DT", value), kStorageSuccess);
  EXPECT_EQ(value, "two");
  // A second duplicate gives up.
  kc::injectFault(kc::Call::kModify, kc::kDuplicateItem);
  // Both the modify and the re-create report a duplicate, so the write gives up with
  // kStorageOtherFailure.
  kc::injectFault(kc::Call::kCreate, kc::kDuplicateItem);
  EXPECT_EQ(Write("User DT", "three"), kStorageOtherFailure);

  // No access object, or an access whose entries cannot be rewritten: nothing stored.
  kc::injectFault(kc::Call::kAccessCreate, -108);
  EXPECT_EQ(Write("A", "v"), kStorageOtherFailure);
  kc::injectFault(kc::Call::kCopyAclList, -50);
  EXPECT_EQ(Write("B", "v"), kStorageOtherFailure);
  EXPECT_FALSE(Exists("A"));
  EXPECT_FALSE(Exists("B"));
  // No default store.
  kc::injectFault(kc::Call::kCopyDomainDefault, kc::kNoDefaultKeychain);
  EXPECT_EQ(Write("C", "v"), kStorageRefused);
  EXPECT_FALSE(Exists("C"));
  // A failed companion write removes the item again.
  const NameValueList pairs = {{"a", "b"}};
  // Two create results queue in order: the value item's create succeeds, the companion's fails
  // with disk full, and the value item is deleted again.
  kc::injectFault(kc::Call::kCreate, kc::kSuccess);
  kc::injectFault(kc::Call::kCreate, kc::kDiskFull);
  EXPECT_EQ(Write("D", "v", &pairs), kStorageResourceExhausted);
  EXPECT_FALSE(Exists("D"));
}

TEST_F(KeychainStoreTest, DeletingRemovesTheItemAndItsCompanion) {
  const NameValueList pairs = {{"a", "b"}};
  ASSERT_EQ(Write("User DT", "v", &pairs), kStorageSuccess);
  EXPECT_EQ(storage_->DeleteKeychainItem(0, kService, "User DT", true, false), kStorageSuccess);
  EXPECT_FALSE(Exists("User DT"));
  EXPECT_FALSE(Exists(std::string("User DT") + kKeychainAttributesSuffix));

  ClearAll();
  // A second delete finds neither item: two delete events, the companion's second, and the call
  // answers not found.
  EXPECT_EQ(storage_->DeleteKeychainItem(0, kService, "User DT", true, false), kStorageNotFound);
  ASSERT_EQ(itemEvents_.size(), 2u);
  EXPECT_EQ(itemEvents_[1].key, std::string("User DT") + kKeychainAttributesSuffix);
  EXPECT_EQ(itemEvents_[1].kind, DataStorage::kOpDelete);
  EXPECT_EQ(LinesContaining(kLogDebug, "delete of User DT"), 1u);
}

TEST_F(KeychainStoreTest, ItemTimeIsInTheFileStoresUnit) {
  ASSERT_EQ(Write("User DT", "v"), kStorageSuccess);
  int64_t time = 0;
  int32_t os = 0;
  // GetKeychainItemTime reports a million units per second: 1700000000 s becomes 1700000000000000,
  // with the 750 ms again dropped.
  EXPECT_EQ(storage_->GetKeychainItemTime(kService, "User DT", time, os), kStorageSuccess);
  EXPECT_EQ(time, 1700000000000000);
  EXPECT_EQ(storage_->GetKeychainItemTime(kService, "Missing", time, os), kStorageNotFound);
  // On a miss the OS status of the lookup is passed back through os.
  EXPECT_EQ(os, -25300);
  // When modification dates are left out, the item time cannot be read and the call answers
  // kStorageNoStore.
  kc::omitModificationDates(true);
  EXPECT_EQ(storage_->GetKeychainItemTime(kService, "User DT", time, os), kStorageNoStore);
}

TEST_F(KeychainStoreTest, TheLockSwitchFileIsReadByTheFactory) {
  auto factory = ZynLibFactory::GetInstance();
  // No switch file is placed yet, so the lock between processes stays off.
  EXPECT_FALSE(factory->IsKeychainOpsSyncEnabled());
  SetLockConfig(" 3000\n");
  EXPECT_FALSE(factory->IsKeychainOpsSyncEnabled());  // read once per factory
  // Leading space and a trailing newline still read as 3000.
  factory = UseLockConfig(" 3000\n");
  EXPECT_TRUE(factory->IsKeychainOpsSyncEnabled());
  EXPECT_EQ(factory->GetKeychainOpsSyncValue(), 3000u);
  // Text that is not a number still switches the lock on, with the value 0.
  factory = UseLockConfig("soon");
  EXPECT_TRUE(factory->IsKeychainOpsSyncEnabled());
  EXPECT_EQ(factory->GetKeychainOpsSyncValue(), 0u);
}

TEST_F(KeychainStoreTest, TheLockBetweenProcessesIsPerServiceAndBounded) {
  DataStorageFs fileStore;
  DataStorage::SetFileStore(&fileStore);
  const std::string lockFolder = fileStore.GetStorageFolder() + "/.KcOpsSyncronisationLocks";
  ASSERT_FALSE(fileStore.GetStorageFolder().empty());

  ASSERT_EQ(Write("User DT", "v"), kStorageSuccess);
  // With the switch off, the write takes no lock and makes no lock folder.
  EXPECT_FALSE(fs::exists(lockFolder));

  UseLockConfig("3000");
  std::string path;
  uint64_t tries = 0;
  ASSERT_TRUE(DataStorage::GetKeychainLockPath(kService, path, tries));
  // One lock file per service, named after it, inside the file store's folder; the try count is
  // the configured 3000.
  EXPECT_EQ(path, lockFolder + "/" + kService);
  EXPECT_EQ(tries, 3000u);
  // A service name that would lead out of the lock folder gets no lock path.
  EXPECT_FALSE(DataStorage::GetKeychainLockPath("../elsewhere", path, tries));

  // Held by another process past its tries: the operation runs without it.
  {
    test::ForeignLock foreign(lockFolder + "/" + kService, true);
    ASSERT_TRUE(foreign.Held());
    const auto before = compat::steadyNow();
    EXPECT_EQ(Write("User DT", "w"), kStorageSuccess);
    // 3000 tries took at least 3000 ms, so at least a millisecond each, before the write went
    // ahead without the lock.
    EXPECT_GE(compat::steadyNow() - before, milliseconds(3000));
  }
  std::string value;
  // The write that ran without the lock still stored its value.
  EXPECT_EQ(Read("User DT", value), kStorageSuccess);
  EXPECT_EQ(value, "w");

  // Counts outside 1000-60000 take 5000 tries.
  UseLockConfig("99");
  {
    test::ForeignLock foreign(lockFolder + "/" + kService, true);
    const auto before = compat::steadyNow();
    EXPECT_EQ(Read("User DT", value), kStorageSuccess);
    EXPECT_GE(compat::steadyNow() - before, milliseconds(5000));
    // The upper bound shows that 99 gave 5000 tries, not some larger count.
    EXPECT_LT(compat::steadyNow() - before, milliseconds(6000));
  }
}

TEST_F(KeychainStoreTest, WithoutAStoreFolderNoLockIsTaken) {
  test::TempDir workingDirectory;
  test::ScopedWorkingDirectory cwd(workingDirectory.Path());
  // A file where the Group Containers folder should be stops the store folder from being made, so
  // GetStorageFolder is empty.
  Place(roots_.Home() + "/Library/Group Containers", "a file where the folder belongs");
  DataStorageFs fileStore;
  ASSERT_EQ(fileStore.GetStorageFolder(), "");
  DataStorage::SetFileStore(&fileStore);
  UseLockConfig("3000");
  std::string path;
  uint64_t tries = 0;
  EXPECT_FALSE(DataStorage::GetKeychainLockPath(kService, path, tries));
  EXPECT_EQ(Write("User DT", "v"), kStorageSuccess);
  // With an empty store folder the lock folder would start at the filesystem root; nothing is made
  // there or in the working directory.
  EXPECT_FALSE(fs::exists("/.KcOpsSyncronisationLocks"));
  EXPECT_TRUE(test::IsEmptyFolder(workingDirectory.Path()));
}

}  // namespace
}  // namespace orvix::zyn

/*
 * Tests how DataStorageFs settles, at construction and on LoadConfiguration, whether the file
 * store is on, whether the keychain stays in use next to it, and which folder it uses. Its inputs
 * are the feature flag text the fixture holds in flag_, the capability file, the local flag files
 * in the container or the machine-wide SDK folder, the server flags file that WriteServerFlags
 * writes, and a legacy fallback marker. Most cases wipe the container and build a fresh store with
 * Make, because these settings are read when the store is made.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "compat/platform/tests/huge_reads.h"
#include "compat/platform/tests/planted_links.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;

constexpr char kModule[] = "DataStorageFs";
constexpr char kServerFlags[] = ".FS_FLAGS_SERVER.CONFIG";

class FileStoreConfigTest : public test::StorageTest {
 protected:
  std::unique_ptr<DataStorageFs> Make() { return std::make_unique<DataStorageFs>(); }

  // Builds a store whose flag names `location` as "MAC_FS_LOCATION".
  std::unique_ptr<DataStorageFs> MakeWithLocation(const std::string& location) {
    // The location is pasted into the JSON as text, so callers pass JSON themselves: an object, or
    // a quoted string to test a wrong type.
    flag_ = R"({"MAC_FS_LOCATION":)" + location + "}";
    return Make();
  }

  // Reads back the server flags file in `folder` and gives its MAC_FS_OVERRIDE as a string, which
  // is empty when the member is missing.
  std::string ServerOverride(const std::string& folder) {
    Json::Value root;
    EXPECT_TRUE(ParseJsonText(test::ReadAll(folder + "/" + kServerFlags), root));
    return root["MAC_FS_OVERRIDE"].asString();
  }
};

TEST_F(FileStoreConfigTest, NothingConfiguredUsesBothStoresInTheGroupContainer) {
  SetFeatureFlagValueReader(nullptr);  // no flag manager yet: every flag gives its default
  std::string value;
  // With no reader, the call reports false and leaves the given default in `value`.
  EXPECT_FALSE(GetFeatureFlagValue("MacFsFeatureConfig", "default", value));
  EXPECT_EQ(value, "default");
  auto store = Make();
  EXPECT_TRUE(store->IsFileStoreEnabled());
  EXPECT_TRUE(store->IsKeychainAlsoUsed());
  EXPECT_EQ(store->GetStorageFolder(), Container());
  EXPECT_TRUE(fs::is_directory(Container()));
  EXPECT_EQ(store->GetContainerStatusText(), "GcEnt:0|GcAccessStatus:0");
  EXPECT_EQ(Lines(kModule, kLogError), 0u);  // the built-in default flag parses
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(itemEvents_.empty());
}

TEST_F(FileStoreConfigTest, CapabilityFileTwoMeansFileStoreOnly) {
  struct Case {
    const char* content;  // null: no file
    bool keychainAlsoUsed;
  };
  // Leading blanks and text after the number are ignored, so " 2\n" and "2abc" both mean file
  // store only. Any other number, other text, an empty file or no file keeps the keychain in use.
  const Case cases[] = {{"2", false},   {" 2\n", false}, {"2abc", false}, {"3", true},
                        {"abc", true},  {"", true},      {nullptr, true}};
  for (const Case& c : cases) {
    fs::remove_all(Container());
    if (c.content != nullptr) Place(Container() + "/.CAPABILITY", c.content);
    auto store = Make();
    EXPECT_TRUE(store->IsFileStoreEnabled()) << (c.content ? c.content : "none");
    EXPECT_EQ(store->IsKeychainAlsoUsed(), c.keychainAlsoUsed) << (c.content ? c.content : "none");
  }
}

TEST_F(FileStoreConfigTest, UnreadableCapabilityFileLeavesTheSwitchAndIsReported) {
  Place(Container() + "/.CAPABILITY", "2");
  auto store = Make();
  ASSERT_FALSE(store->IsKeychainAlsoUsed());
  // The file now says 3, but the foreign lock below keeps the reload from reading it.
  test::WriteAll(Container() + "/.CAPABILITY", "3");
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  test::ForeignLock lock(Container() + "/.CAPABILITY", true);
  ASSERT_TRUE(lock.Held());
  ClearRecords();
  store->LoadConfiguration(false);
  // The switch read at construction stays. The failed read gives one item event under the key
  // Config with status 14.
  EXPECT_FALSE(store->IsKeychainAlsoUsed());
  ASSERT_EQ(itemEvents_.size(), 1u);
  EXPECT_EQ(itemEvents_[0].key, "Config");
  EXPECT_EQ(itemEvents_[0].kind, 2);
  EXPECT_EQ(itemEvents_[0].description.rfind("SecureStorageStatus:14", 0), 0u) << itemEvents_[0].description;
}

// As root, in a home played by an ordinary user: a configuration file the user made huge (past
// 4 GiB, a hole that costs nothing) is refused unread with a line naming it, and the store goes on
// with the other files. Under a cap on the address space, so that a broken bound fails at once
// instead of taking the gigabytes.
TEST_F(FileStoreConfigTest, AConfigurationFileTheUserMadeHugeIsRefusedAndTheStoreGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(roots_.PlayedByOtherUser());
  const struct {
    std::string name;
    bool keychainAlsoUsed;  // the capability file holds "2" unless it is the huge one
  } cases[] = {{".CAPABILITY", true}, {"FS_FLAGS_LOCAL_V2.CONFIG", false}, {kServerFlags, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Container());
    // The folder is made as the other user, so the planted files belong to that user.
    ASSERT_TRUE(compat::test::asOtherUser([&] { return fs::create_directories(Container()); }));
    if (c.name != ".CAPABILITY") {
      ASSERT_TRUE(compat::test::plantSparseFile(Container() + "/.CAPABILITY", 1, "2"));
    }
    ASSERT_TRUE(compat::test::plantSparseFile(Container() + "/" + c.name, compat::test::kHugeFileSize));
    // Lets the test check that the store never reads the huge file.
    const compat::test::ReadWatch watch(Container() + "/" + c.name);
    ASSERT_TRUE(watch.watching());
    ClearRecords();
    std::unique_ptr<DataStorageFs> store;
    {
      // The cap lasts only for the construction, the step that reads the configuration files.
      const compat::test::AddressSpaceCap cap;
      ASSERT_TRUE(cap.set());
      store = Make();
    }
    EXPECT_FALSE(watch.read());
    EXPECT_TRUE(store->IsFileStoreEnabled());
    EXPECT_EQ(store->IsKeychainAlsoUsed(), c.keychainAlsoUsed);
    size_t refusals = 0;
    // Any Error line that names the file together with its size refusal counts, and at least one
    // is needed.
    for (const auto& record : journal_->records) {
      refusals += record.level == kLogError && record.message.find(c.name + ": larger than") != std::string::npos;
    }
    EXPECT_GE(refusals, 1u);
  }
}

TEST_F(FileStoreConfigTest, OverrideInTheFlagSwitchesTheStoreOffForTheProcess) {
  // The flag's override list matches here, so the store is off from construction and no folder is
  // looked up.
  flag_ = R"({"MAC_FS_OVERRIDE":"0x9,1x40x0x10"})";
  auto store = Make();
  EXPECT_FALSE(store->IsFileStoreEnabled());
  EXPECT_EQ(store->GetStorageFolder(), "");  // the default folder is not looked up
  EXPECT_EQ(store->GetFolderStatus(), DataStorageFs::kFolderNotLookedUp);

  // Later loads neither switch it back on nor read the capability file.
  flag_.reset();
  // A capability file of 2 would otherwise make the store file-only. It stays unread, so the
  // keychain is still in use.
  Place(Container() + "/.CAPABILITY", "2");
  store->LoadConfiguration(false);
  EXPECT_FALSE(store->IsFileStoreEnabled());
  EXPECT_TRUE(store->IsKeychainAlsoUsed());
}

TEST_F(FileStoreConfigTest, FlagFileListsAreUsedAsWritten) {
  struct Case {
    const char* where;  // "store" or "machine"
    const char* json;
    bool fileStore, keychain;
  };
  // The x form is rewritten only for server flags, so a pattern in a local file must already have
  // escaped dots. A match on MAC_FS_FULL_ENABLE drops the keychain; when both keys match, the
  // override wins and the store is off.
  const Case cases[] = {
      {"store", R"({"MAC_FS_OVERRIDE":"1x40x0x10"})", true, true},        // no "x" replacement: no match
      {"store", R"({"MAC_FS_OVERRIDE":"1\\.40\\.0\\.10"})", false, true},
      {"machine", R"({"MAC_FS_OVERRIDE":"1\\.40.*"})", false, true},       // the machine-wide copy
      {"store", R"({"MAC_FS_FULL_ENABLE":"1\\.40\\.0\\.10"})", true, false},
      {"store", R"({"MAC_FS_FULL_ENABLE":"1.*","MAC_FS_OVERRIDE":"1.*"})", false, true},
      {"store", R"({"MAC_FS_FULL_ENABLE":"2.*"})", true, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(Container());
    fs::remove_all(MachineSdkFolder());
    const std::string folder = std::string(c.where) == "store" ? Container() : MachineSdkFolder();
    Place(folder + "/FS_FLAGS_LOCAL_V2.CONFIG", c.json);
    auto store = Make();
    EXPECT_EQ(store->IsFileStoreEnabled(), c.fileStore) << c.json;
    EXPECT_EQ(store->IsKeychainAlsoUsed(), c.keychain) << c.json;
  }
}

TEST_F(FileStoreConfigTest, ServerOverrideMatchesOnTheNextLoad) {
  auto store = Make();
  // Writing does not change the running store. The x form is saved as escaped dots, and only the
  // next load matches it.
  store->WriteServerFlags(R"({"MAC_FS_OVERRIDE":"1x40x0x10"})");
  EXPECT_EQ(ServerOverride(Container()), "1\\.40\\.0\\.10");
  // The file is written as JSON indented with tabs.
  EXPECT_NE(test::ReadAll(Container() + "/" + kServerFlags).find("\t\"MAC_FS_OVERRIDE\" : "), std::string::npos);
  EXPECT_TRUE(store->IsFileStoreEnabled());
  store->LoadConfiguration(false);
  EXPECT_FALSE(store->IsFileStoreEnabled());
}

TEST_F(FileStoreConfigTest, ServerSettingsWithoutAnOverrideChangeNothing) {
  auto store = Make();
  // Empty text, null, a non-object, malformed text and an override that is not a string all leave
  // no file, while an empty string is still written.
  for (const char* text : {"", "null", "NULL", "{}", "not json", R"({"MAC_FS_OVERRIDE":["1"]})"}) {
    store->WriteServerFlags(text);
    EXPECT_FALSE(fs::exists(Container() + "/" + kServerFlags)) << text;
  }
  store->WriteServerFlags(R"({"MAC_FS_OVERRIDE":""})");
  EXPECT_EQ(ServerOverride(Container()), "");
}

TEST_F(FileStoreConfigTest, LocationFromTheFlag) {
  const std::string home = roots_.Home();
  struct Case {
    const char* location;
    bool sandboxed;
    std::string folder;
  };
  // A user path is glued to the home as it stands, and a system path to the root. A wrong domain
  // spelling, a location that is not an object, a sandboxed app, a path that climbs with .., and a
  // relative system path all fall back to the container.
  const Case cases[] = {
      {R"({"domain":"user","path":"/Library/Data"})", false, home + "/Library/Data"},
      {R"({"domain":"user","path":"Data"})", false, home + "Data"},  // glued as it stands
      {R"({"domain":"system","path":"/Users/Shared/Store"})", false, roots_.Root() + "/Users/Shared/Store"},
      {R"({"domain":"System","path":"/Library/Data"})", false, Container()},
      {R"("user:/Library/Data")", false, Container()},
      {R"({"domain":"user","path":"/Library/Data"})", true, Container()},
      // The server's flags choose where secrets go: nothing relative and no way up.
      {R"({"domain":"user","path":"/../../etc"})", false, Container()},
      {R"({"domain":"system","path":"Library/Data"})", false, Container()},
      {R"({"domain":"system","path":"/Users/Shared/../../etc"})", false, Container()},
  };
  for (const Case& c : cases) {
    // The sandbox switch is process-wide, so it is set back to false after the table.
    ZynLibFactory::SetSandboxedApp(c.sandboxed);
    auto store = MakeWithLocation(c.location);
    EXPECT_EQ(store->GetStorageFolder(), c.folder) << c.location;
  }
  ZynLibFactory::SetSandboxedApp(false);
  auto store = MakeWithLocation(R"({"domain":"user","path":"/Library/Data"})");
  // Taking a folder from the flag does not create it, and the status text then shows
  // GcAccessStatus:2 instead of 0.
  EXPECT_FALSE(fs::exists(home + "/Library/Data"));  // not created
  EXPECT_EQ(store->GetContainerStatusText(), "GcEnt:0|GcAccessStatus:2");
}

TEST_F(FileStoreConfigTest, GroupContainerOverrideIsWrittenOncePerValue) {
  const std::string groupFlags = Container() + "/FS_FLAGS_LOCAL.CONFIG";
  // The value is written into the container's FS_FLAGS_LOCAL.CONFIG with each x replaced by an
  // escaped dot.
  flag_ = R"({"MAC_FS_OVERRIDE_GC_LOCAL_CONFIG":"1x2"})";
  Make();
  Json::Value written;
  ASSERT_TRUE(ParseJsonText(test::ReadAll(groupFlags), written));
  EXPECT_EQ(written["MAC_FS_OVERRIDE"].asString(), "1\\.2");
  fs::remove(groupFlags);
  Make();  // the folder is still empty at that step: written at every construction
  EXPECT_TRUE(fs::exists(groupFlags));

  // With a folder from the flag the marker there remembers the value.
  flag_ = R"({"MAC_FS_OVERRIDE_GC_LOCAL_CONFIG":"1x2","MAC_FS_LOCATION":{"domain":"user","path":"/Store"}})";
  fs::create_directories(roots_.Home() + "/Store");
  fs::remove(groupFlags);
  Make();
  EXPECT_EQ(test::ReadAll(roots_.Home() + "/Store/.GcLocalConfigTempMarkerFile"), "1\\.2");
  fs::remove(groupFlags);
  Make();
  EXPECT_FALSE(fs::exists(groupFlags));
}

TEST_F(FileStoreConfigTest, LegacyFallbackMarkerInTheMachineWideSdkFolderLocksTheStoreOff) {
  test::TempDir workingDirectory;
  {
    test::ScopedWorkingDirectory cwd(workingDirectory.Path());
    test::WriteAll(workingDirectory / "LEGACY_FALLBACK", "");  // never looked for here
    EXPECT_TRUE(Make()->IsFileStoreEnabled());
  }
  Place(MachineSdkFolder() + "/LEGACY_FALLBACK", "");
  // This flag would drop the keychain, so a keychain still in use shows that no flag file was
  // read. Server flags are not written either while the store is locked off.
  Place(Container() + "/FS_FLAGS_LOCAL_V2.CONFIG", R"({"MAC_FS_FULL_ENABLE":"1.*"})");
  auto store = Make();
  EXPECT_FALSE(store->IsFileStoreEnabled());
  EXPECT_TRUE(store->IsKeychainAlsoUsed());  // no flag file was read
  store->WriteServerFlags(R"({"MAC_FS_OVERRIDE":""})");
  EXPECT_FALSE(fs::exists(Container() + "/" + kServerFlags));
}

TEST_F(FileStoreConfigTest, FailedFolderLookupAddressesNothingInTheWorkingDirectory) {
  test::TempDir workingDirectory;
  test::ScopedWorkingDirectory cwd(workingDirectory.Path());
  // A plain file where the Group Containers folder should be makes the folder lookup fail.
  Place(roots_.Home() + "/Library/Group Containers", "a file where the folder belongs");
  flag_ = R"({"MAC_FS_OVERRIDE_GC_LOCAL_CONFIG":"1x2"})";
  auto store = Make();
  EXPECT_TRUE(store->IsFileStoreEnabled());
  EXPECT_EQ(store->GetStorageFolder(), "");
  EXPECT_EQ(store->GetFolderStatus(), DataStorageFs::kFolderLookupFailed);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0].subCategory, 400);
  EXPECT_EQ(events_[0].statusCode, 503);
  EXPECT_EQ(events_[0].description.rfind("SecureStorageStatus:1|Failed in SetFsStorageFolderLocation|desc:", 0), 0u);

  std::string value = "kept";
  int64_t time = 0;
  int64_t errorNumber = 0;
  // Every item call is refused and leaves `value` untouched. With no folder, an item path would be
  // a bare name (GetItemPath with an empty folder gives just the prefix) and would land in the
  // working directory, which must stay empty.
  EXPECT_EQ(store->Write("P", "K", "abc", nullptr), kStorageRefused);
  EXPECT_EQ(store->Read("P", "K", value, nullptr), kStorageRefused);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(store->Delete("P", "K"), kStorageRefused);
  EXPECT_EQ(store->GetItemModificationTime("P", "K", time, errorNumber), kStorageRefused);
  EXPECT_EQ(ClearUserStorageHavingInputKey(store.get(), "P", "K"), kStorageRefused);
  EXPECT_EQ(store->GetSyncLockPath("User DT"), "");
  store->WriteServerFlags(R"({"MAC_FS_OVERRIDE":"1"})");
  EXPECT_TRUE(test::IsEmptyFolder(workingDirectory.Path()));
}

TEST_F(FileStoreConfigTest, ItemAndSyncLockPaths) {
  // The item's file is named by its prefix alone and the key plays no part; a trailing slash on
  // the folder is not doubled.
  EXPECT_EQ(DataStorageFs::GetItemPath("/a/b", "c", "k"), "/a/b/c");
  EXPECT_EQ(DataStorageFs::GetItemPath("/a/b/", "c", "k"), "/a/b/c");
  EXPECT_EQ(DataStorageFs::GetItemPath("", "c", "k"), "c");
  auto store = Make();
  // Asking for a lock path also creates the .FsSyncLocks folder.
  EXPECT_EQ(store->GetSyncLockPath("User DT"), Container() + "/.FsSyncLocks/User DT");
  EXPECT_TRUE(fs::is_directory(Container() + "/.FsSyncLocks"));
}

TEST_F(FileStoreConfigTest, OneProcessWideInstance) {
  std::vector<DataStorageFs*> seen(4, nullptr);
  std::vector<std::thread> threads;
  // Four threads race for the first instance, and all must see the same pointer.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = DataStorageFs::GetInstance(); });
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (DataStorageFs* store : seen) EXPECT_EQ(store, seen[0]);
}

}  // namespace
}  // namespace orvix::zyn

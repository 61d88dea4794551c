/*
 * Tests DataStorageFs item files in a store built fresh for each test: the encrypted file format,
 * the attributes companion file, refused writes, missing items, lock timeouts, wrong keys,
 * clearing by prefix, item names that try to leave the folder, modification times, and reads
 * racing with writes. SetUp makes the store and clears the records its construction left, so each
 * test sees only its own events.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;

// Gives two hex digits per byte, high half first, the form openssl's -K option takes.
std::string Hex(const std::string& bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += HexDigit(c >> 4);
    hex += HexDigit(c);
  }
  return hex;
}

// What the openssl command line makes of `plain` under `key` with an all-zero IV.
std::string OpensslBase64(const std::string& plain, const std::string& key, const test::TempDir& dir) {
  test::WriteAll(dir / "plain", plain);
  // The 32 zeros make a 16-byte IV, and -A keeps the base64 on one line.
  const std::string command = "openssl enc -aes-256-cbc -K " + Hex(key) + " -iv " + std::string(32, '0') +
                              " -base64 -A -in '" + (dir / "plain") + "'";
  std::string out;
  // If openssl cannot be started, the result stays empty and the comparison in the test fails.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

void SetModificationTime(const std::string& path, time_t seconds) {
  // Sets both access and modification times to whole seconds, so the times the store reports below
  // are known.
  const timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class FileStoreItemsTest : public test::StorageTest {
 protected:
  void SetUp() override {
    test::StorageTest::SetUp();
    store_ = std::make_unique<DataStorageFs>();
    folder_ = store_->GetStorageFolder();
    ClearRecords();
  }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }

  std::unique_ptr<DataStorageFs> store_;
  std::string folder_;
};

TEST_F(FileStoreItemsTest, ItemFileIsTheStoreKeysAesCbcInBase64) {
  ASSERT_EQ(store_->Write("P", "K", "abc", nullptr), kStorageSuccess);
  const std::string text = test::ReadAll(File("P"));
  // 3 bytes pad to one 16-byte AES block, and 16 bytes make 24 base64 characters. The file is
  // created with mode 0600, and no companion file is made without attributes.
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(text, OpensslBase64("abc", test::kTestStoreKey, roots_.Dir()));
  EXPECT_EQ(test::ModeOf(File("P")), 0600u);
  EXPECT_FALSE(fs::exists(File("P_ATTRIBUTES")));
  std::string value;
  // The file is found by its prefix alone, so any key reads it.
  EXPECT_EQ(store_->Read("P", "any other key", value, nullptr), kStorageSuccess);
  EXPECT_EQ(value, "abc");
  EXPECT_TRUE(itemEvents_.empty());
}

TEST_F(FileStoreItemsTest, AttributesLiveInTheCompanionAndComeBackWithTheTime) {
  const NameValueList attributes = {{"a b", "x&y"}, {"n", "v"}};
  ASSERT_EQ(store_->Write("P", "K", "abc", &attributes), kStorageSuccess);
  ASSERT_TRUE(fs::exists(File("P_ATTRIBUTES")));
  SetModificationTime(File("P"), 1700000000);
  NameValueList read;
  std::string value;
  ASSERT_EQ(store_->Read("P", "K", value, &read), kStorageSuccess);
  // The query text is not decoded on the way back.
  const NameValueList expected = {{"a+b", "x%26y"}, {"n", "v"}, {"OrvixTime", "1700000000000"}};
  EXPECT_EQ(read, expected);

  // An item written without attributes reads back with the time alone.
  ASSERT_EQ(store_->Write("Q", "K", "v", nullptr), kStorageSuccess);
  SetModificationTime(File("Q"), 1700000001);
  read.clear();
  ASSERT_EQ(store_->Read("Q", "K", value, &read), kStorageSuccess);
  EXPECT_EQ(read, (NameValueList{{"OrvixTime", "1700000001000"}}));
}

TEST_F(FileStoreItemsTest, RefusedWritesLeaveNoFile) {
  const NameValueList pairs65(65, {"n", "v"});
  const NameValueList one = {{"n", "v"}};
  const std::string longPrefix(250, 'p');
  struct Case {
    std::string prefix;
    std::string value;
    const NameValueList* attributes;
  };
  // An empty value, a value one byte past 512000, 65 pairs and an empty prefix are all refused and
  // leave no file. With the 250-byte prefix, the companion's name is 250 + 11 for _ATTRIBUTES =
  // 261 bytes.
  const Case cases[] = {
      {"P", "", nullptr},
      {"P", std::string(512001, 'v'), nullptr},
      {"P", "v", &pairs65},
      {"", "v", nullptr},
      // The item is written, its companion's name is too long, so the item goes again.
      {longPrefix, "v", &one},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->Write(c.prefix, "K", c.value, c.attributes), kStorageInvalidArgument) << c.prefix.size();
    EXPECT_TRUE(test::IsEmptyFolder(folder_)) << c.prefix.size();
  }
  // 51201 bytes is past only the soft limit, so the write still succeeds.
  EXPECT_EQ(store_->Write("P", "K", std::string(51201, 'v'), nullptr), kStorageSuccess);
}

TEST_F(FileStoreItemsTest, MissingItemsAreNotReportedAndDeleteTakesALeftoverCompanion) {
  std::string value = "kept";
  EXPECT_EQ(store_->Read("P", "K", value, nullptr), kStorageNotFound);
  EXPECT_EQ(value, "kept");
  test::WriteAll(File("P_ATTRIBUTES"), "left over");
  // Delete still reports not found for the item, but it takes the orphaned companion with it.
  EXPECT_EQ(store_->Delete("P", "K"), kStorageNotFound);
  EXPECT_FALSE(fs::exists(File("P_ATTRIBUTES")));
  EXPECT_TRUE(itemEvents_.empty());
  EXPECT_TRUE(events_.empty());
}

TEST_F(FileStoreItemsTest, LockHeldByAnotherProcessGivesFourteenAndOneEvent) {
  ASSERT_EQ(store_->Write("P", "K", "abc", nullptr), kStorageSuccess);
  compat::FakeClock clock;  // the lock's tries pause through the injectable clock
  compat::ScopedClock scoped(&clock);
  // The other process's lock on the item file makes every try fail, which gives
  // kStorageLockTimedOut, 14.
  test::ForeignLock lock(File("P"), true);
  ASSERT_TRUE(lock.Held());
  std::string value = "kept";
  EXPECT_EQ(store_->Read("P", "K", value, nullptr), kStorageLockTimedOut);
  EXPECT_EQ(value, "kept");
  ASSERT_EQ(itemEvents_.size(), 1u);
  const StorageItemEvent& event = itemEvents_[0];
  EXPECT_EQ(event.key, "K");
  EXPECT_EQ(event.kind, 2);
  EXPECT_TRUE(event.failed);
  EXPECT_EQ(event.details.storeType, kFileStoreType);
  EXPECT_EQ(event.description.rfind("SecureStorageStatus:14", 0), 0u) << event.description;
  // The description starts with the status and ends with the container status text.
  const std::string tail = "|GcEnt:0|GcAccessStatus:0";
  EXPECT_EQ(event.description.substr(event.description.size() - tail.size()), tail) << event.description;
}

TEST_F(FileStoreItemsTest, TextThatIsNotAnItemOfThisKeyReadsThirteen) {
  ::setenv(kFileStoreKeySetting, "ffffffffffffffffffffffffffffffff", 1);
  DataStorageFs otherKey;
  ASSERT_EQ(otherKey.Write("Other", "K", "secret value", nullptr), kStorageSuccess);
  test::WriteAll(File("NotBase64"), "not base64!!");
  test::WriteAll(File("Plain"), "abc");
  // A file written under another key, text that is not base64, and plain text all give decryption
  // failed. The file stays in place and `value` is unchanged.
  for (const char* prefix : {"Other", "NotBase64", "Plain"}) {
    std::string value = "kept";
    EXPECT_EQ(store_->Read(prefix, "K", value, nullptr), kStorageDecryptionFailed) << prefix;
    EXPECT_EQ(value, "kept") << prefix;
    EXPECT_TRUE(fs::exists(File(prefix))) << prefix;
  }
}

TEST_F(FileStoreItemsTest, ClearRemovesEveryFileOfThePrefixWhateverTheKey) {
  const NameValueList attributes = {{"n", "v"}};
  ASSERT_EQ(store_->Write("P", "K1", "a", &attributes), kStorageSuccess);
  ASSERT_EQ(store_->Write("P more", "K2", "b", nullptr), kStorageSuccess);
  ASSERT_EQ(store_->Write("Q", "K3", "c", nullptr), kStorageSuccess);
  // Every file whose name starts with P is removed, P_ATTRIBUTES and "P more" included, whatever
  // the key; Q stays.
  EXPECT_EQ(ClearUserStorageHavingInputKey(store_.get(), "P", "unrelated"), kStorageSuccess);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Q"});
  EXPECT_TRUE(events_.empty());

  fs::remove(File("Q"));
  // With the folder now empty nothing matches, which gives kStorageNotAvailable and one event
  // quoting the prefix and key.
  EXPECT_EQ(ClearUserStorageHavingInputKey(store_.get(), "P", "K"), kStorageNotAvailable);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].subCategory, 400);
  EXPECT_EQ(events_[0].statusCode, 503);
  EXPECT_EQ(events_[0].errorCode, "-1");
  EXPECT_EQ(events_[0].description,
            "SecureStorageStatus:3|Failed in ClearUserStorageHavingInputKey; pResourcePrefix:P; pKey: K"
            "|GcEnt:0|GcAccessStatus:0");
}

// Item names come from callers and from the keychain: none reaches outside the store folder or
// replaces the store's own switch, flag and lock files.
TEST_F(FileStoreItemsTest, ItemNamesStayPlainFilesOfTheStoreFolder) {
  // A file just outside the store folder, which a prefix with .. would reach.
  const std::string outside = fs::path(folder_).parent_path() / "victim";
  test::WriteAll(outside, "not the store's");
  test::WriteAll(File(".CAPABILITY"), "1");
  // Names that climb, name a subfolder, or match the store's own files are refused by all four
  // calls.
  for (const std::string prefix : {"../victim", "../escape", "a/b", "..", ".CAPABILITY", ".FsSyncLocks"}) {
    std::string value = "kept";
    EXPECT_EQ(store_->Write(prefix, "K", "v", nullptr), kStorageInvalidArgument) << prefix;
    EXPECT_EQ(store_->Read(prefix, "K", value, nullptr), kStorageInvalidArgument) << prefix;
    EXPECT_EQ(value, "kept") << prefix;
    EXPECT_EQ(store_->Delete(prefix, "K"), kStorageInvalidArgument) << prefix;
    int64_t time = 0;
    int64_t errorNumber = 0;
    EXPECT_EQ(store_->GetItemModificationTime(prefix, "K", time, errorNumber), kStorageInvalidArgument) << prefix;
  }
  EXPECT_EQ(test::ReadAll(outside), "not the store's");
  EXPECT_FALSE(fs::exists(fs::path(folder_).parent_path() / "escape"));
  EXPECT_EQ(test::ReadAll(File(".CAPABILITY")), "1");
}

TEST_F(FileStoreItemsTest, ClearNeverRemovesTheStoresOwnFiles) {
  const std::vector<std::string> own = {".CAPABILITY", ".FS_FLAGS_SERVER.CONFIG", "FS_FLAGS_LOCAL.CONFIG",
                                        "FS_FLAGS_LOCAL_V2.CONFIG", ".GcLocalConfigTempMarkerFile"};
  for (const std::string& name : own) test::WriteAll(File(name), "own");
  ASSERT_EQ(store_->Write("FS item", "K", "a", nullptr), kStorageSuccess);
  ASSERT_EQ(store_->Write(".hidden item", "K", "b", nullptr), kStorageSuccess);
  // An empty prefix would match every file: refused, nothing removed.
  EXPECT_EQ(ClearUserStorageHavingInputKey(store_.get(), "", "K"), kStorageInvalidArgument);
  EXPECT_TRUE(fs::exists(File("FS item")));
  // FS matches FS_FLAGS_LOCAL.CONFIG and FS_FLAGS_LOCAL_V2.CONFIG, and . matches the dot files,
  // yet only the items are removed.
  EXPECT_EQ(ClearUserStorageHavingInputKey(store_.get(), "FS", "K"), kStorageSuccess);
  EXPECT_EQ(ClearUserStorageHavingInputKey(store_.get(), ".", "K"), kStorageSuccess);
  EXPECT_FALSE(fs::exists(File("FS item")));
  EXPECT_FALSE(fs::exists(File(".hidden item")));
  for (const std::string& name : own) EXPECT_EQ(test::ReadAll(File(name)), "own") << name;
}

TEST_F(FileStoreItemsTest, ModificationTimeInTheKeychainStoresUnit) {
  ASSERT_EQ(store_->Write("P", "K", "abc", nullptr), kStorageSuccess);
  SetModificationTime(File("P"), 1700000000);
  int64_t time = 0;
  int64_t errorNumber = 0;
  EXPECT_EQ(store_->GetItemModificationTime("P", "K", time, errorNumber), kStorageSuccess);
  // The time comes back in microseconds: 1700000000 seconds become 1700000000000000.
  EXPECT_EQ(time, 1700000000000000);
  EXPECT_EQ(store_->GetItemModificationTime("Missing", "K", time, errorNumber), kStorageNotFound);
  // A missing file reports not found and passes the OS error, ENOENT, back in errorNumber.
  EXPECT_EQ(errorNumber, ENOENT);
  // A null output pointer is refused.
  EXPECT_EQ(store_->GetItemTime("P", "K", nullptr), kStorageInvalidArgument);
  EXPECT_TRUE(itemEvents_.empty());
}

TEST_F(FileStoreItemsTest, ThreadsReadWholeValuesWhileOthersWrite) {
  const std::string first(4000, 'a');
  const std::string second(9000, 'b');
  ASSERT_EQ(store_->Write("P", "K", first, nullptr), kStorageSuccess);
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  // Even threads write the two values in turn, and odd threads read. Each successful read must
  // return one of the two values whole; failed reads are not counted.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          store_->Write("P", "K", (i % 2 == 0) ? second : first, nullptr);
        } else {
          std::string value;
          const SecureStorageStatus status = store_->Read("P", "K", value, nullptr);
          if (status == kStorageSuccess && value != first && value != second) ++torn;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvix::zyn

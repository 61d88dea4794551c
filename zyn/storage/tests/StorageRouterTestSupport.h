// Support for the tests of the router, the named items and the sync service: a file store in one
// of the three store modes installed for the router, the keychain stand-in read directly, and
// events and log lines recorded under locks, since the sync worker reports from its own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/keychain/keychain.h"
#include "zyn/platform/config/KeychainRouting.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/storage/filestore/DataStorageFs.h"
#include "zyn/storage/keychain/DataStorage.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn::test {

namespace kc = compat::keychain;

// Waits (real time: another thread or process does the work) until `done` holds.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

enum class StoreMode { kKeychainOnly, kFileStoreOnly, kBoth };

class RouterTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    kc::clearFaults();
    SetKeychainRouting(nullptr);
    SetStorageEventSink([this](const StorageEvent& event) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      events_.push_back(event);
    });
    SetStorageItemEventSink([this](const StorageItemEvent& event) {
      std::function<void(const StorageItemEvent&)> hook;
      {
        std::lock_guard<std::mutex> lock(eventsMutex_);
        itemEvents_.push_back(event);
        hook = itemEventHook_;
      }
      if (hook) hook(event);
    });
  }
  void TearDown() override {
    ZynLibFactory::ResetSdk();  // the sync worker ends before its store goes
    SetStorageItemEventSink(nullptr);
    SetStorageEventSink(nullptr);
    DataStorage::SetFileStore(nullptr);
    store_.reset();
    SetKeychainRouting(nullptr);
    kc::clearFaults();
    StorageTest::TearDown();
  }

  // Makes and installs the file store in `mode`.
  void UseStores(StoreMode mode) {
    if (mode == StoreMode::kKeychainOnly) flag_ = R"({"MAC_FS_OVERRIDE":"0x9,1x40x0x10"})";
    if (mode == StoreMode::kFileStoreOnly) Place(Container() + "/.CAPABILITY", "2");
    store_ = std::make_unique<DataStorageFs>();
    DataStorage::SetFileStore(store_.get());
    ASSERT_EQ(store_->IsFileStoreEnabled(), mode != StoreMode::kKeychainOnly);
    if (mode != StoreMode::kKeychainOnly) {
      ASSERT_EQ(store_->IsKeychainAlsoUsed(), mode == StoreMode::kBoth);
    }
    ClearAll();
  }

  // The keychain stand-in, read and written without the router.
  static bool KeychainRead(const std::string& service, const std::string& key, std::string& value) {
    std::vector<kc::Match> matches;
    if (kc::copyMatching(kc::Query{service, key, false}, matches) != kc::kSuccess) return false;
    value = matches.front().data;
    return true;
  }
  static bool InKeychain(const std::string& service, const std::string& key) {
    std::string ignored;
    return KeychainRead(service, key, ignored);
  }
  static SecureStorageStatus KeychainWrite(const std::string& service, const std::string& key,
                                           const std::string& value) {
    return DataStorage(1, 0, 0).WriteKeychainItem(0, service, key, value, nullptr, false);
  }
  bool InFileStore(const std::string& service, const std::string& key, std::string* value = nullptr) {
    std::string read;
    const bool found = store_->Read(service, key, read, nullptr) == kStorageSuccess;
    if (found && value != nullptr) *value = read;
    return found;
  }

  std::vector<StorageEvent> Events() {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    return events_;
  }
  std::vector<StorageItemEvent> ItemEvents() {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    return itemEvents_;
  }
  // Keychain lookups reported for `key`.
  size_t Lookups(const std::string& key) {
    size_t count = 0;
    for (const auto& event : ItemEvents()) count += event.key == key && event.kind == DataStorage::kOpLookup;
    return count;
  }
  void SetItemEventHook(std::function<void(const StorageItemEvent&)> hook) {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    itemEventHook_ = std::move(hook);
  }
  size_t LinesWith(const std::string& component, int32_t level, const std::string& text) {
    std::lock_guard<std::mutex> logging(ZynLoggingLock());
    size_t count = 0;
    for (const auto& record : journal_->records) {
      count += record.subComponent == component && record.level == level &&
               record.message.find(text) != std::string::npos;
    }
    return count;
  }
  void ClearAll() {
    {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      events_.clear();
      itemEvents_.clear();
    }
    std::lock_guard<std::mutex> logging(ZynLoggingLock());
    journal_->records.clear();
  }

  std::unique_ptr<DataStorageFs> store_;
  std::mutex eventsMutex_;
  std::function<void(const StorageItemEvent&)> itemEventHook_;
};

// Server routing with a fixed mask (1 writes, 2 reads, 4 deletes).
class MaskRouting : public KeychainRouting {
 public:
  explicit MaskRouting(int mask) : mask_(mask) {}
  bool IsKeychainWriteRoutedToZynu() const override { return (mask_ & 1) != 0; }
  bool IsKeychainReadRoutedToZynu() const override { return (mask_ & 2) != 0; }
  bool IsKeychainDeleteRoutedToZynu() const override { return (mask_ & 4) != 0; }

 private:
  int mask_;
};

}  // namespace orvix::zyn::test

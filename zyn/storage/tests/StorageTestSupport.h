// Support for the storage tests: Mac roots in a temporary folder, the store key as a setting, a
// feature-flag reader the test controls, recorded storage events and log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zyn/platform/config/FileStoreKey.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn::test {

// Set as the file-store key setting in every SetUp and removed in TearDown, so each test's store
// uses this one fixed key.
inline constexpr char kTestStoreKey[] = "0123456789abcdef0123456789ABCDEF";

class StorageTest : public FactoryLogTest {
 protected:
  void SetUp() override {
    FactoryLogTest::SetUp();
    ::setenv(kFileStoreKeySetting, kTestStoreKey, 1);
    // Answers only for "MacFsFeatureConfig" and only while flag_ holds a value; otherwise it
    // returns false and the caller sees no flag, so flag_ must be set before a store is made to
    // affect it.
    SetFeatureFlagValueReader([this](const std::string& name, const std::string&, std::string& value, int) {
      if (name != "MacFsFeatureConfig" || !flag_) return false;
      value = *flag_;
      return true;
    });
    // These sinks append without a lock, so they suit only events raised on the test's own thread.
    SetStorageEventSink([this](const StorageEvent& event) { events_.push_back(event); });
    SetStorageItemEventSink([this](const StorageItemEvent& event) { itemEvents_.push_back(event); });
  }
  // Removes the hooks that capture this fixture before the base tear-down runs.
  void TearDown() override {
    SetStorageItemEventSink(nullptr);
    SetStorageEventSink(nullptr);
    SetFeatureFlagValueReader(nullptr);
    ZynLibFactory::SetSandboxedApp(false);
    ::unsetenv(kFileStoreKeySetting);
    FactoryLogTest::TearDown();
  }

  std::string Container() const {
    return roots_.Home() + "/Library/Group Containers/" + kApplicationGroupId;
  }
  std::string MachineSdkFolder() const { return roots_.Root() + "/Library/Application Support/Orvix/ZYN"; }
  // Creates any missing parent folders first, so a file deep under a fresh root can be written.
  void Place(const std::string& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteAll(path, content);
  }

  // Counts records whose component and level both match exactly; it reads journal_ directly, so it
  // suits lines logged on the test thread.
  size_t Lines(const std::string& component, int32_t level) const {
    size_t count = 0;
    for (const auto& record : journal_->records) count += record.subComponent == component && record.level == level;
    return count;
  }
  void ClearRecords() {
    events_.clear();
    itemEvents_.clear();
    journal_->records.clear();
  }

  ScopedSdkRoots roots_;
  std::optional<std::string> flag_;
  std::vector<StorageEvent> events_;
  std::vector<StorageItemEvent> itemEvents_;
};

// Runs in another working directory, so a test can see that nothing lands in it.
class ScopedWorkingDirectory {
 public:
  // old_ is taken in the initializer before the change, so the destructor goes back to it; copies
  // are deleted so only one object restores it.
  explicit ScopedWorkingDirectory(const std::string& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(old_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// std::filesystem::is_empty throws if the path does not exist.
inline bool IsEmptyFolder(const std::string& path) { return std::filesystem::is_empty(path); }

}  // namespace orvix::zyn::test

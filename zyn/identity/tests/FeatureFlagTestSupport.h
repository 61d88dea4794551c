// Support for the feature-flag tests: the SDK's folders in a temporary home, a wall clock the test
// sets, recorded storage and network events, and the flag file made and read with the openssl
// command line, so that the file's format is checked against the standard tool.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/identity/feature/FeatureFlagKeys.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/platform/tests/MachineTestSupport.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn::test {

// The flag-file key the SDK ships with, as openssl takes it.
inline std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Runs a shell command line; its standard output, and whether it exited with 0.
inline bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  return ::pclose(pipe) == 0;
}

// A wall clock that stands where the test puts it; steady time as the fake clock keeps it.
class SettableWallClock : public compat::FakeClock {
 public:
  std::chrono::system_clock::time_point wallNow() override { return wall_; }
  void SetWall(std::chrono::system_clock::time_point wall) { wall_ = wall; }
  void MoveWall(std::chrono::milliseconds by) { wall_ += by; }
  uint64_t WallMs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall_.time_since_epoch()).count());
  }

 private:
  std::chrono::system_clock::time_point wall_ = UtcInstant(2026, 3, 1, 12, 0, 0, 0);
};

class FeatureFlagTest : public FactoryLogTest {
 protected:
  void SetUp() override {
    FactoryLogTest::SetUp();
    ::unsetenv(kFeatureFlagApiKeySetting);
    ::unsetenv(kFeatureFlagFileKeySetting);
    SetFeatureFlagAppId("");
    InstallFeatureFlagSeams();
    SetStoredDeviceTokenReader(nullptr);
    SetStorageEventSink([this](const StorageEvent& event) { storageEvents_.push_back(event); });
    SetNetworkEventSink([this](const NetworkEvent& event) { networkEvents_.push_back(event); });
  }
  void TearDown() override {
    // The reset releases the manager, whose end waits for its tasks.
    FactoryLogTest::TearDown();
    SetNetworkEventSink(nullptr);
    SetStorageEventSink(nullptr);
    SetStoredDeviceTokenReader(nullptr);
    SetFeatureFlagAppId("");  // installs the seams again: they are emptied last
    SetFeatureFlagValueReader(nullptr);
    SetFeatureFlagReloader(nullptr);
  }

  std::string FlagFile(const std::string& name = "ZynFeatureConfig") const {
    return roots_.SdkLogFolder() + "/" + name;
  }
  std::string NotificationFile() const {
    return roots_.Home() + "/Library/Application Support/Orvix/.orvixfeatureflagnotification";
  }
  std::string MachinePreferences() const { return roots_.Root() + "/Library/Preferences/com.orvix.ZYN.Config.plist"; }

  // The flag file as another application of the family would write it.
  void WriteFlagFileWithOpenssl(const std::string& plain, const std::string& path = "") const {
    const std::string target = path.empty() ? FlagFile() : path;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    const std::string staged = roots_.Dir() / "plain.json";
    WriteAll(staged, plain);
    std::string output;
    ASSERT_TRUE(RunCommand("openssl enc -aes-256-cbc -K " + HexOf(GetFeatureFlagFileKey()) + " -iv " + std::string(32, '0') + " -a -A -in '" +
                               staged + "' -out '" + target + "'",
                           output));
  }
  // The plain text of a flag file, decrypted by the standard tools.
  std::string DecryptWithOpenssl(const std::string& path = "") const {
    std::string output;
    const bool ok = RunCommand("base64 -d '" + (path.empty() ? FlagFile() : path) +
                                   "' | openssl enc -d -aes-256-cbc -K " + HexOf(GetFeatureFlagFileKey()) + " -iv " + std::string(32, '0'),
                               output);
    return ok ? output : "<openssl failed>";
  }

  std::shared_ptr<internal::ZynFeatureManager> Manager() { return ZynLibFactory::GetInstance()->GetFeatureManager(); }

  // One flags document: every client's releases as given (a JSON text each).
  static std::string Document(const std::string& clients, const std::string& extra = "") {
    return "{" + extra + (extra.empty() ? "" : ",") + "\"clients\":{" + clients + "}}";
  }

  ScopedSdkRoots roots_;
  SettableWallClock clock_;
  compat::ScopedClock scopedClock_{&clock_};
  std::vector<StorageEvent> storageEvents_;
  std::vector<NetworkEvent> networkEvents_;
};

}  // namespace orvix::zyn::test

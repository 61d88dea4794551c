// Support for tests of machine facts and preferences: the firmware identity files in a folder of
// the test's own, property-list files, and a sink that records storage telemetry events.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "compat/platform/machine_facts.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn::test {

// Identity files (serial, UUID, manufacturer) in a temporary folder for the life of a scope.
class ScopedMachineIdentity {
 public:
  // No machine id until the test sets one.
  ScopedMachineIdentity() {
    std::filesystem::create_directories(Folder());
    compat::machine::setIdentityFolder(Folder());
    compat::machine::setMachineIdFile(dir_ / "machine-id");
  }
  ~ScopedMachineIdentity() {
    compat::machine::setIdentityFolder("");
    compat::machine::setMachineIdFile("");
  }
  ScopedMachineIdentity(const ScopedMachineIdentity&) = delete;
  ScopedMachineIdentity& operator=(const ScopedMachineIdentity&) = delete;

  void Set(const std::string& file, const std::string& value) { WriteAll(Folder() + "/" + file, value + "\n"); }
  void Remove(const std::string& file) { std::filesystem::remove(Folder() + "/" + file); }
  void SetMachineId(const std::string& value) { WriteAll(dir_ / "machine-id", value + "\n"); }
  std::string Folder() const { return dir_ / "dmi"; }

 private:
  TempDir dir_;
};

// An XML property list whose top dictionary holds `body` (key and value elements).
inline void WritePlist(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteAll(path,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "\n</dict>\n</plist>\n");
}

// Records every storage event reported while it lives.
class RecordingStorageSink {
 public:
  RecordingStorageSink() {
    previous_ = SetStorageEventSink([this](const StorageEvent& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    });
  }
  ~RecordingStorageSink() { SetStorageEventSink(previous_); }

  std::vector<StorageEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<StorageEvent> events_;
  StorageEventSink previous_;
};

}  // namespace orvix::zyn::test

// Shared helpers of the download engine tests: a private temporary folder and a disk probe
// that describes free space and quotas without touching the real file system.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "compat/platform/settings.h"
#include "download/engine/file/disk_probe.h"

namespace zure::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dle-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeWhole(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A probe installed for the life of the object; counts the quota queries it answers.
class FakeDiskProbe : public DiskProbe {
 public:
  FakeDiskProbe() { setDiskProbe(this); }
  ~FakeDiskProbe() override { setDiskProbe(nullptr); }

  int userQuotaEnabled(const std::string&, bool& enabled) override {
    ++quotaQueries;
    enabled = quotasOn;
    return statusError;
  }
  int userQuota(const std::string&, uid_t, UserQuota& out) override {
    ++quotaQueries;
    out = quota;
    return quotaError;
  }
  int freeSpace(const std::string&, uint64_t& bytes) override {
    bytes = freeBytes;
    return freeError;
  }

  bool quotasOn = false;
  int statusError = 0;
  UserQuota quota;
  int quotaError = 0;
  uint64_t freeBytes = 1ull << 40;
  int freeError = 0;
  int quotaQueries = 0;
};

// Makes the process count as an ordinary user (or root) for the life of the object.
class ScopedRoot {
 public:
  explicit ScopedRoot(bool isRoot) { compat::Settings::instance().setRootOverride(isRoot); }
  ~ScopedRoot() { compat::Settings::instance().setRootOverride(std::nullopt); }
};

}  // namespace zure::test

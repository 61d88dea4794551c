// The file-system facts behind the engine's disk-space and quota checks, behind one interface
// so that tests can describe a full disk or a user quota without a real one.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zure {

struct UserQuota {
  uint64_t softLimitBytes = 0;  // 0: no soft limit
  uint64_t hardLimitBytes = 0;  // 0: no hard limit
  uint64_t usedBytes = 0;
};

class DiskProbe {
 public:
  virtual ~DiskProbe() = default;
  // 0 with `enabled` telling whether user quotas are on for the file system holding `path`;
  // else the errno of the failed query.
  virtual int userQuotaEnabled(const std::string& path, bool& enabled) = 0;
  // 0 with the quota of user `uid` on that file system; else the errno of the failed query.
  virtual int userQuota(const std::string& path, uid_t uid, UserQuota& quota) = 0;
  // 0 with the bytes an ordinary user may still write on that file system; else an errno.
  virtual int freeSpace(const std::string& path, uint64_t& bytes) = 0;
};

// The probe in force: the real file system unless a test installed another.
DiskProbe& diskProbe();
// Installs a probe (not owned); null restores the real one.
void setDiskProbe(DiskProbe* probe);

// The path itself when it exists, else its nearest existing parent folder ("." or "/" last),
// so that a file about to be created is measured on the file system that will hold it.
std::string nearestExistingPath(const std::string& path);

}  // namespace zure

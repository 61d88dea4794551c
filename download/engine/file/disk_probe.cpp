/*
 * Supplies the real file-system queries behind DiskProbe and lets tests swap them: diskProbe
 * returns the installed probe or, when none is set, a static SystemDiskProbe asking the kernel for
 * quota state, user quota and free space. Sizes are measured at nearestExistingPath, so a file not
 * created yet is judged on the file system that will hold it.
 */
#include "download/engine/file/disk_probe.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "foundation/system/unique_fd.h"

namespace zure {
namespace {

// quotactl_fd asks the file system of an open descriptor, so no block device path is needed.
int quotaCall(const std::string& path, int command, uid_t id, void* data) {
#ifdef SYS_quotactl_fd
  zuvu::UniqueFd fd(::open(nearestExistingPath(path).c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::syscall(SYS_quotactl_fd, fd.get(), QCMD(command, USRQUOTA), id, data) != 0) return errno;
  return 0;
#else
  (void)path, (void)command, (void)id, (void)data;
  // Without the system call at build time every quota query reports ENOSYS.
  return ENOSYS;
#endif
}

class SystemDiskProbe : public DiskProbe {
 public:
  int userQuotaEnabled(const std::string& path, bool& enabled) override {
    struct dqinfo info {};
    int rc = quotaCall(path, Q_GETINFO, 0, &info);
    enabled = rc == 0;
    // Switched-off quotas give success with enabled false, not a failed query.
    return rc == ESRCH ? 0 : rc;  // ESRCH: quotas are switched off there
  }
  int userQuota(const std::string& path, uid_t uid, UserQuota& quota) override {
    struct dqblk block {};
    int rc = quotaCall(path, Q_GETQUOTA, uid, &block);
    if (rc != 0) return rc;
    // dbtob turns quota blocks into bytes; dqb_curspace is already in bytes.
    quota.softLimitBytes = dbtob(block.dqb_bsoftlimit);
    quota.hardLimitBytes = dbtob(block.dqb_bhardlimit);
    quota.usedBytes = block.dqb_curspace;
    return 0;
  }
  int freeSpace(const std::string& path, uint64_t& bytes) override {
    struct statvfs vfs {};
    if (::statvfs(nearestExistingPath(path).c_str(), &vfs) != 0) return errno;
    // f_bavail counts blocks free to unprivileged users; e.g. 1000 blocks of 4096 bytes give
    // 4096000.
    bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    return 0;
  }
};

SystemDiskProbe gSystemProbe;
// Atomic so a probe installed on one thread is seen by the engine's other threads.
std::atomic<DiskProbe*> gProbe{nullptr};

}  // namespace

DiskProbe& diskProbe() {
  DiskProbe* probe = gProbe.load();
  return probe ? *probe : gSystemProbe;
}

void setDiskProbe(DiskProbe* probe) { gProbe.store(probe); }

std::string nearestExistingPath(const std::string& path) {
  std::string current = path;
  struct stat st {};
  while (!current.empty()) {
    // e.g. "/data/dl/new/f.part" with only "/data/dl" existing climbs to "/data/dl"; "/" ends the
    // climb even when its status fails.
    if (compat::nolinks::status(current, st) || current == "/") return current;
    while (current.size() > 1 && current.back() == '/') current.pop_back();
    size_t slash = current.rfind('/');
    // A relative name with no existing part, such as "a/b", ends at ".".
    if (slash == std::string::npos) return ".";
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  return ".";
}

}  // namespace zure

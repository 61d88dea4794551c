/*
 * Implements the engine's file helpers over the no-links layer and the disk probe. The space check
 * chains two sources: getQuotaSize asks the probe whether the effective user has a quota and how
 * much is left, then hasEnoughDiskSpace compares the need with that remainder and with the file
 * system's free space. Interrupted truncation is retried, and writeDataToFile follows its replace
 * with a sync of the folder.
 */
#include "download/engine/file/engine_file_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "download/engine/file/disk_probe.h"
#include "download/engine/log/engine_log.h"
#include "foundation/system/unique_fd.h"

namespace zure {
namespace {

using ull = unsigned long long;

// Errors of the quota status query that mean "this file system or sandbox has no quotas".
bool quotaUnsupported(int code) {
  // Any other code, such as EIO, makes getQuotaSize return -1 and so fails the space check.
  switch (code) {
    case EOPNOTSUPP:
    case ENOSYS:
    case ENOTTY:
    case EINVAL:
    case ENODEV:
    case ENOTBLK:
    case EPERM:  // a sandbox that forbids quota queries cannot enforce them on us either
      return true;
    default:
      return false;
  }
}

// The folder of `path`, for syncing a rename into it.
std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" gives "/", "name" gives ".", "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool createLocalFile(const std::string& path, int& errorCode) {
  zuvu::UniqueFd fd(compat::nolinks::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!fd.valid()) {
    errorCode = errno;
    engineLog(zuvu::LOG_LEVEL_ERROR, "Error creating local file. Error code: %d - message: %s", errorCode,
              std::strerror(errorCode));
    return false;
  }
  return true;
}

bool setFileSize(const std::string& path, uint64_t size, int& errorCode) {
  zuvu::UniqueFd fd(compat::nolinks::openFile(path, O_WRONLY, 0));
  if (!fd.valid()) {
    errorCode = errno;
    return false;
  }
  int rc;
  do {
    // A signal can interrupt ftruncate; only EINTR is retried, other errors are returned.
    rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    errorCode = errno;
    return false;
  }
  return true;
}

bool deleteFile(const std::string& path, int& errorCode) {
  if (path.empty()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "deleteFile : invalid filePath to delete");
    errorCode = kInvalidPathCode;
    return false;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "deleteFile : going to delete filePath - %s", path.c_str());
  if (compat::nolinks::remove(path)) return true;
  // A missing file counts as removed, so deleting twice is harmless.
  if (errno == ENOENT) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "File does not exist!");
    return true;
  }
  errorCode = errno;
  engineLog(zuvu::LOG_LEVEL_ERROR, "deleteFile : failed to delete %s. Error (%d): %s", path.c_str(), errorCode,
            std::strerror(errorCode));
  return false;
}

int getQuotaSize(const std::string& path, uint64_t& available) {
  available = 0;
  // Root is not held to user quotas, so only free space counts for it.
  if (compat::Settings::instance().isRoot()) return 0;
  DiskProbe& probe = diskProbe();
  bool enabled = false;
  int rc = probe.userQuotaEnabled(path, enabled);
  if (rc != 0) {
    if (quotaUnsupported(rc)) return 0;
    engineLog(zuvu::LOG_LEVEL_ERROR,
              "Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). error msg -- %s", -1, rc,
              std::strerror(rc));
    return -1;
  }
  if (!enabled) return 0;

  uid_t uid = ::geteuid();
  engineLog(zuvu::LOG_LEVEL_TRACE, "isQutoaEnabled %d userID %d ", 1, static_cast<int>(uid));
  UserQuota quota;
  rc = probe.userQuota(path, uid, quota);
  if (rc != 0) {
    engineLog(zuvu::LOG_LEVEL_ERROR,
              "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). error msg -- %s",
              -1, rc, std::strerror(rc));
    return -1;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "dqb_bsoftlimit (%llu) ?", static_cast<ull>(quota.softLimitBytes));
  engineLog(zuvu::LOG_LEVEL_TRACE, "dqb_bhardlimit (%llu) ?", static_cast<ull>(quota.hardLimitBytes));
  engineLog(zuvu::LOG_LEVEL_TRACE, "dqb_curbytes (%llu) ?", static_cast<ull>(quota.usedBytes));
  // A soft limit wins over the hard one; e.g. soft 0 and hard 5000 with 1000 used leaves 4000.
  uint64_t limit = quota.softLimitBytes != 0 ? quota.softLimitBytes : quota.hardLimitBytes;
  if (limit == 0) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "Note there is Quota on system and not configured or zero quotaLimit specified for this user. Treating "
              "as quota not enabled.");
    return 0;
  }
  // Usage at or above the limit leaves available 0 while still returning 1, so hasEnoughDiskSpace
  // refuses any write.
  if (quota.usedBytes < limit) available = limit - quota.usedBytes;
  engineLog(zuvu::LOG_LEVEL_TRACE, "outAvailableQuotaSize (%llu) ?", static_cast<ull>(available));
  return 1;
}

bool hasEnoughDiskSpace(const std::string& path, uint64_t needed) {
  uint64_t quotaLeft = 0;
  int quota = getQuotaSize(path, quotaLeft);
  if (quota == 1) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "availableQuotaSize ... %llu", static_cast<ull>(quotaLeft));
    // Strict: needed must be below what is left, so needing 0 with 0 left fails.
    if (needed >= quotaLeft) return false;
  } else if (quota == -1) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "Error util_GetQuotaSize got error.");
    return false;
  }
  uint64_t freeBytes = 0;
  int rc = diskProbe().freeSpace(path, freeBytes);
  if (rc != 0) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to read the free disk space at %s. Error (%d): %s", path.c_str(), rc,
              std::strerror(rc));
    return false;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "freeDiskSpace ... %llu", static_cast<ull>(freeBytes));
  // Same strict rule for free space: needing exactly the free bytes counts as not enough.
  return needed < freeBytes;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  if (compat::nolinks::status(path, st)) return true;
  engineLog(zuvu::LOG_LEVEL_TRACE, "File does not exist at %s", path.c_str());
  return false;
}

bool createDirectory(const std::string& path, int& errorCode) {
  constexpr mode_t kFolderMode = 0777;  // less the process's mask
  // The temporary descriptor closes at once; only the folder's creation is wanted.
  if (zuvu::UniqueFd(compat::nolinks::openFolder(path, true, kFolderMode)).valid()) return true;
  errorCode = errno;
  return false;
}

bool removeDirectory(const std::string& path, int& errorCode) {
  if (compat::nolinks::removeAll(path)) return true;
  // Wrapped in an error_code only to get the category name and message for the log.
  const std::error_code ec(errno, std::generic_category());
  errorCode = ec.value();
  engineLog(zuvu::LOG_LEVEL_ERROR, "failed to remove the directory %s. Error is %d, error domain is %s: %s",
            path.c_str(), errorCode, ec.category().name(), ec.message().c_str());
  return false;
}

bool directoryExists(const std::string& path) {
  struct stat st {};
  if (!compat::nolinks::status(path, st)) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "Unable to detect directory existence for %s", path.c_str());
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool parseUnsigned(std::string_view text, uint64_t& value) {
  value = 0;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: for "18446744073709551616" the result 1844674407370955161
    // exceeds (max − 6) / 10 = 1844674407370955160, while a final 5 passes and gives the maximum.
    if (result > (UINT64_MAX - digit) / 10) return false;  // beyond 64 bits
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool uint64ToText(uint64_t value, std::string& text) {
  // 24 bytes hold the 20 digits of the largest value plus the terminator, so the text is never
  // cut.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llu", static_cast<ull>(value));
  text = buffer;
  return true;
}

int64_t textToInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

bool renameFile(const std::string& destination, const std::string& source, int& errorCode) {
  if (destination.empty() || source.empty()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "invalid params for renameFile");
    // errorCode is left unchanged here.
    return false;
  }
  // A move never replaces an existing file; the move itself follows no link below a user's home.
  struct stat st {};
  bool moved = false;
  if (compat::nolinks::status(destination, st, false)) {
    // Set by hand so the shared failure path below logs and returns EEXIST like a failed rename.
    errno = EEXIST;
  } else {
    moved = compat::nolinks::rename(source, destination);
  }
  if (!moved) {
    errorCode = errno;
    engineLog(zuvu::LOG_LEVEL_ERROR, "Failed to rename the file from %s to %s. Error is %d and error domain is %s",
              source.c_str(), destination.c_str(), errorCode, "POSIX");
    return false;
  }
  return true;
}

bool writeDataToFile(const std::string& path, std::string_view bytes) {
  constexpr mode_t kDataFileMode = 0644;
  if (path.empty() || !compat::nolinks::replaceFile(path, std::string(bytes), kDataFileMode)) return false;
  // The rename is durable only once its folder is on disk too.
  zuvu::UniqueFd folder(compat::nolinks::openFolder(parentFolder(path), false, 0));
  // A failed folder open or sync does not change the result.
  if (folder.valid()) ::fsync(folder.get());
  return true;
}

bool getConsoleUserHomeDirectory(std::string& path) {
  const auto& console = compat::Settings::instance().consoleUser();
  // Reading another user's home from the user database needs no switch of the effective user.
  if (console && console->uid != ::geteuid() && !console->home.empty()) {
    path = console->home;
  } else {
    path = compat::paths::home();
  }
  return true;
}

}  // namespace zure

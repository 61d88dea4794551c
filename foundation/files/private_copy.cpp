#include "foundation/files/private_copy.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "foundation/system/unique_fd.h"

namespace zuvu::files {
namespace {

using compat::paths::folderOf;
using compat::paths::lastComponent;

// Blocks a file may miss against its size and still count as whole: the last block's rest,
// and what a file system keeps inline.
constexpr int64_t kHoleSlackBytes = 64 * 1024;

// Root's, and writable by nobody else unless a sticky folder.
bool onlyRootChanges(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// True when owners and modes on the file system holding fd mean what they say.
bool ownersHoldAt(int fd) {
  struct statvfs vfs {};
  struct statfs fsInfo {};
  return fd >= 0 && ::fstatvfs(fd, &vfs) == 0 && ::fstatfs(fd, &fsInfo) == 0 &&
         ownersHoldOn(vfs.f_flag, static_cast<int64_t>(fsInfo.f_type));
}

std::function<void(int, const std::string&)>& betweenLookAndOpen() {
  static std::function<void(int, const std::string&)> hook;
  return hook;
}

}  // namespace

void setBetweenLookAndOpen(std::function<void(int folder, const std::string& name)> hook) {
  betweenLookAndOpen() = std::move(hook);
}

bool copyableFile(const struct stat& st, int64_t maxBytes) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > maxBytes) return false;
  const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
  return allocated + kHoleSlackBytes >= st.st_size;
}

bool copyOpenFile(int in, int dirFd, const std::string& name, int64_t maxBytes) {
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !copyableFile(st, maxBytes)) return false;
  UniqueFd out(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0755));
  return out.valid() && copyOpenFileTo(in, out.get(), maxBytes);
}

bool copyOpenFileTo(int in, int out, int64_t maxBytes) {
  struct stat st {};
  if (in < 0 || out < 0 || ::fstat(in, &st) != 0 || !copyableFile(st, maxBytes)) return false;
  // Exactly the size that was checked: a file that shrinks or grows meanwhile fails the copy
  // instead of making it write more than was allowed.
  const int64_t size = st.st_size;
  std::vector<char> buffer(65536);
  for (int64_t offset = 0;;) {
    const size_t want = offset < size ? static_cast<size_t>(std::min<int64_t>(size - offset, buffer.size())) : 1;
    const ssize_t n = ::pread(in, buffer.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (offset == size) return n == 0;
    if (n == 0) return false;
    offset += n;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

bool ownersHoldOn(unsigned long mountFlags, int64_t fileSystemType) {
  return (mountFlags & ST_NOSUID) == 0 && fileSystemType != kFuseSuperMagic;
}

bool changeableOnlyByRoot(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // Set while the folder just reached is writable by others (a sticky folder, as
  // onlyRootChanges allows): that folder may not be the last component.
  bool stickyPending = false;
  // The file systems the walk crosses; each must be one whose owners were checked.
  std::vector<dev_t> devices;
  const auto rootAlone = [&stickyPending, &devices](const struct stat& st) {
    if (!onlyRootChanges(st)) return false;
    stickyPending = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    devices.push_back(st.st_dev);
    return true;
  };
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = lastComponent(trimmed);
  // The one walker reaches the folder; the last component, whatever its kind, is then looked at
  // where it stands, never through a link.
  UniqueFd folder(compat::nolinks::openFolderChecked(name.empty() ? "/" : folderOf(trimmed), rootAlone));
  if (!folder.valid()) return false;
  std::vector<dev_t> trusted;
  const auto trustMount = [&trusted](int fd) {
    struct stat st {};
    if (!ownersHoldAt(fd) || ::fstat(fd, &st) != 0) return false;
    trusted.push_back(st.st_dev);
    return true;
  };
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!trustMount(top.get()) || !trustMount(folder.get())) return false;
  if (!name.empty()) {
    if (name == "..") return false;
    UniqueFd last(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!last.valid() || ::fstat(last.get(), &st) != 0 || S_ISLNK(st.st_mode) || !rootAlone(st) ||
        !trustMount(last.get()))
      return false;
  }
  // A mount crossed on the way whose file system was not looked at refuses.
  for (const dev_t device : devices)
    if (std::find(trusted.begin(), trusted.end(), device) == trusted.end()) return false;
  // The last component may not itself be open to others.
  return !stickyPending;
}

int openRegularFileAt(int folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // Looked at before it is opened: opening a device node, as root, already acts on the device.
  struct stat seen {};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISREG(seen.st_mode)) {
    errno = S_ISLNK(seen.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  if (betweenLookAndOpen()) betweenLookAndOpen()(folder, name);
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return -1;
  // What was opened must be what was looked at: anything swapped in at the name meanwhile is not.
  if (!S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    errno = EINVAL;
    return -1;
  }
  return file.release();
}

std::string makePrivateCopyOf(int in, const std::string& name, int signature, const std::string& base,
                              const std::string& signatureSuffix) {
  if (base.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0 || !copyableFile(st)) return {};
  if (signature >= 0 && (::fstat(signature, &st) != 0 || !copyableFile(st, kMaxSignatureBytes))) return {};
  std::string folder = base + "/" + kPrivateCopyFolderPrefix + "XXXXXX";
  if (!::mkdtemp(folder.data())) return {};
  UniqueFd dir(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const std::string copy = folder + "/" + name;
  const bool ok = dir.valid() && copyOpenFile(in, dir.get(), name) &&
                  (signature < 0 || copyOpenFile(signature, dir.get(), name + signatureSuffix, kMaxSignatureBytes));
  if (!ok) {
    removePrivateCopy(copy, signatureSuffix);
    return {};
  }
  return copy;
}

std::string makePrivateCopy(const std::string& path, const std::string& base, const std::string& signatureSuffix) {
  const std::string name = lastComponent(path);
  UniqueFd folder(compat::nolinks::openFolder(folderOf(path), false, 0));
  if (!folder.valid()) return {};
  UniqueFd in(openRegularFileAt(folder.get(), name));
  if (!in.valid()) return {};
  UniqueFd signature;
  if (!signatureSuffix.empty()) {
    signature.reset(openRegularFileAt(folder.get(), name + signatureSuffix));
    if (!signature.valid() && errno != ENOENT) return {};
  }
  return makePrivateCopyOf(in.get(), name, signature.get(), base, signatureSuffix);
}

void removePrivateCopy(const std::string& copy, const std::string& signatureSuffix) {
  if (copy.empty()) return;
  ::unlink(copy.c_str());
  if (!signatureSuffix.empty()) ::unlink((copy + signatureSuffix).c_str());
  ::rmdir(folderOf(copy).c_str());
}

}  // namespace zuvu::files

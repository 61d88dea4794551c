#include "foundation/files/private_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "compat/platform/no_links.h"
#include "foundation/system/unique_fd.h"

namespace zuvu::files {
namespace {

// Blocks a file may miss against its size and still count as whole: the last block's rest,
// and what a file system keeps inline.
constexpr int64_t kHoleSlackBytes = 64 * 1024;

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Root's, and writable by nobody else unless a sticky folder.
bool onlyRootChanges(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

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
  std::vector<char> buffer(65536);
  for (int64_t offset = 0;;) {
    const ssize_t n = ::pread(in, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    offset += n;
    if (offset > maxBytes) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

bool changeableOnlyByRoot(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  UniqueFd dir(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return false;
  if (!onlyRootChanges(st)) return false;
  // The folder above is sticky and writable by others.
  bool stickyPending = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return false;
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_PATH));
    if (!next.valid() || ::fstat(next.get(), &st) != 0) return false;
    // Below a sticky folder only root's own entries are safe from others.
    if (stickyPending && st.st_uid != 0) return false;
    if (!onlyRootChanges(st)) return false;
    stickyPending = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (S_ISDIR(st.st_mode)) {
      dir.reset(::openat(dir.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return false;
    } else if (start <= path.size()) {
      return false;  // a file in the middle of the path
    }
  }
  // The last component may not itself be open to others.
  return !stickyPending;
}

int openRegularFileAt(int folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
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
  if (signature >= 0 && (::fstat(signature, &st) != 0 || !copyableFile(st))) return {};
  std::string folder = base + "/" + kPrivateCopyFolderPrefix + "XXXXXX";
  if (!::mkdtemp(folder.data())) return {};
  UniqueFd dir(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const std::string copy = folder + "/" + name;
  const bool ok = dir.valid() && copyOpenFile(in, dir.get(), name) &&
                  (signature < 0 || copyOpenFile(signature, dir.get(), name + signatureSuffix));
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

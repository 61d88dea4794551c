#include "compat/platform/no_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "compat/platform/owned_fd.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"

namespace compat::nolinks {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// `rest` is what follows `base` when `path` lies below (or is) the folder `base`.
bool below(const std::string& path, const std::string& base, std::string& rest) {
  if (base.empty() || base == "/" || path.compare(0, base.size(), base) != 0) return false;
  if (path.size() != base.size() && path[base.size()] != '/') return false;
  rest = path.substr(base.size());
  return true;
}

// The home `path` lies below, the longest when the console user's home and the home root nest.
std::string homeOf(const std::string& path, std::string& rest) {
  std::string found;
  std::string candidateRest;
  const auto& user = Settings::instance().consoleUser();
  for (const std::string& home : {user ? trimmed(user->home) : std::string(), trimmed(paths::home())}) {
    if (home.size() > found.size() && below(path, home, candidateRest)) {
      found = home;
      rest = candidateRest;
    }
  }
  return found;
}

void handOverFd(int fd) {
  if (const auto owner = homeOwner()) {
    // Best effort: a folder or file that stays root's is a nuisance, not a way in.
    (void)!::fchown(fd, owner->uid, owner->gid);
  }
}

// Opens each component of `rest` below the open folder `current`; see openFolder.
int walk(OwnedFd current, const std::string& rest, bool create, mode_t mode, bool noFollow, bool* created,
         const MadeFolder& onMade = {}, const FolderCheck& check = {}) {
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (noFollow && component == "..") {
      errno = EINVAL;
      return -1;
    }
    bool made = false;
    if (create) {
      if (::mkdirat(current.get(), component.c_str(), mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return -1;
      }
    }
    OwnedFd next(::openat(current.get(), component.c_str(), kFolderFlags | (noFollow ? O_NOFOLLOW : 0)));
    if (next.get() == -1) {
      // A link answers "not a folder" to O_DIRECTORY | O_NOFOLLOW; the log should say what it is.
      struct stat info {};
      if (errno == ENOTDIR && ::fstatat(current.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    if (check) {
      struct stat status {};
      if (::fstat(next.get(), &status) != 0) return -1;
      if (!check(status)) {
        errno = EACCES;
        return -1;
      }
    }
    if (made) {
      if (noFollow) handOverFd(next.get());
      if (created) *created = true;
      if (onMade) onMade(current.get(), next.get());
    }
    current.reset(next.release());
  }
  return current.release();
}

// The folder part and the last component of a file's path.
bool split(const std::string& path, std::string& folder, std::string& name) {
  const std::string p = trimmed(path);
  name = paths::lastComponent(p);
  folder = paths::folderOf(p);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Removes `name` in the open folder `folder` and whatever lies below it, entering folders only
// without following a link.
bool removeTree(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int inner = ::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (inner == -1) return false;
  DIR* listing = ::fdopendir(inner);
  if (listing == nullptr) {
    OwnedFd closing(inner);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(listing, &::closedir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  for (const std::string& child : names) {
    if (!removeTree(::dirfd(dir.get()), child)) return false;
  }
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

std::optional<Owner> homeOwner() {
  const auto& user = Settings::instance().consoleUser();
  if (::geteuid() != 0 || !user || user->uid == 0) return std::nullopt;
  return Owner{user->uid, user->gid};
}

bool inUserHome(const std::string& path) {
  std::string rest;
  return !homeOf(trimmed(path), rest).empty();
}

int openFolder(const std::string& path, bool create, mode_t mode, bool* created, const MadeFolder& onMade) {
  if (created) *created = false;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::string p = trimmed(path);
  std::string rest;
  const std::string home = homeOf(p, rest);
  if (home.empty()) {
    // Outside any user's home: the system's folders are trusted as they are.
    const bool absolute = p.front() == '/';
    return walk(OwnedFd(::open(absolute ? "/" : ".", kFolderFlags)), p, create, mode, false, created, onMade);
  }
  // The home itself is configuration, trusted as it is and never made here.
  OwnedFd base(::open(home.c_str(), kFolderFlags));
  if (base.get() == -1) return -1;
  return walk(OwnedFd(base.release()), rest, create, mode, true, created, onMade);
}

int openFolderChecked(const std::string& path, const FolderCheck& check) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  OwnedFd top(::open("/", kFolderFlags));
  struct stat status {};
  if (top.get() == -1 || ::fstat(top.get(), &status) != 0) return -1;
  if (!check(status)) {
    errno = EACCES;
    return -1;
  }
  return walk(std::move(top), path, false, 0, true, nullptr, {}, check);
}

int openOwnFolder(const std::string& path, bool create, mode_t parentMode, mode_t mode) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return -1;
  OwnedFd parent(openFolder(folderPath, create, parentMode));
  if (parent.get() == -1) return -1;
  if (create && ::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return ::openat(parent.get(), name.c_str(), kFolderFlags | O_NOFOLLOW);
}

int openFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t mode) {
  OwnedFd folder(::open(base.c_str(), kFolderFlags));
  if (folder.get() == -1) return -1;
  return walk(OwnedFd(folder.release()), relative, create, mode, true, nullptr);
}

int openFileAt(int folder, const std::string& name, int flags, mode_t mode, bool handOver) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  // Without O_EXCL a made file is told from an existing one by trying O_EXCL first.
  bool made = false;
  OwnedFd file;
  const int base = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    file.reset(::openat(folder, name.c_str(), base | O_EXCL, mode));
    made = file.get() != -1;
    if (!made && errno != EEXIST) return -1;
  }
  if (file.get() == -1) {
    file.reset(::openat(folder, name.c_str(), base, mode));
    if (file.get() == -1) return -1;
    made = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return -1;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  // A second name could be a hard link to a file the user may not touch, which the caller
  // might then change, give away or send.
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
    errno = EINVAL;
    return -1;
  }
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status == -1 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
  if (truncate && writes && ::ftruncate(file.get(), 0) != 0) return -1;
  if (made && handOver) handOverFd(file.get());
  return file.release();
}

int openFile(const std::string& path, int flags, mode_t mode, bool makeFolders, mode_t folderMode) {
  std::string folderPath;
  std::string name;
  if (!split(path, folderPath, name)) return -1;
  OwnedFd folder(openFolder(folderPath, makeFolders, folderMode));
  if (folder.get() == -1) return -1;
  return openFileAt(folder.get(), name, flags, mode, inUserHome(folderPath));
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  OwnedFd folder(openFolder(folderPath, false, 0));
  if (folder.get() == -1) return false;
  const bool handOver = inUserHome(folderPath);
  static thread_local unsigned counter = 0;
  std::string temporary;
  OwnedFd file;
  for (int attempt = 0; attempt < 16 && file.get() == -1; ++attempt) {
    // Built piece by piece: GCC 12 misreads a chain of concatenations as an overlapping copy.
    temporary.assign(1, '.');
    temporary.append(name, 0, 200);
    temporary.append(".").append(std::to_string(::getpid()));
    temporary.append(".").append(std::to_string(++counter)).append(".tmp");
    file.reset(openFileAt(folder.get(), temporary, O_WRONLY | O_CREAT | O_EXCL, mode, handOver));
    if (file.get() == -1 && errno != EEXIST) return false;
  }
  if (file.get() == -1) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t wrote = ::write(file.get(), content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
  }
  ok = ok && ::fsync(file.get()) == 0;
  const int descriptor = file.release();
  ok = ::close(descriptor) == 0 && ok;
  ok = ok && ::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    errno = error;
  }
  return ok;
}

bool rename(const std::string& from, const std::string& to) {
  std::string fromFolder, fromName, toFolder, toName;
  if (!split(from, fromFolder, fromName) || !split(to, toFolder, toName)) return false;
  OwnedFd source(openFolder(fromFolder, false, 0));
  if (source.get() == -1) return false;
  OwnedFd target(openFolder(toFolder, false, 0));
  if (target.get() == -1) return false;
  return ::renameat(source.get(), fromName.c_str(), target.get(), toName.c_str()) == 0;
}

bool remove(const std::string& path) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  OwnedFd parent(openFolder(folderPath, false, 0));
  if (parent.get() == -1) return false;
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return true;
  return errno == EISDIR && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool removeAll(const std::string& path) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  OwnedFd parent(openFolder(folderPath, false, 0));
  if (parent.get() == -1) return errno == ENOENT;
  return removeTree(parent.get(), name);
}

std::string causeOf(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link stands at the name or on its way, refused";
    case ENOTDIR:
      return "something that is not a folder stands on the way, refused";
    case EINVAL:
      return "not a regular file of its own (a folder, device, pipe or second name), refused";
    default:
      return std::strerror(error);
  }
}

}  // namespace compat::nolinks

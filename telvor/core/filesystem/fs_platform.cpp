// The platform part of the file operations: the user's folders (through the compat folder
// mapping), folder listing and flock.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "compat/platform/paths.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/filesystem/guarded.h"
#include "telvor/core/logging/log.h"

namespace telvor::fs {
namespace {

// The user's Library folder, or empty when the user has no home.
std::string userLibrary() {
  const std::string home = compat::paths::home();
  return home.empty() ? std::string() : compat::paths::home("Library");
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ != -1) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }

// `path` split at `base`: true when it lies below (or is) the folder `base`.
bool splitBelow(const std::string& path, const std::string& base, std::string& rest) {
  if (base.empty() || path.compare(0, base.size(), base) != 0) return false;
  if (path.size() == base.size()) {
    rest.clear();
    return true;
  }
  if (base.back() != '/' && path[base.size()] != '/') return false;
  rest = path.substr(base.size());
  return true;
}

// Makes the missing folders of `path`. Below the user's home every component is made and
// opened relative to its parent without following links, so a link planted in a home that
// another user controls cannot send a privileged process elsewhere; a folder made there by
// root in someone else's home is given to the owner of that home. Throws std::system_error.
bool makeFolderChain(const std::string& path) {
  std::string rest;
  const std::string home = compat::paths::home();
  if (!splitBelow(path, home, rest)) {
    // Outside the home: the folders above are the system's and are trusted as they are.
    return boost::filesystem::create_directories(path);
  }
  // The home itself is configuration and trusted as it is; a missing one is made first.
  bool created = false;
  if (::access(home.c_str(), F_OK) != 0) created = boost::filesystem::create_directories(home);
  Fd current(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() == -1) throwErrno(errno);
  struct stat homeInfo {};
  if (::fstat(current.get(), &homeInfo) != 0) throwErrno(errno);
  const bool giveAway = ::geteuid() == 0 && homeInfo.st_uid != 0;

  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") throwErrno(EINVAL);
    bool made = false;
    if (::mkdirat(current.get(), component.c_str(), 0777) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      throwErrno(errno);
    }
    Fd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() == -1) throwErrno(errno);
    if (made && giveAway && ::fchown(next.get(), homeInfo.st_uid, homeInfo.st_gid) != 0) throwErrno(errno);
    created = created || made;
    current = std::move(next);
  }
  return created;
}

}  // namespace

bool makeDirectories(const Path& path) {
  return detail::guarded(__func__, "Creating directories at " + path.toString() + " failed with error: ", false,
                         [&] { return makeFolderChain(path.toString()); });
}

Path getApplicationSupportDirectory() {
  const std::string library = userLibrary();
  if (library.empty()) {
    TELVOR_LOG(error, "fs", "Got nil appSupportDirectory");
    return Path();
  }
  return Path(library) / "Application Support";
}

Path getLoggingDirectory() {
  const std::string library = userLibrary();
  if (library.empty()) {
    TELVOR_LOG(error, "fs", "Got nil userLibraryFolder");
    return Path();
  }
  makeDirectories(Path(library));
  return Path(library) / "Logs";
}

bool listDirectory(const Path& folder, const std::function<bool(const std::string& name)>& callback) {
  if (!folder.exists()) return true;
  const std::string path = folder.toString();
  // Opened without following a link in its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::unique_ptr<DIR, DirCloser> dir(fd == -1 ? nullptr : fdopendir(fd));
  if (!dir) {
    if (fd != -1) {
      const int error = errno;
      ::close(fd);
      errno = error;
    }
    TELVOR_LOG(error, "fs", "cannot open folder: errno=%d path=%s", errno, path.c_str());
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    TELVOR_LOG(debug, "fs", "found child: name=%s", name.c_str());
    if (!callback(name)) return true;
  }
  if (errno != 0) {
    TELVOR_LOG(error, "fs", "cannot read folder: errno=%d path=%s", errno, path.c_str());
    return false;
  }
  return true;
}

bool trylock(const Path& path, bool exclusive, int& fd, bool& busy) {
  const std::string p = path.toString();
  busy = false;
  struct stat st {};
  // A link in place of the folder or file is refused, not followed.
  const bool folder = ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  fd = ::open(p.c_str(), folder ? (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : (O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (fd == -1) {
    TELVOR_LOG(warn, "fs", "cannot lock: errno=%d path=%s", errno, p.c_str());
    return false;
  }
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int error = errno;
    busy = error == EWOULDBLOCK;
    TELVOR_LOG(warn, "fs", "cannot lock: errno=%d path=%s", error, p.c_str());
    ::close(fd);
    fd = -1;
    return false;
  }
  TELVOR_LOG(info, "fs", "locked path=%s", p.c_str());
  return true;
}

bool unlock(const Path& path, int fd) {
  if (::close(fd) != 0) {
    TELVOR_LOG(warn, "fs", "cannot unlock: errno=%d path=%s", errno, path.toString().c_str());
    return false;
  }
  TELVOR_LOG(info, "fs", "unlocked path=%s", path.toString().c_str());
  return true;
}

}  // namespace telvor::fs

// The platform part of the file operations: the user's folders (through the compat folder
// mapping), folder listing and flock.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/paths.h"
#include "telvor/core/filesystem/fs.h"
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

}  // namespace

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
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) {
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
  const bool folder = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  fd = ::open(p.c_str(), folder ? (O_RDONLY | O_DIRECTORY | O_CLOEXEC) : (O_RDWR | O_CLOEXEC));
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

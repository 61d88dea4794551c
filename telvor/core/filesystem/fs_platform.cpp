// The platform part of the file operations: the user's folders (through the compat folder
// mapping), folder listing and flock.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "compat/platform/folder_names.h"
#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "telvor/core/filesystem/fs.h"
#include "telvor/core/filesystem/guarded.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/queue/file_handle.h"

namespace telvor::fs {
namespace {

// The user's Library folder, or empty when the user has no home.
std::string userLibrary() {
  const std::string home = compat::paths::home();
  return home.empty() ? std::string() : compat::paths::home("Library");
}

[[noreturn]] void throwErrno(int error) { throw std::system_error(error, std::generic_category()); }

// Makes the missing folders of `path`. Below the user's home no link is followed on the way and
// what root makes there goes to the console user; a missing home is never made
// (compat/platform/no_links.h). Throws std::system_error.
bool makeFolderChain(const std::string& path) {
  bool created = false;
  const fq::FileHandle folder(compat::nolinks::openFolder(path, true, 0777, &created));
  if (!folder.valid()) throwErrno(errno);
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
  // Through the one walker: no link followed on the way below a home, in the console user's home
  // as that user, only the folder itself, at most the listing's cap of entries. Read to the cap
  // even as the process ends: a store that closes then asks whether its folder is empty.
  const auto end = compat::listFolder(
      path,
      [&](const std::string& name) {
        if (name.empty() || name[0] == '.') return true;
        TELVOR_LOG(debug, "fs", "found child: name=%s", name.c_str());
        return callback(name);
      },
      compat::kFolderEntryCap, compat::AtTermination::kGoOn);
  if (!end) {
    TELVOR_LOG(error, "fs", "cannot open folder: errno=%d path=%s", errno, path.c_str());
    return false;
  }
  if (*end == compat::ListingEnd::kCapped) {
    TELVOR_LOG(warn, "fs", "folder listed in part: more than %zu entries: path=%s", compat::kFolderEntryCap,
               path.c_str());
  }
  return true;
}

bool trylock(const Path& path, bool exclusive, int& fd, bool& busy) {
  const std::string p = path.toString();
  busy = false;
  struct stat st {};
  // A link in place of the folder or file, or on the way to it, is refused, not followed.
  const bool folder = compat::nolinks::status(p, st, false) && S_ISDIR(st.st_mode);
  fd = folder ? compat::nolinks::openFolder(p, false, 0) : compat::nolinks::openFile(p, O_RDWR, 0);
  if (fd == -1) {
    const int error = errno;
    TELVOR_LOG(warn, "fs", "cannot lock: errno=%d path=%s cause=%s", error, p.c_str(),
               compat::nolinks::causeOf(error).c_str());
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

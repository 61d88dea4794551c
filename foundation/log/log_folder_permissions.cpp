#include "foundation/log/log_folder_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/settings.h"
#include "foundation/system/unique_fd.h"

namespace zuvu {
namespace {

// Gives the open file to the console user (when there is one and we may) and sets its mode.
bool secureOpen(int fd, mode_t mode) {
  const auto& user = compat::Settings::instance().consoleUser();
  struct stat st{};
  if (user && ::fstat(fd, &st) == 0 && (st.st_uid != user->uid || st.st_gid != user->gid)) {
    // Only root may give a file away; anyone else keeps owning what they made.
    if (::fchown(fd, user->uid, user->gid) != 0) {
    }
  }
  return ::fchmod(fd, mode) == 0;
}

// Works on a descriptor opened without following a final link, so a link planted at the
// path changes nothing.
bool secure(const std::string& path, int openFlags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), openFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  return fd.valid() && secureOpen(fd.get(), mode);
}

}  // namespace

bool secureLogFolder(const std::string& path) { return secure(path, O_RDONLY | O_DIRECTORY, kLogFolderMode); }

void secureInstallerLogFolders(const std::string& logs) {
  // The installer's folder is reached from the family's one, never through a link in its place.
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  UniqueFd family(::open((logs + kFamilyLogSubfolder).c_str(), kFlags));
  if (!family.valid()) return;
  secureOpen(family.get(), kLogFolderMode);
  const std::string installer = kInstallerLogSubfolder;
  UniqueFd own(::openat(family.get(), installer.substr(installer.rfind('/') + 1).c_str(), kFlags));
  if (own.valid()) secureOpen(own.get(), kLogFolderMode);
}

bool secureLogFile(const std::string& path) { return secure(path, O_RDONLY, kLogFileMode); }

}  // namespace zuvu

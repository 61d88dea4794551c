#include "foundation/log/log_folder_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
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

}  // namespace

// Each works on a descriptor reached without following a link in the user's home, so a link
// planted at the path or on its way changes nothing.
bool secureLogFolder(const std::string& path) {
  const UniqueFd fd(compat::nolinks::openFolder(path, false, 0));
  return fd.valid() && secureOpen(fd.get(), kLogFolderMode);
}

void secureInstallerLogFolders(const std::string& logs) {
  // The installer's folder is reached from the family's one, never through a link in its place.
  const UniqueFd family(compat::nolinks::openFolder(logs + kFamilyLogSubfolder, false, 0));
  if (!family.valid()) return;
  secureOpen(family.get(), kLogFolderMode);
  const std::string installer = kInstallerLogSubfolder;
  const std::string name = installer.substr(installer.rfind('/') + 1);
  const UniqueFd own(::openat(family.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (own.valid()) secureOpen(own.get(), kLogFolderMode);
}

bool secureLogFile(const std::string& path) {
  const UniqueFd fd(compat::nolinks::openFile(path, O_RDONLY, 0));
  return fd.valid() && secureOpen(fd.get(), kLogFileMode);
}

bool openLogStream(std::fstream& stream, const std::string& path, int flags, std::ios::openmode mode) {
  const compat::OwnedFd file(compat::nolinks::openFile(path, flags, kLogFileMode));
  if (file.get() == -1) return false;
  // The descriptor's own entry names the opened file itself, whatever the name now stands for.
  stream.open("/proc/self/fd/" + std::to_string(file.get()), mode);
  return stream.is_open();
}

}  // namespace zuvu

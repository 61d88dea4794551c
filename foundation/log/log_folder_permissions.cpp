#include "foundation/log/log_folder_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "foundation/system/unique_fd.h"

namespace zuvu {
namespace {

// Sets the mode of what `fd` holds as the layer acts at `path`: in the console user's home as
// that user, so only what the user owns changes and nothing of root's becomes the user's to
// replace. No owner changes: what the layer made there is the user's already.
bool setModeAt(const std::string& path, int fd, mode_t mode) {
  const compat::nolinks::ActAs as(compat::nolinks::identityAt(path));
  return as.ok() && ::fchmod(fd, mode) == 0;
}

// The descriptor of an open file stream (libstdc++ keeps it in the protected _M_file; a member
// pointer taken in a derived class reaches it without any cast of the object).
struct StreamFile : std::filebuf {
  static int descriptorOf(std::filebuf& buffer) { return (buffer.*(&StreamFile::_M_file)).fd(); }
};

}  // namespace

// Each works on a descriptor reached without following a link in the user's home, so a link
// planted at the path or on its way changes nothing.
bool secureLogFolder(const std::string& path) {
  const UniqueFd fd(compat::nolinks::openFolder(path, false, 0));
  return fd.valid() && setModeAt(path, fd.get(), kLogFolderMode);
}

void secureInstallerLogFolders(const std::string& logs) {
  // The installer's folder is reached from the family's one, never through a link in its place.
  const std::string familyPath = logs + kFamilyLogSubfolder;
  const UniqueFd family(compat::nolinks::openFolder(familyPath, false, 0));
  if (!family.valid()) return;
  const compat::nolinks::ActAs as(compat::nolinks::identityAt(familyPath));
  if (!as.ok()) return;
  ::fchmod(family.get(), kLogFolderMode);
  const std::string installer = kInstallerLogSubfolder;
  const std::string name = installer.substr(installer.rfind('/') + 1);
  const UniqueFd own(::openat(family.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (own.valid()) ::fchmod(own.get(), kLogFolderMode);
}

bool openLogStream(std::fstream& stream, const std::string& path, int flags, std::ios::openmode mode,
                   bool* secured) {
  const compat::OwnedFd file(compat::nolinks::openFile(path, flags, kLogFileMode));
  if (file.get() == -1) return false;
  // Through the very descriptor the layer checked, never the name again.
  if (secured) *secured = setModeAt(path, file.get(), kLogFileMode);
  // The descriptor's own entry names the opened file itself, whatever the name now stands for.
  stream.open("/proc/self/fd/" + std::to_string(file.get()), mode);
  if (!stream.is_open()) return false;
  // The stream's own descriptor stays out of every program started later.
  const int own = StreamFile::descriptorOf(*stream.rdbuf());
  if (own < 0 || ::fcntl(own, F_SETFD, FD_CLOEXEC) != 0) {
    stream.close();
    return false;
  }
  return true;
}

}  // namespace zuvu

#include "foundation/log/log_folder_permissions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/settings.h"
#include "foundation/system/unique_fd.h"

namespace zuvu {
namespace {

// Works on a descriptor opened without following a final link, so a link planted at the
// path changes nothing.
bool secure(const std::string& path, int openFlags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), openFlags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  const auto& user = compat::Settings::instance().consoleUser();
  struct stat st{};
  if (user && ::fstat(fd.get(), &st) == 0 && (st.st_uid != user->uid || st.st_gid != user->gid)) {
    // Only root may give a file away; anyone else keeps owning what they made.
    if (::fchown(fd.get(), user->uid, user->gid) != 0) {
    }
  }
  return ::fchmod(fd.get(), mode) == 0;
}

}  // namespace

bool secureLogFolder(const std::string& path) { return secure(path, O_RDONLY | O_DIRECTORY, kLogFolderMode); }

void secureInstallerLogFolders(const std::string& logs) {
  secureLogFolder(logs + kFamilyLogSubfolder);
  secureLogFolder(logs + kInstallerLogSubfolder);
}

bool secureLogFile(const std::string& path) { return secure(path, O_RDONLY, kLogFileMode); }

}  // namespace zuvu

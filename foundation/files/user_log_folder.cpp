#include "foundation/files/user_log_folder.h"

#include <sys/stat.h>

#include "compat/platform/no_links.h"
#include "foundation/system/unique_fd.h"

namespace zuvu::files {

bool makeUserLogFolder(const std::string& home, std::string& logs) {
  // The system composes the path in a 512-byte buffer; a longer one fails instead of overflowing.
  constexpr size_t kBufferSize = 512;
  constexpr mode_t kUserFolderMode = 0700;
  if ((home + "/Library/Logs").size() >= kBufferSize) return false;
  // Walked from the home itself, no link followed below it; in the console user's home as that user.
  const UniqueFd folder(compat::nolinks::openFolderBelow(home, "Library/Logs", true, kUserFolderMode));
  if (!folder.valid()) return false;
  logs = home + "/Library/Logs";
  return true;
}

bool makeFoldersBelow(const std::string& base, const std::string& relative) {
  constexpr mode_t kFolderMode = 0777;  // less the process's mask
  return UniqueFd(compat::nolinks::openFolderBelow(base, relative, true, kFolderMode)).valid();
}

}  // namespace zuvu::files

#include "compat/platform/folder_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"

namespace compat {

std::optional<std::vector<std::string>> folderNames(const std::string& folder) {
  OwnedFd opened(nolinks::openFolder(folder, false, 0));
  if (!opened.valid()) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened.get()), &::closedir);
  if (!dir) return std::nullopt;
  opened.release();  // the listing owns the descriptor now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace compat

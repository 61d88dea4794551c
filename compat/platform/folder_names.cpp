/*
 * listFolder opens the folder through the no-links layer, hands its entries to a callback under a
 * cap and a termination check, and reports how it ended; folderNames collects the names through
 * it, turns a termination into EINTR and sorts them.
 */
#include "compat/platform/folder_names.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/termination.h"

namespace compat {

std::optional<ListingEnd> listFolder(const std::string& folder, const std::function<bool(const std::string& name)>& take,
                                     size_t cap, AtTermination atTermination) {
  OwnedFd opened(nolinks::openFolder(folder, false, 0));
  if (!opened.valid()) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(opened.get()), &::closedir);
  if (!dir) return std::nullopt;
  // Released only once fdopendir succeeded, so closedir alone closes it; on failure OwnedFd still
  // does.
  opened.release();  // the listing owns the descriptor now
  size_t read = 0;
  for (;;) {
    if (atTermination == AtTermination::kStop && termination::requested()) return ListingEnd::kTerminated;
    // Checked before each read: with a cap of 2 and a folder of exactly two names, the third pass
    // returns kCapped without reaching the end.
    if (read == cap) return ListingEnd::kCapped;
    // Reset so that a null entry with errno still zero means the end, not an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      return ListingEnd::kWhole;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++read;
    if (!take(name)) return ListingEnd::kWhole;
  }
}

std::optional<std::vector<std::string>> folderNames(const std::string& folder, size_t cap, bool* capped,
                                                    AtTermination atTermination) {
  std::vector<std::string> names;
  const auto end = listFolder(
      folder,
      [&](const std::string& name) {
        names.push_back(name);
        return true;
      },
      cap, atTermination);
  if (!end) return std::nullopt;
  if (*end == ListingEnd::kTerminated) {
    errno = EINTR;
    return std::nullopt;
  }
  if (capped != nullptr) *capped = *end == ListingEnd::kCapped;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace compat

// Helpers shared by the sources of FileUtils (folders and paths, file contents, bundles).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compat/platform/folder_names.h"
#include "compat/platform/no_links.h"

namespace zuvu::files::internal {

inline constexpr const char* kModule = "FileUtils";

inline std::string joinPath(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  if (base.back() == '/') return base + rel;
  return base + "/" + rel;
}

inline bool isDir(const std::string& path) {
  struct stat st{};
  return compat::nolinks::status(path, st) && S_ISDIR(st.st_mode);
}

// The platform's path standardising: "." and ".." resolved lexically, no trailing "/".
inline std::string standardizePath(const std::string& path) {
  if (path.empty()) return path;
  std::string s = std::filesystem::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

inline bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Sorted entry names of a folder, without "." and ".."; none when it cannot be listed. Read
// through the no-links layer: below a user's home a root process lists as that user and follows
// no link, so a link planted there (at ~/.Trash, say) shows root nothing of where it leads.
inline std::vector<std::string> folderEntries(const std::string& folder) {
  return compat::folderNames(folder, compat::kFolderEntryCap, nullptr, compat::AtTermination::kGoOn)
      .value_or(std::vector<std::string>{});
}

}  // namespace zuvu::files::internal

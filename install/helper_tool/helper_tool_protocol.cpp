#include "install/helper_tool/helper_tool_protocol.h"

#include <cerrno>
#include <cstdlib>

#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"

namespace install::helper_tool {

std::optional<uid_t> requesterUid() {
  const char* text = std::getenv(kRequesterUidEnv);
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(text, &end, 10);
  // (uid_t)-1 names nobody: the calls that take an id read it as "leave unchanged".
  if (errno != 0 || *end != '\0' || uid != static_cast<uid_t>(uid) || static_cast<uid_t>(uid) == static_cast<uid_t>(-1))
    return std::nullopt;
  return static_cast<uid_t>(uid);
}

std::string installedToolPath() { return compat::paths::machine(std::string("/Library/PrivilegedHelperTools/") + kLabel); }

std::string bundledToolPath() {
  std::string path;
  FileUtils::getFolderPath(folder_type::kRunningProgram, path);
  FileUtils::appendPathComponent(path, "Contents/Library/LaunchServices");
  FileUtils::appendPathComponent(path, kLabel);
  return path;
}

std::string familyInstallerPath() {
  std::string path;
  if (!FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, path)) return {};
  FileUtils::appendPathComponent(path, "Utils");
  FileUtils::appendPathComponent(path, "Zedezi Razivaziv.app");
  FileUtils::appendPathComponent(path, "/Contents/MacOS/Install");
  return path;
}

}  // namespace install::helper_tool

/*
 * Works out the paths the installer and its helper tool agree on: where the tool sits after
 * blessing, where it sits inside the installer's bundle, and where the family installer lives.
 */
#include "install/helper_tool/helper_tool_protocol.h"

#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"

namespace install::helper_tool {

std::optional<uid_t> requesterUid() { return compat::startedForUid(); }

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
  // An unknown folder returns an empty path, so callers can tell there is no family installer.
  if (!FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, path)) return {};
  FileUtils::appendPathComponent(path, "Utils");
  FileUtils::appendPathComponent(path, "Zedezi Razivaziv.app");
  FileUtils::appendPathComponent(path, "/Contents/MacOS/Install");
  return path;
}

}  // namespace install::helper_tool

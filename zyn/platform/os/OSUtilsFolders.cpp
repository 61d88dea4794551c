// Folders of the SDK, the console user's home and simple file checks. The process may run as root
// while folders are made in the console user's home, where that user can plant links; so folders
// are made level by level below the home without following any link, as that user, so they are
// the user's; no owner is ever changed, and a mode only through the folder's descriptor and with
// the identity the layer acts as there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/files/UniqueFd.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::OSUtils {
namespace {

constexpr char kModule[] = "OSUtils";
constexpr mode_t kUserFolderMode = 0700;
constexpr mode_t kSharedFolderMode = 0775;
constexpr mode_t kGroupFolderMode = 0777;  // less the process's mask, as the group container always was

constexpr auto kContainerMissing = HideString("Application group container folder is not available");
constexpr auto kFlagsContainerMissing = HideString("Group container for flags missing");
constexpr auto kFlagsFolderMissing = HideString("Group flags folder could not be made");

// Opens `base` (the home itself, reached as the layer reaches a home) and then each of
// `components` below it, making a missing one with `mode`; see compat::nolinks::openFolderBelow
// for links and as whom.
UniqueFd OpenFolderChain(const std::string& base, const std::vector<const char*>& components, mode_t mode) {
  std::string relative;
  for (const char* component : components) relative.append(relative.empty() ? "" : "/").append(component);
  return UniqueFd(compat::nolinks::openFolderBelow(base, relative, true, mode));
}

std::string AppGroupContainer() {
  return compat::paths::home(std::string("Library/Group Containers/") + kApplicationGroupId);
}

// Made level by level below the home, without following links (see OpenFolderChain).
bool MakeFolders(const std::string& path, int64_t& errorCode) {
  if (UniqueFd(compat::nolinks::openFolder(path, true, kGroupFolderMode)).IsValid()) return true;
  errorCode = errno;
  return false;
}

}  // namespace

bool GetConsoleUserHome(std::string& out) {
  const auto& user = compat::Settings::instance().consoleUser();
  out = user ? user->home : compat::paths::home();
  return true;
}

int GetHomeFolder(std::string& out) { return GetConsoleUserHome(out) ? 0 : 1; }

int GetUserLogsFolder(std::string& out) {
  std::string home;
  if (!GetConsoleUserHome(home)) return 1;
  if (!OpenFolderChain(home, {"Library", "Logs"}, kUserFolderMode).IsValid()) return 1;
  out = home + "/Library/Logs";
  return 0;
}

int GetSdkLogFolder(std::string& out) {
  std::string home;
  if (!GetConsoleUserHome(home)) return 1;
  UniqueFd folder = OpenFolderChain(home, {"Library", "Logs", kSdkFolderName}, kUserFolderMode);
  if (!folder.IsValid()) return 1;
  out = home + "/Library/Logs/" + kSdkFolderName;
  // Made in the console user's home as that user, it is the user's already; a folder that was
  // there keeps its owner. With nobody at the console the answer stays 1.
  return compat::Settings::instance().consoleUser() ? 0 : 1;
}

int GetUserSdkFolder(std::string& out) {
  std::string home;
  if (!GetConsoleUserHome(home)) return 1;
  if (!OpenFolderChain(home, {"Library", kSdkFolderName}, kUserFolderMode).IsValid()) return 1;
  out = home + "/Library/" + kSdkFolderName;
  return 0;
}

int GetUserAppSupportFolder(std::string& out) {
  std::string home;
  if (!GetConsoleUserHome(home) || home.empty()) return 1;
  out = home + "/Library/Application Support";
  return 0;
}

int GetMakerAppSupportFolder(std::string& out) {
  out = compat::paths::machine("/Library/Application Support") + "/" + kMakerFolderName + "/";
  return 0;
}

int GetTemporaryDirectory(std::string& out) {
  std::string folder;
  if (!GetEnv("TMPDIR", folder) || folder.empty()) folder = "/tmp/";
  if (folder.back() != '/') folder += '/';
  out = folder;
  return 0;
}

bool IsFileMissing(const std::string& path) {
  struct stat info {};
  return path.empty() || !compat::nolinks::status(path, info) || S_ISDIR(info.st_mode);
}

bool IsDirectoryMissing(const std::string& path) {
  struct stat info {};
  return path.empty() || !compat::nolinks::status(path, info) || !S_ISDIR(info.st_mode);
}

int CreateDirectoryPath(const std::string& path) {
  // The exact mode on every level made, whatever the process's mask; set through the descriptor
  // the walk made it by.
  bool moded = true;
  const auto exactMode = [&moded](int /*parent*/, int made) { moded = ::fchmod(made, kSharedFolderMode) == 0 && moded; };
  UniqueFd folder(compat::nolinks::openFolder(path, true, kSharedFolderMode, nullptr, exactMode));
  if (!folder.IsValid()) return 1;
  // As the walk acted: in the console user's home only the user's own folder changes.
  const compat::nolinks::ActAs as(compat::nolinks::identityAt(path));
  return moded && as.ok() && ::fchmod(folder.Get(), kSharedFolderMode) == 0 ? 0 : 1;
}

int GetAppGroupStorageFolder(std::string& path, int64_t& errorCode, std::string& errorText) {
  const std::string container = AppGroupContainer();
  if (!MakeFolders(container, errorCode)) {
    ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kContainerMissing).c_str());
    errorText = "Domain:POSIX";
    return 1;
  }
  path = container;
  return 0;
}

int GetAppGroupFlagsFolder(std::string& path) {
  const std::string container = AppGroupContainer();
  int64_t errorCode = 0;
  if (!MakeFolders(container, errorCode)) {
    ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kFlagsContainerMissing).c_str());
    return 1;
  }
  const std::string flags = container + "/" + kLicenseFlagsFolder;
  if (!MakeFolders(flags, errorCode)) {
    ZynLog(kModule, kLogError, nullptr, "%s", RevealHiddenString(kFlagsFolderMissing).c_str());
    return 1;
  }
  path = flags;
  return 0;
}

int GetAppGroupNotificationFilePath(std::string& path) {
  std::string folder;
  if (GetAppGroupFlagsFolder(folder) != 0 || folder.empty()) return 1;
  path = folder + "/" + kLicenseNotificationFileV2;
  return 0;
}

int IsAppSandboxed(bool& /*sandboxed*/) { return 1; }

int HasApplicationGroup(const std::string& /*caller*/, bool& /*hasGroup*/) { return 1; }

}  // namespace orvix::zyn::OSUtils

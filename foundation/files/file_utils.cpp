// The folders-and-paths side of FileUtils: standard folders, path text, queries, volumes and
// safety, folder creation and deletion, and listing.
#include "foundation/files/file_utils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/paths.h"
#include "compat/platform/root_state.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils_internal.h"
#include "foundation/files/private_copy.h"
#include "foundation/files/program_folder.h"
#include "foundation/files/switch_to_login_user.h"
#include "foundation/files/user_log_folder.h"
#include "foundation/log/log_sink.h"
#include "foundation/threads/sysv_semaphore.h"

namespace fs = std::filesystem;
using namespace zuvu::files::internal;

namespace {

// The texts logged here, each in one place.
constexpr const char* kMsgRenameFailed = "Failed to rename Error code (%d:%s) the directory from %s to %s.";
constexpr const char* kMsgParentFound = " shouldSetPermission is true, parent folder found  =  %s ";
constexpr const char* kMsgOwnerGroup = "shouldSetPermission is true,owner =%d,group =%d";
constexpr const char* kMsgCreateFailed = "Failed to create directory at path ex %s ";
constexpr const char* kMsgVolumeRoot = "Path %s is a special path: Volume Root";
constexpr const char* kMsgSystemPath = "Path %s is a special path: System path";
constexpr const char* kMsgSkipSpecial = "Directory to delete: %s is a special path, skipping.";
constexpr const char* kMsgRemoveFailed = "Failed to remove file. Error: %s";
constexpr const char* kMsgDeleted = "Successfully deleted directory from path: %s. Recursive: %d";

// The system path list of the special-path test, before the console user's home. The
// Mac-only folders live below the system root; the Unix ones are the machine's own.
struct SystemPathEntry {
  const char* path;
  bool macOnly;
};
constexpr SystemPathEntry kSystemPaths[] = {
    {"/Applications", true}, {"/Library", true}, {"/Library/Application Support", true},
    {"/Library/Preferences", true}, {"/System", true}, {"/Users", true}, {"/usr", false}, {"/var", false},
    {"/bin", false}, {"/sbin", false}, {"/etc", false}, {"/private", true}, {"/usr/local", false},
};

// ---- Folder table ----

enum class Base { LocalApps, LocalAppSupport, LocalLibrary, LocalUsers, UserDocs, UserAppSupport, UserLibrary,
                  UserDesktop, UserDownloads };

struct FolderRule {
  FolderType type;
  Base base;
  const char* suffix;
  bool failWhenLookupFails;  // types 0, 2, 3, 39, 42; the others return true regardless
};

constexpr FolderRule kFolderRules[] = {
    {0, Base::LocalApps, "", true},
    {2, Base::LocalAppSupport, "", true},
    {3, Base::LocalAppSupport, "", true},
    {11, Base::UserDocs, "", false},
    {13, Base::UserAppSupport, "", false},
    {14, Base::LocalUsers, "/Shared", false},
    {16, Base::LocalApps, "/Utilities", false},
    {17, Base::LocalAppSupport, "/../LaunchAgents/", false},
    {21, Base::LocalAppSupport, "/Orvix", false},
    {22, Base::LocalAppSupport, "/Orvix", false},
    {23, Base::LocalAppSupport, "/Orvix", false},
    {24, Base::UserAppSupport, "/Orvix", false},
    {25, Base::LocalUsers, "/Shared/Orvix", false},
    {26, Base::LocalAppSupport, "/Orvix/ZUVU", false},
    {27, Base::UserAppSupport, "/Orvix/ZUVU", false},
    {28, Base::LocalUsers, "/Shared/Orvix/ZUVU", false},
    {29, Base::LocalApps, "/Utilities/Orvix Vesk Manager/", false},
    {30, Base::LocalAppSupport, "/Orvix/ZUVU/Nexlo", false},
    {31, Base::UserAppSupport, "/Orvix/ZUVU/Nexlo", false},
    {32, Base::LocalAppSupport, "/Orvix/VeskManager/VeskRefs", false},
    {33, Base::LocalAppSupport, "/Orvix/ODCRefs", false},
    {34, Base::LocalAppSupport, "/Orvix/ODCRefs", false},
    {35, Base::LocalAppSupport, "/Orvix/Didiz Ivoredi Redira", false},
    {36, Base::LocalAppSupport, "/Orvix/Didiz Ivoredi Redira", false},
    {37, Base::LocalApps, "/Utilities/Dazuz Udurod/", false},
    {38, Base::LocalApps, "/Utilities/Dazuz Udurod/", false},
    {39, Base::LocalLibrary, "/Preferences", true},
    {40, Base::UserLibrary, "/Preferences", false},
    {42, Base::LocalLibrary, "", true},
    {43, Base::UserLibrary, "", false},
    {44, Base::UserDesktop, "", false},
    {45, Base::UserDownloads, "", false},
    {46, Base::LocalAppSupport, "/Orvix/Xelt", false},
    {47, Base::LocalAppSupport, "/Orvix/Xelt", false},
};

bool systemDirectory(unsigned domainMask, SystemDirectory directory, std::string& path, bool make);

bool lookupBase(Base base, std::string& out, bool make) {
  switch (base) {
    case Base::LocalApps: return systemDirectory(kLocalDomainMask, SystemDirectory::Applications, out, make);
    case Base::LocalAppSupport:
      return systemDirectory(kLocalDomainMask, SystemDirectory::ApplicationSupport, out, make);
    case Base::LocalLibrary: return systemDirectory(kLocalDomainMask, SystemDirectory::Library, out, make);
    case Base::LocalUsers: return systemDirectory(kLocalDomainMask, SystemDirectory::Users, out, make);
    case Base::UserDocs: return systemDirectory(kUserDomainMask, SystemDirectory::Documents, out, make);
    case Base::UserAppSupport:
      return systemDirectory(kUserDomainMask, SystemDirectory::ApplicationSupport, out, make);
    case Base::UserLibrary: return systemDirectory(kUserDomainMask, SystemDirectory::Library, out, make);
    case Base::UserDesktop: return systemDirectory(kUserDomainMask, SystemDirectory::Desktop, out, make);
    case Base::UserDownloads: return systemDirectory(kUserDomainMask, SystemDirectory::Downloads, out, make);
  }
  return false;
}

// ---- Small helpers ----

// mkdir -p with the system defaults (0777 less the mask); true when a folder is there
// afterwards. Below a user's home no link on the way is followed and what root makes there
// goes to that user.
bool makeFolders(const std::string& path) {
  constexpr mode_t kDefaultFolderMode = 0777;
  return !path.empty() && compat::OwnedFd(compat::nolinks::openFolder(path, true, kDefaultFolderMode)).get() != -1;
}

// The home folder of the effective user: the home root for the process's own user, the
// console user's home while a SwitchToLoginUser scope of this thread acts as that user.
std::string effectiveHome() {
  if (SwitchToLoginUser::isSwitched()) {
    const auto& console = compat::Settings::instance().consoleUser();
    if (console && !console->home.empty()) return console->home;
  }
  return compat::paths::home();
}

const char* userRelative(SystemDirectory d) {
  switch (d) {
    case SystemDirectory::Applications: return "Applications";
    case SystemDirectory::ApplicationSupport: return "Library/Application Support";
    case SystemDirectory::Library: return "Library";
    case SystemDirectory::Documents: return "Documents";
    case SystemDirectory::Desktop: return "Desktop";
    case SystemDirectory::Downloads: return "Downloads";
    case SystemDirectory::Users: return nullptr;
  }
  return nullptr;
}

const char* localMacPath(SystemDirectory d) {
  switch (d) {
    case SystemDirectory::Applications: return "/Applications";
    case SystemDirectory::ApplicationSupport: return "/Library/Application Support";
    case SystemDirectory::Library: return "/Library";
    case SystemDirectory::Users: return "/Users";
    default: return nullptr;
  }
}

// The path of the running program (/proc/self/exe); empty when unknown. A program that root
// started from a checked private copy (gone once started) is the one named by its first
// argument, where it was asked for and where its bundle lies: the requester's (`requesters`).
std::string executablePath(bool* requesters = nullptr) {
  if (requesters) *requesters = false;
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string exe(buf.data(), static_cast<size_t>(n));
  const std::string gone = " (deleted)";
  if (exe.size() > gone.size() && exe.compare(exe.size() - gone.size(), gone.size(), gone) == 0)
    exe.resize(exe.size() - gone.size());
  const std::string folder = exe.substr(0, exe.find_last_of('/'));
  const std::string prefix = zuvu::files::kPrivateCopyFolderPrefix;
  if (folder.compare(folder.find_last_of('/') + 1, prefix.size(), prefix) != 0) return exe;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmdline, first, '\0');
  const std::string name = exe.substr(exe.find_last_of('/'));
  const bool sameName = first.size() > name.size() && first.front() == '/' &&
                        first.compare(first.size() - name.size(), name.size(), name) == 0;
  if (requesters) *requesters = sameName;
  return sameName ? first : exe;
}

// The main bundle: the enclosing "X.app" of an executable in "X.app/Contents/MacOS/",
// otherwise the executable's folder (as for a program that is not in a bundle).
std::string mainBundlePath(const std::string& exeDir) {
  static const std::string kMacOS = ".app/Contents/MacOS";
  std::string dir = standardizePath(exeDir);
  if (dir.size() > kMacOS.size() && dir.compare(dir.size() - kMacOS.size(), kMacOS.size(), kMacOS) == 0)
    return dir.substr(0, dir.size() - std::strlen("/Contents/MacOS"));
  return dir;
}

// The main bundle of the program at exe, or exe itself when it is not in a bundle.
std::string runningProgram(const std::string& exe) {
  std::string exeDir = exe;
  FileUtils::stripLastPathComponent(exeDir);
  const std::string bundle = standardizePath(mainBundlePath(exeDir));
  return standardizePath(exeDir) == bundle ? exe : bundle;
}

// Whether every folder was listed whole: one that could not be listed, or only up to the
// listing's cap, makes it false.
template <typename Keep>
bool enumerate(const std::string& folder, const std::string& rel, std::vector<std::string>& list, bool recursive,
               const Keep& keep) {
  const std::string dir = rel.empty() ? folder : joinPath(folder, rel);
  bool capped = false;
  // The run's own checks list through here: capped, but read whole however the run is ending.
  const auto names = compat::folderNames(dir, compat::kFolderEntryCap, &capped, compat::AtTermination::kGoOn);
  // A folder that is not there has no entry to miss.
  bool whole = names ? !capped : errno == ENOENT;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    const bool childIsDir = compat::nolinks::status(joinPath(dir, name), st, false) && S_ISDIR(st.st_mode);
    if (!recursive && childIsDir) continue;
    if (keep(childRel)) {
      std::string full = folder;
      FileUtils::appendPathComponent(full, childRel);
      list.push_back(full);
    }
    if (recursive && childIsDir) whole = enumerate(folder, childRel, list, recursive, keep) && whole;
  }
  return whole;
}

}  // namespace

bool FileUtils::bundleIsRequesters() {
  bool requesters = false;
  executablePath(&requesters);
  return requesters;
}

// ---- Standard folders ----

namespace {

// One lookup of a system folder, made when missing only when `make` is set.
bool systemDirectory(unsigned domainMask, SystemDirectory directory, std::string& path, bool make) {
  if (domainMask & kUserDomainMask) {
    const char* rel = userRelative(directory);
    if (!rel) return false;
    SwitchToLoginUser asConsoleUser;
    std::string folder = joinPath(effectiveHome(), rel);
    if (make && !makeFolders(folder)) return false;
    path = folder;
    return true;
  }
  if (domainMask & kLocalDomainMask) {
    const char* mac = localMacPath(directory);
    if (!mac) return false;
    std::string folder = compat::paths::machine(mac);
    if (make && !makeFolders(folder)) return false;
    path = folder;
    return true;
  }
  return false;
}

}  // namespace

bool FileUtils::getSystemDirectory(unsigned domainMask, SystemDirectory directory, std::string& path) {
  return systemDirectory(domainMask, directory, path, true);
}

bool FileUtils::findTableFolderPath(FolderType type, std::string& path) {
  for (const FolderRule& rule : kFolderRules) {
    if (rule.type != type) continue;
    std::string base;
    if (!lookupBase(rule.base, base, false)) return false;
    path = base + rule.suffix;
    return true;
  }
  return false;
}

bool FileUtils::getHomeDirectory(std::string& path) {
  SwitchToLoginUser asConsoleUser;
  path = effectiveHome();
  return true;
}

bool FileUtils::getFolderPath(FolderType type, std::string& path) {
  for (const FolderRule& rule : kFolderRules) {
    if (rule.type != type) continue;
    std::string base;
    if (lookupBase(rule.base, base, true)) {
      path = base + rule.suffix;
      return true;
    }
    // A root process never goes on with the bare suffix: made from "/" it would land at the
    // machine's real root, outside every configured root. The kernel's answer counts first, so a
    // seam that plays an ordinary user in a root process cannot take this road either.
    if (rule.failWhenLookupFails || compat::actsAsRoot()) return false;
    // A failed lookup leaves the output as it was; the suffix is still appended.
    path += rule.suffix;
    return true;
  }

  switch (type) {
    case folder_type::kHome:
      return getHomeDirectory(path);
    case folder_type::kConsoleUserHome: {
      const auto& console = compat::Settings::instance().consoleUser();
      if (console && !console->name.empty()) {
        std::string home = console->home;
        if (home.empty()) {
          if (auto record = compat::lookupUser(console->name)) home = record->home;
        }
        if (!home.empty()) {
          path = home;
          return true;
        }
      }
      return getHomeDirectory(path);
    }
    case folder_type::kTmp:
      // The machine's: "/tmp", or the system root's own when one is set, so what a run leaves
      // there goes with its root.
      path = ZUVUUtils::sysv::machineKeyFolder();
      return true;
    case folder_type::kRunningProgram:
    case folder_type::kRunningProgramParent: {
      const std::string exe = executablePath();
      if (exe.empty()) return true;
      path = type == folder_type::kRunningProgramParent ? zuvu::files::programParentFolder(exe) : runningProgram(exe);
      return true;
    }
    case folder_type::kUserLogs: {
      std::string home;
      getHomeDirectory(home);
      return zuvu::files::makeUserLogFolder(home, path);
    }
    default:
      return false;
  }
}

bool FileUtils::createStandardFolder(FolderType type, std::string& path, bool setOwnership) {
  constexpr mode_t kPerUserOrvixMode = 0755;
  std::string folder;
  if (!getFolderPath(type, folder)) return false;
  const bool perUserOrvix = type == folder_type::kOrvixUser || type == folder_type::kZuvuUser;
  if (!perUserOrvix || !setOwnership) {
    const bool there = compat::OwnedFd(compat::nolinks::openFolder(folder, false, 0)).get() != -1;
    if (!there && !createDirectoryRecursive(folder, nullptr, setOwnership)) return false;
    path = folder;
    return true;
  }
  // Opened or made through the walker, so a link in the user's home fails the folder instead of
  // leading root elsewhere; what root makes in the console user's home it makes as that user,
  // and what it makes in its own home stays its own.
  bool created = false;
  const compat::OwnedFd made(compat::nolinks::openFolder(folder, true, kPerUserOrvixMode, &created));
  if (made.get() == -1) return false;
  if (created) {
    // The walk's mode went through the mask; the last folder gets exactly its mode, set as the
    // one the folder was made as, so root changes nothing of a user's as root.
    const compat::nolinks::ActAs as(compat::nolinks::identityIn(made.get()));
    if (as.ok()) (void)!::fchmod(made.get(), kPerUserOrvixMode);
  }
  path = folder;
  return true;
}

// ---- Path text ----

bool FileUtils::appendPathComponent(std::string& path, const std::string& component) {
  if (path.empty() || component.empty()) return false;
  const size_t start = component.find_first_not_of('/');
  if (path.back() != '/') path += '/';
  if (start != std::string::npos) path.append(component, start, std::string::npos);
  return true;
}

bool FileUtils::stripLastPathComponent(std::string& path) {
  if (path.empty()) return false;
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back('\0');
  path = ::dirname(buf.data());
  return true;
}

bool FileUtils::getLastPathComponent(const std::string& path, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) name = path.substr(slash + 1);
  return true;
}

std::string FileUtils::replaceExtension(const std::string& path, const std::string& extension) {
  const size_t dot = path.rfind('.');
  return (dot == std::string::npos ? path : path.substr(0, dot)) + extension;
}

// ---- Queries ----

bool FileUtils::fileExists(const std::string& path) {
  struct stat st{};
  return !path.empty() && compat::nolinks::status(path, st);
}

bool FileUtils::fileExistsAtPath(const std::string& path, bool& isDirectory) {
  struct stat st{};
  const bool exists = !path.empty() && compat::nolinks::status(path, st);
  isDirectory = exists && S_ISDIR(st.st_mode);
  return exists;
}

bool FileUtils::isVolumeCaseSensitive(const std::string& path, bool& caseSensitive) {
  // The volume's answer is a platform fact: a default Mac volume is case-insensitive.
  if (!fileExists(path)) return false;
  caseSensitive = compat::Settings::instance().facts().caseSensitiveVolume;
  return true;
}

bool FileUtils::getPosixPermissions(const std::string& path, std::string& text) {
  struct stat st{};
  if (path.empty() || !compat::nolinks::status(path, st, false)) return false;
  text = std::to_string(st.st_mode & 07777);
  return true;
}

bool FileUtils::getFileSize(const std::string& path, int64_t& size) {
  size = 0;
  struct stat st{};
  if (path.empty() || !compat::nolinks::status(path, st, false)) return false;
  size = static_cast<int64_t>(st.st_size);
  return true;
}

// ---- Volumes and safety ----

bool FileUtils::getMountPoint(const std::string& path, std::string& mountPoint) {
  if (path.empty() || path.front() != '/') return false;
  std::string current = path;
  for (;;) {
    struct stat st{};
    if (compat::nolinks::status(current, st)) break;
    if (errno != ENOENT && errno != ENAMETOOLONG) return false;
    std::string parent = current;
    stripLastPathComponent(parent);
    if (parent == current) return false;
    current = parent;
  }
  char resolved[PATH_MAX];
  if (!::realpath(current.c_str(), resolved)) return false;
  const std::string real = resolved;

  // The mounted-on folder is the longest mount point that holds the resolved path.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line, best;
  while (std::getline(mountinfo, line)) {
    // Fields: id parent major:minor root mount-point ...; spaces in paths are "\040".
    size_t pos = 0;
    for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
      pos = line.find(' ', pos);
      if (pos != std::string::npos) ++pos;
    }
    if (pos == std::string::npos) continue;
    const size_t end = line.find(' ', pos);
    const std::string raw = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string mp;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size()) {
        const std::string oct = raw.substr(i + 1, 3);
        if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
          mp += static_cast<char>(std::stoi(oct, nullptr, 8));
          i += 3;
          continue;
        }
      }
      mp += raw[i];
    }
    const bool holds = mp == "/" || real == mp || (real.size() > mp.size() && real.compare(0, mp.size(), mp) == 0 &&
                                                   real[mp.size()] == '/');
    if (holds && mp.size() >= best.size()) best = mp;
  }
  mountPoint = best.empty() ? std::string(1, '/') : best;
  return true;
}

bool FileUtils::isVolumeRoot(const std::string& path) {
  std::string mountPoint;
  return getMountPoint(path, mountPoint) && mountPoint == path;
}

bool FileUtils::isSpecialPath(const std::string& path, zuvu::Logger* logger) {
  if (isVolumeRoot(path)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, kMsgVolumeRoot, path.c_str());
    return true;
  }
  // Built afresh for each test: the roots and the console user may have changed.
  std::vector<std::string> systemPaths;
  for (const SystemPathEntry& e : kSystemPaths) systemPaths.push_back(e.macOnly ? compat::paths::machine(e.path) : e.path);
  std::string home;
  getFolderPath(folder_type::kHome, home);
  systemPaths.push_back(home);
  for (const std::string& p : systemPaths) {
    if (p == path) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, kMsgSystemPath, path.c_str());
      return true;
    }
  }
  return false;
}

bool FileUtils::isSymlink(const std::string& path) {
  struct stat st{};
  return !path.empty() && compat::nolinks::status(path, st, false) && S_ISLNK(st.st_mode);
}

int FileUtils::checkPathLinks(const std::string& path, bool checkParents, bool checkHardLinks) {
  struct stat st{};
  const bool exists = !path.empty() && compat::nolinks::status(path, st, false);
  if (exists && S_ISLNK(st.st_mode)) return kPathIsSymlink;
  if (checkHardLinks && exists && st.st_nlink > 1) return kPathHasHardLinks;
  if (!checkParents) return kPathNoLink;

  std::string current = path;
  for (;;) {
    std::string parent = current;
    if (!stripLastPathComponent(parent) || parent.empty()) return kPathNoLink;
    // "/var" and what lies above it are never tested.
    if (parent == current || parent == "/var") return kPathNoLink;
    if (isSymlink(parent)) return kParentIsSymlink;
    current = parent;
  }
}

// ---- Folders ----

bool FileUtils::createDirectory(const std::string& path, bool setPermissions, zuvu::Logger* logger) {
  return createDirectoryRecursive(path, logger, setPermissions);
}

bool FileUtils::createDirectoryRecursive(const std::string& path, zuvu::Logger* logger, bool setPermissions) {
  bool ok = false;
  if (!path.empty() && !setPermissions) {
    ok = makeFolders(path);
  } else if (!path.empty()) {
    constexpr mode_t kInheritedMode = 0775;
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgParentFound, findExistingParentDirectory(path).c_str());
    // The nearest existing ancestor is the folder the first one was made in, as the walk found it.
    std::optional<struct stat> ancestor;
    const auto inherit = [&](int parent, int made) {
      if (!ancestor) {
        struct stat st{};
        if (::fstat(parent, &st) != 0) return;
        ancestor = st;
        zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgOwnerGroup, static_cast<int>(st.st_uid),
                      static_cast<int>(st.st_gid));
      }
      (void)!::fchmod(made, kInheritedMode);  // mkdir's mode went through the umask
      // Giving a folder away needs root; a process that is not root keeps its own ids.
      (void)!::fchown(made, ancestor->st_uid, ancestor->st_gid);
    };
    ok = compat::OwnedFd(compat::nolinks::openFolder(path, true, kInheritedMode, nullptr, inherit)).get() != -1;
  }
  if (!ok) zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgCreateFailed, path.c_str());
  return ok;
}

std::string FileUtils::findExistingParentDirectory(const std::string& path) {
  std::string current = path;
  while (!current.empty()) {
    if (fileExists(current)) return current;
    std::string parent = current;
    stripLastPathComponent(parent);
    if (parent == current) break;
    current = parent;
  }
  return {};
}

bool FileUtils::renameDirectory(const std::string& from, const std::string& to, zuvu::Logger* logger) {
  if (compat::nolinks::rename(from, to)) return true;
  const int err = errno;
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgRenameFailed, err, std::strerror(err), from.c_str(),
                to.c_str());
  return false;
}

bool FileUtils::deleteDirectory(const std::string& path, bool recursive, zuvu::Logger* logger, bool logSuccess,
                                bool skipSpecialPaths) {
  return removePath(path, recursive, logger, logSuccess, skipSpecialPaths);
}

bool FileUtils::removePath(const std::string& path, bool recursive, zuvu::Logger* logger, bool logSuccess,
                           bool skipSpecialPaths) {
  if (path.empty()) return false;
  // isSpecialPath writes its own line to the installer log, not to the caller's logger.
  if (skipSpecialPaths && isSpecialPath(path)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, kMsgSkipSpecial, path.c_str());
    return false;
  }
  struct stat st{};
  const bool exists = compat::nolinks::status(path, st, false);
  if (!recursive && exists && S_ISDIR(st.st_mode)) {
    // A folder that cannot be listed to its first entry is not known to be empty.
    const auto names = compat::folderNames(path, 1);
    if (!names || !names->empty()) return false;
  }

  std::error_code ec;
  if (!exists) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else if (!compat::nolinks::removeAll(path)) {
    // Entry by entry through each folder's descriptor: a link is removed, never followed.
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, kMsgRemoveFailed, ec.message().c_str());
    return false;
  }
  if (logSuccess)
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgDeleted, path.c_str(), recursive ? 1 : 0);
  return true;
}

// ---- Listing ----

bool FileUtils::listDirectory(const std::string& folder, std::vector<std::string>& list, bool recursive) {
  return enumerate(folder, "", list, recursive, [](const std::string&) { return true; });
}

bool FileUtils::listFilesWithExtension(const std::string& folder, const std::string& extension,
                                       std::vector<std::string>& list, bool recursive) {
  const std::string ext = (!extension.empty() && extension.front() == '.') ? extension : "." + extension;
  return enumerate(folder, "", list, recursive,
                   [&ext](const std::string& rel) { return rel != ext && endsWith(rel, ext); });
}

std::string zuvu::files::programParentFolder(const std::string& exe) {
  std::string folder = runningProgram(exe);
  FileUtils::stripLastPathComponent(folder);
  return folder;
}

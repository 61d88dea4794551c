#include "foundation/process/process_utils.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compat/platform/clock.h"
#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "foundation/files/info_plist.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"

namespace {

constexpr const char* kModule = "ProcessUtils";
constexpr const char* kOpenTool = "open";
constexpr const char* kNobodyAtConsole = "loginwindow";
constexpr const char* kBundleExecutableFolder = "/Contents/MacOS/";
constexpr const char* kBundleExtension = ".app";
constexpr const char* kDeletedSuffix = " (deleted)";
// Linux keeps 15 bytes of a command name; a name that long may have been cut.
constexpr size_t kCommandNameLimit = 15;
constexpr int64_t kBringToFrontWaitMs = 5000;
constexpr int64_t kBringToFrontPollMs = 10;
// How long root's own program waited for (an installation) has to finish once the run is asked to end.
constexpr int64_t kRootProgramEndingMs = 5000;

constexpr const char* kMsgEmptyPath = "Inside LaunchProcess. Empty process path";
constexpr const char* kMsgNoSuchPath = "Inside LaunchProcess. Process does not exists at: %s";
constexpr const char* kMsgLaunchAt = "Launch Process at path %s";
constexpr const char* kMsgLaunchArg = "Launch Process With Arg %d : %s";
constexpr const char* kMsgLaunchTask = "Launch Process With Task ";
constexpr const char* kMsgSearching = "Searching for application with PID %d";
constexpr const char* kMsgBringing = "Bring application with PID %d to front";
constexpr const char* kMsgBringFailed = "Bring to front failed";
constexpr const char* kMsgNotFound = "Could not find any application running with PID %d. Cannot do bringToFront";
constexpr const char* kMsgDeElevated = "Launching process in de elevated mode %s";
constexpr const char* kMsgCannotChangeUser = "Can not change the effective user ID of process.";
constexpr const char* kMsgNotEnded = "%s still runs; not waiting for it %s";
constexpr const char* kMsgLaunchFailed = "Launching the Process failed.";
constexpr const char* kMsgOpenCommand = "Launching App using command -  /usr/bin/open ";
constexpr const char* kMsgOpenArg = " %s";

std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bundle folder of an application executable ("<bundle>.app/Contents/MacOS/<file>").
bool bundleOfExecutable(const std::string& exePath, std::string& bundle) {
  const auto pos = exePath.rfind(kBundleExecutableFolder);
  if (pos == std::string::npos || pos == 0) return false;
  const std::string rest = exePath.substr(pos + std::char_traits<char>::length(kBundleExecutableFolder));
  if (rest.empty() || rest.find('/') != std::string::npos) return false;
  const std::string candidate = exePath.substr(0, pos);
  const std::string ext = kBundleExtension;
  if (candidate.size() <= ext.size() || candidate.compare(candidate.size() - ext.size(), ext.size(), ext) != 0)
    return false;
  bundle = candidate;
  return true;
}

std::vector<pid_t> processTable() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), &closedir);
  if (!dir) return pids;
  while (dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  return pids;
}

std::string commandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool effectiveUid(pid_t pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned long realId = 0, effId = 0;
      if (std::sscanf(line.c_str() + 4, "%lu %lu", &realId, &effId) != 2) return false;
      uid = static_cast<uid_t>(effId);
      return true;
    }
  }
  return false;
}

// Whom a running program's own files are read as: the user who started it (its real ids, or the
// effective ones where the real ones are root's) with its groups, so root reads nothing there that
// user could not read. Empty when the kernel's entry cannot be read.
std::optional<compat::nolinks::Identity> ownerOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  compat::nolinks::Identity who;
  bool haveUid = false, haveGid = false;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long realId = 0, effId = 0;
    if (line.rfind("Uid:", 0) == 0 && std::sscanf(line.c_str() + 4, "%lu %lu", &realId, &effId) == 2) {
      who.uid = static_cast<uid_t>(realId != 0 ? realId : effId);
      haveUid = true;
    } else if (line.rfind("Gid:", 0) == 0 && std::sscanf(line.c_str() + 4, "%lu %lu", &realId, &effId) == 2) {
      who.gid = static_cast<gid_t>(realId != 0 ? realId : effId);
      haveGid = true;
    } else if (line.rfind("Groups:", 0) == 0) {
      std::istringstream groups(line.substr(7));
      unsigned long group = 0;
      while (groups >> group) who.groups.push_back(static_cast<gid_t>(group));
    }
  }
  if (!haveUid || !haveGid) return std::nullopt;
  if (who.groups.empty()) who.groups.push_back(who.gid);
  return who;
}

bool isApplication(pid_t pid) {
  std::string exe;
  return ProcessUtils::getBundleExecutableForPID(pid, exe);
}

void bringToFrontOf(pid_t pid, zuvu::Logger* logger) {
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgSearching, static_cast<int>(pid));
  const int64_t start = compat::steadyMs();
  for (;;) {
    if (isApplication(pid)) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgBringing, static_cast<int>(pid));
      // No window server is reachable from here to activate the application's windows.
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, "%s", kMsgBringFailed);
      return;
    }
    // Once a termination signal asked the process to end, nobody is left to see a window.
    if (compat::steadyMs() - start >= kBringToFrontWaitMs || compat::termination::requested()) break;
    compat::sleepMs(kBringToFrontPollMs);
  }
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgNotFound, static_cast<int>(pid));
}

// The launch behind LaunchProcess (root's own program) and launchProcessDeElevated (the
// console user's).
// The user's program (kConsoleUser) is waited for as userWait says; root's own to its end.
bool launch(const std::string& path, const std::vector<std::string>& arguments, int64_t& errorCode, bool wait,
            int64_t& exitStatus, bool bringToFront, zuvu::Logger* logger, zuvu::proc::RunAs who,
            const UserProgramWait& userWait = {}) {
  if (path.empty()) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "%s", kMsgEmptyPath);
    errorCode = kLaunchEmptyPath;
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, kMsgNoSuchPath, path.c_str());
    errorCode = kLaunchNoSuchPath;
    return false;
  }
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, kMsgLaunchAt, path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i)
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, kMsgLaunchArg, static_cast<int>(i), arguments[i].c_str());
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, "%s", kMsgLaunchTask);

  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    errorCode = kLaunchNotStarted;
    exitStatus = 0;
    return false;
  }
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  // A relative path is made absolute so that it is never looked up in PATH.
  argv.push_back(path.find('/') == std::string::npos ? "./" + path : path);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  zuvu::proc::SpawnOptions options(who);
  // A root program waited for never outlives this run, even a run ended at once by a second
  // signal: it is killed with the thread that waits for it.
  options.endWithStarter = wait && who == zuvu::proc::RunAs::kRoot;
  // A program of ours started as we are (a relaunched copy) follows our folders and tools; the
  // console user's gets them with the environment built for that user.
  if (who == zuvu::proc::RunAs::kRoot) options.extraEnv = zuvu::proc::platformEnvironment();
  zuvu::proc::SpawnFailure failure;
  const pid_t pid = zuvu::proc::spawnWith(argv, options, &failure);
  if (pid < 0) {
    if (failure.stage == zuvu::proc::SpawnStage::kIdentity)
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, "%s", kMsgCannotChangeUser);
    errorCode = kLaunchNotStarted;
    exitStatus = 0;
    return false;
  }
  if (bringToFront) bringToFrontOf(pid, logger);
  exitStatus = 0;
  if (wait) {
    int status = 0;
    bool signaled = false;
    if (who == zuvu::proc::RunAs::kRoot) {
      // Root's own program may run long (an installation), but it ends with the run.
      if (zuvu::proc::waitEndingWithRun(pid, kRootProgramEndingMs, status, signaled)) exitStatus = status;
      return true;
    }
    const auto end = zuvu::proc::waitWithin(pid, userWait.boundMs, userWait.giveWay, status, signaled);
    if (end != zuvu::proc::WaitEnd::kEnded) {
      zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, kMsgNotEnded, path.c_str(),
                    end == zuvu::proc::WaitEnd::kGaveWay ? "as the run ends" : "any longer");
      errorCode = kLaunchNotEnded;
      return false;
    }
    if (status >= 0) exitStatus = status;
  } else {
    zuvu::proc::reapInBackground(pid);
  }
  return true;
}

}  // namespace

bool ProcessUtils::LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                                 int64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront,
                                 zuvu::Logger* logger) {
  return launch(path, arguments, errorCode, wait, exitStatus, bringToFront, logger, zuvu::proc::RunAs::kRoot);
}

bool ProcessUtils::launchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                                           int64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront,
                                           zuvu::Logger* logger, const UserProgramWait& userWait) {
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_INFO, kMsgDeElevated, path.c_str());
  // Only a root process needs somebody at the console: one that is not root is the user.
  const auto& console = compat::Settings::instance().consoleUser();
  if (compat::Settings::instance().isRoot() && (!console || console->name.empty() || console->name == kNobodyAtConsole))
    return false;

  // The starter takes the user's identity (uid, gid and groups) in the child only, so this
  // process keeps its own; a process that is not root starts it as itself, detached alike.
  const bool ok =
      launch(path, arguments, errorCode, wait, exitStatus, bringToFront, logger, zuvu::proc::RunAs::kConsoleUser, userWait);
  if (!ok) zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_ERROR, "%s", kMsgLaunchFailed);
  return ok;
}

bool ProcessUtils::openApplication(const std::string& appPath, const std::vector<std::string>& arguments,
                                   zuvu::Logger* logger, bool passArguments) {
  std::vector<std::string> argv{compat::paths::tool(kOpenTool), "-a", appPath};
  if (passArguments) argv.push_back("--args");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, "%s", kMsgOpenCommand);
  for (size_t i = 1; i < argv.size(); ++i)
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_DEBUG, kMsgOpenArg, argv[i].c_str());
  // An opener shows the application to the person at the console: it runs as that user (its
  // output goes nowhere rather than into a pipe that could fill up).
  zuvu::proc::startUnwaited(zuvu::proc::RunAs::kConsoleUser, argv);
  return true;
}

int ProcessUtils::killProcessesByName(const std::string& name, std::string& failedName, const std::string& pathPrefix,
                                      bool anyName, const uid_t* uid) {
  if (anyName && pathPrefix.empty()) return 0;
  const std::vector<pid_t> table = processTable();
  if (table.empty()) return -1;
  int count = 0;
  bool anyFailed = false;
  for (pid_t pid : table) {
    std::string path;
    if (!getProcessExecutablePath(pid, path)) continue;
    std::string fileName = lastComponent(path);
    if (!anyName && fileName != name) {
      std::string bundleExe;
      if (!getBundleExecutableForPID(pid, bundleExe)) continue;
      path = bundleExe;
      fileName = lastComponent(path);
      if (fileName != name) continue;
    }
    // Both the owner and the place must match, so a same-named program of another user or
    // from another folder is never hit.
    if (!pathPrefix.empty() && path.compare(0, pathPrefix.size(), pathPrefix) != 0) continue;
    if (uid) {
      uid_t owner = 0;
      if (!effectiveUid(pid, owner) || owner != *uid) continue;
    }
    ++count;
    if (::kill(pid, SIGKILL) != 0) {
      anyFailed = true;
      failedName = fileName;
    }
  }
  return anyFailed ? -1 : count;
}

int ProcessUtils::killProcessesByName(const std::string& name, const std::string& pathPrefix, bool anyName,
                                      const uid_t* uid) {
  std::string failedName;
  return killProcessesByName(name, failedName, pathPrefix, anyName, uid);
}

bool ProcessUtils::getProcessExecutablePath(pid_t pid, std::string& path) {
  path.clear();
  if (pid <= 0) return false;
  std::vector<char> buf(4096);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  path.assign(buf.data(), static_cast<size_t>(n));
  // A program replaced on disk while it runs keeps its old path with this mark.
  const std::string deleted = kDeletedSuffix;
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return true;
}

bool ProcessUtils::getBundleExecutableForPID(pid_t pid, std::string& name) {
  std::string path;
  std::string bundle;
  if (!getProcessExecutablePath(pid, path) || !bundleOfExecutable(path, bundle)) return false;
  name = path;
  return true;
}

bool ProcessUtils::listRunningApplications(std::vector<RunningApplicationInfo>& list) {
  list.clear();
  for (pid_t pid : processTable()) {
    RunningApplicationInfo info;
    info.pid = static_cast<int32_t>(pid);
    std::string bundleExe;
    if (getBundleExecutableForPID(pid, bundleExe)) {
      info.executablePath = bundleExe;
      info.executableName = lastComponent(bundleExe);
      std::string bundle;
      bundleOfExecutable(bundleExe, bundle);
      std::map<std::string, std::string> plist;
      // The bundle is the program's owner's: read as that user, never as root.
      const auto owner = ownerOf(pid);
      if (owner && zuvu::files::readPlistDictionary(bundle + "/Contents/Info.plist", plist, owner)) {
        auto it = plist.find("CFBundleName");
        if (it != plist.end()) info.bundleName = it->second;
      }
      if (info.bundleName.empty()) info.bundleName = info.executableName;
      if (!info.executableName.empty()) list.push_back(std::move(info));
      continue;
    }
    const std::string command = commandName(pid);
    if (command.empty() && !getProcessExecutablePath(pid, info.executablePath)) continue;  // gone meanwhile
    getProcessExecutablePath(pid, info.executablePath);
    info.executableName = command;
    if (command.size() >= kCommandNameLimit && !info.executablePath.empty())
      info.executableName = lastComponent(info.executablePath);
    info.bundleName = info.executableName;
    list.push_back(std::move(info));
  }
  return true;
}

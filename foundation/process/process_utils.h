// The installer's process operations: launch a program (optionally as the console user),
// open an application through the open tool, find and kill processes by executable name,
// and list the running processes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zuvu {
class Logger;
}

// One entry of ProcessUtils::listRunningApplications.
struct RunningApplicationInfo {
  int32_t pid = 0;
  std::string executableName;  // last component of the executable path (see listRunningApplications)
  std::string bundleName;      // the bundle's CFBundleName for an application, else executableName
  std::string executablePath;  // full path of the executable; empty when it cannot be read
};

// errorCode values of LaunchProcess.
enum LaunchProcessError : int64_t {
  kLaunchEmptyPath = 1,   // path was empty
  kLaunchNoSuchPath = 2,  // nothing exists at path
  kLaunchNotStarted = 3,  // the program could not be started (or, de-elevated, the identity not taken)
  kLaunchNotEnded = 4,    // de-elevated: it started, and the wait for its end stopped first (it is reaped later)
};

// How long launchProcessDeElevated waits for the user's program, who may keep it running or
// stop it, and what ends the wait sooner (the run ending: a Cancel, a Quit, a termination
// signal); empty giveWay: only the bound.
struct UserProgramWait {
  int64_t boundMs = 60000;
  std::function<bool()> giveWay;
};

class ProcessUtils {
 public:
  ProcessUtils() = delete;

  // Starts the program at path with arguments as this process (zuvu::proc::RunAs::kRoot: in a
  // root process only a program only root can change); with wait blocks until it ends and sets
  // exitStatus to its exit code (the signal number when a signal ended it), else exitStatus
  // is 0. True when started; errorCode (a LaunchProcessError) is written only on failure.
  static bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments, int64_t& errorCode,
                            bool wait, int64_t& exitStatus, bool bringToFront = false,
                            zuvu::Logger* logger = nullptr);

  // As LaunchProcess, with the child started as the console user (zuvu::proc::RunAs::
  // kConsoleUser: that user's uid, gid and groups, its own session, no descriptor of ours,
  // its home and an environment built for it). False and nothing launched when a root process
  // finds nobody at the console or the identity cannot be taken. A process that is not root
  // launches as itself, detached from its session alike. With wait it waits as userWait says; when
  // that wait stops before the program ends, false with errorCode kLaunchNotEnded.
  static bool launchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                                      int64_t& errorCode, bool wait, int64_t& exitStatus, bool bringToFront = false,
                                      zuvu::Logger* logger = nullptr, const UserProgramWait& userWait = {});

  // Runs the open tool as the console user with "-a", appPath, then "--args" when
  // passArguments, then arguments; does not wait. Always true.
  static bool openApplication(const std::string& appPath, const std::vector<std::string>& arguments,
                              zuvu::Logger* logger = nullptr, bool passArguments = false);

  // Sends SIGKILL to every process whose executable file name is name (any name with
  // anyName), whose executable path begins with pathPrefix (when not empty) and, when uid is
  // given, whose effective user is *uid. The number of processes signalled, or -1 when the
  // table cannot be read or a kill failed (failedName then names the process). 0 when
  // anyName is set with an empty pathPrefix.
  static int killProcessesByName(const std::string& name, std::string& failedName, const std::string& pathPrefix = "",
                                 bool anyName = false, const uid_t* uid = nullptr);
  // The same without failedName (no defaults, so calls never mix the two up).
  static int killProcessesByName(const std::string& name, const std::string& pathPrefix, bool anyName,
                                 const uid_t* uid);

  // The executable path of a process; false (path empty) when it cannot be read.
  static bool getProcessExecutablePath(pid_t pid, std::string& path);

  // For a process that runs an application bundle's executable
  // ("<bundle>.app/Contents/MacOS/<file>"): that executable's path. False for other processes.
  static bool getBundleExecutableForPID(pid_t pid, std::string& name);

  // Replaces list with the running processes. Always true.
  static bool listRunningApplications(std::vector<RunningApplicationInfo>& list);
};

// Relaunch from a temporary copy: the installer's disk image cannot be detached while a
// program on it runs, so at the end of a hand-over the installer copies its bundle into a new
// folder under /tmp and starts the copy in clean-up mode; the copy waits for this process to
// end, detaches the volume and deletes the disk-image file when asked. A copy that fails, or
// does not start, is removed again: nothing of the run stays under /tmp.

#include <unistd.h>

#include <string>
#include <vector>

#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/preinit/main_bundle.h"
#include "app/workflow/relaunch_options.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/process_utils.h"
#include "foundation/process/held_for_start.h"
#include "foundation/strings/string_utils.h"

namespace {

// The installer's executable inside its bundle.
constexpr const char* kBundleExecutable = "/Contents/MacOS/Install";

}  // namespace

bool WorkflowManager::buildTempRelaunchArguments(std::vector<std::string>& arguments) {
  ApplicationContext* ctx = context();
  const std::string mountPath = ctx ? ctx->mountedVolumePath : std::string();
  if (mountPath.empty()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Could not get mount path for unmounting\n");
    return false;
  }
  const std::string volumeOption = std::string("--") + relaunch_option::kVolumeName + "=" + mountPath;
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "mounted path %s\n", mountPath.c_str());
  const pid_t pid = ::getpid();
  const std::string pidText = std::to_string(pid);
  if (pid == -1) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Could not get self PID for unmounting\n");
    return false;
  }
  arguments.push_back(volumeOption);
  arguments.push_back(std::string("--") + relaunch_option::kParentPid + "=" + pidText);
  // An ESD run keeps its disk-image file.
  if (!ctx->installerDmgPath.empty() && ctx->installerMode == kInstallerModeNormal)
    arguments.push_back(std::string("--") + relaunch_option::kDeleteDmgPath + "=" + ctx->installerDmgPath);
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "self pid %s", pidText.c_str());
  return true;
}

std::string WorkflowManager::copyAppToTempLocation() {
  std::string folder;
  FileUtils::getFolderPath(folder_type::kTmp, folder);
  std::string guid;
  StringUtils::createGUID(guid);
  FileUtils::appendPathComponent(folder, guid);
  if (!FileUtils::createDirectory(folder, false)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "failed to crate Temp Location for copying app");
    return {};
  }
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Temp Location for copying app is %s", folder.c_str());

  // The running bundle, as the rest of the installer sees it.
  const std::string bundlePath = app::mainBundlePath();
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "app self path %s", bundlePath.c_str());
  std::vector<std::string> pieces;
  StringUtils::split(pieces, bundlePath, "/");
  const std::string bundleName = pieces.empty() ? std::string() : pieces.back();
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "app name %s", bundleName.c_str());

  std::string destination = folder;
  FileUtils::appendPathComponent(destination, bundleName);
  const bool copied = FileUtils::dittoCopy(bundlePath, destination);
  const std::string executable = destination + kBundleExecutable;
  if (!copied) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Error while copying app at temp location %s \n",
           executable.c_str());
    FileUtils::deleteDirectory(folder, true);
    return {};
  }
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Copying App Successful at temp location %s \n ",
         executable.c_str());
  return executable;
}

void WorkflowManager::relaunchFromTempLocation() {
  std::vector<std::string> arguments;
  if (!buildTempRelaunchArguments(arguments)) return;
  const std::string executable = copyAppToTempLocation();
  if (executable.empty()) return;
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Launching the app at temp location %s",
         executable.c_str());
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  bool launched = false;
  {
    // The copy's clean-up has something to undo from its first instant (its own folder): it
    // starts with the termination signals held, and takes one that comes before its handlers
    // are in place as the quit it is, not as the end of the process.
    zuvu::proc::StartsWithTerminationSignalsHeld held;
    launched = ProcessUtils::LaunchProcess(executable, arguments, errorCode, false, exitStatus);
  }
  if (!launched) {
    // Nobody else would remove the copy: the GUID folder it was made in goes.
    std::string folder = executable.substr(0, executable.size() - std::string(kBundleExecutable).size());
    FileUtils::stripLastPathComponent(folder);
    FileUtils::deleteDirectory(folder, true);
  }
}

#include "app/main/installer_main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/collaborators/ingest.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/main/termination_signals.h"
#include "app/preinit/main_bundle.h"
#include "app/workflow/relaunch_options.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "compat/platform/paths.h"
#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr const char* kModule = "Main";
constexpr const char* kBootStrap = "Boot Strap";

namespace option {
constexpr const char* kExtractEmbeddedData = "extractEmbeddedData";
constexpr const char* kOutputPath = "outputPath";
}  // namespace option

void sendServiceEvent(const char* event) {
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEvent(std::string(), event);
}

void sendBootStrapEvent(const std::string& context, const std::string& type, const std::string& subtype,
                        const std::string& value) {
  if (Ingest* ingest = Ingest::getInstance()) ingest->sendAnalyticsEvent(context, kBootStrap, type, subtype, value, {});
}

bool endsWithNoCase(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  return StringUtils::toLower(text.substr(text.size() - suffix.size())) == suffix;
}

int extractEmbeddedData(ApplicationContext& context) {
  std::string outputPath;
  context.commandLine.getArgumentValue(option::kOutputPath, outputPath);
  std::string text;
  if (context.readEmbeddedData(text)) {
    CreateFileWithContentAtPath(outputPath, text);
  } else {
    std::fputs("Embedded data not found.", stdout);
    std::fflush(stdout);
  }
  return kExitOk;
}

int cleanUp(ApplicationContext& context) {
  std::string parent, volume;
  context.commandLine.getArgumentValue(relaunch_option::kParentPid, parent);
  context.commandLine.getArgumentValue(relaunch_option::kVolumeName, volume);
  const int pid = StringUtils::parseInt(parent);
  if (pid != -1 && !volume.empty()) {
    // The process that relaunched this copy is its parent until it ends, so that very process is
    // waited for, never its number: once it has ended the number may be another process's (another
    // user's, which root cannot even signal), and a copy it no longer parents waits for nothing.
    while (::getppid() == pid && !context.shuttingDown && !app::TerminationRequest::signal()) compat::sleepMs(1000);
    if (volume.back() != '/') volume += "/";
    // Root's own disk tool (a root-only one, when root).
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
    options.extraEnv = zuvu::proc::platformEnvironment();
    const pid_t detach =
        zuvu::proc::spawnWith({compat::paths::tool("hdiutil"), "detach", volume, "-quiet"}, options);
    if (detach < 0)
      std::fprintf(stderr, "Got exception %s while  unmounting.Reason is %s\n", "spawn", std::strerror(errno));
    else
      zuvu::proc::reapInBackground(detach);
  }
  std::string dmgPath;
  if (context.commandLine.getArgumentValue(relaunch_option::kDeleteDmgPath, dmgPath)) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Invoking auto delete of installer dmg file");
    deleteInstallerDmg(dmgPath);
  }
  deleteTempAppFolder();
  return kExitOk;
}

int launchOrRun(ApplicationContext& context, int argc, char** argv) {
  if (context.childProcess) {
    sendBootStrapEvent("bosk-launch", "click", "binary", "child");
  } else {
    sendServiceEvent("bosk-launch");
    sendBootStrapEvent("bosk-launch", "click", "binary", "parent");
  }

  const bool installed = FileUtils::fileExists(LUDManager::applicationExecutable());
  // The hand-over to an installed application is the parent's: the elevated child, root for
  // whoever drives its parent, goes on to its workflow instead.
  if (installed && !context.childProcess && !context.testWorkflow && !context.configXml.isUpdateLUD()) {
    sendServiceEvent("bosk-bexil-launch");
    sendBootStrapEvent("bosk-bexil-launch", "check", "bexil-installed", "yes");
    context.ludManager->launchOLU(false, false, false, true);
    sendBootStrapEvent("bosk-bexil-launch", "launch", "bexil", "");
    return kExitOk;
  }

  if (!context.childProcess) {
    sendServiceEvent("bosk-workflow-start");
    sendBootStrapEvent("bosk-workflow-start", "check", "bexil-installed", installed ? "yes" : "no");
  }
  if (!context.initialize(argc, argv)) return kExitInitializeFailed;
  // A termination signal, whenever it came, is the workflow's to quit (its thread sees it at its
  // next step) or the window's to hand to the workflow.
  if (context.childProcess) {
    context.startWorkflow();
    context.messageGateway->waitForIpcChannelToTerminate();
    return kExitOk;
  }
  if (context.silentMode) {
    context.startWorkflow();
    return context.workflowManager->waitForWorkflowThread();
  }
  // The windowed mediator starts the workflow once the page reports that it is ready.
  return context.viewMediator ? context.viewMediator->runUI() : kExitOk;
}

// A termination signal ends the installer the way a confirmed quit does: the workflow runs its
// quit (telemetry, locks, the terminate state) and the entry writes its end lines. The watcher
// only records it; the workflow's thread and the window's act on it.
// A signal that came before the application context was published, so not logged yet.
std::atomic<bool> gSignalledBeforeContext{false};

void quitOnSignal(int signal) {
  if (!ApplicationContext::peekInstance()) gSignalledBeforeContext = true;
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Received signal %d (%s). Quitting.", signal, strsignal(signal));
  app::TerminationRequest::record(signal);
}

// Once the installer is ending, a signal asks for what the exit does anyway, only sooner: the
// telemetry stops waiting for its service (what it has not sent stays stored for the next run).
void hastenExitOnSignal(int signal) {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr,
         "Received signal %d (%s) while ending. Unsent events stay stored for the next run.", signal,
         strsignal(signal));
  app::TerminationRequest::record(signal);
}

}  // namespace

int installerMain(int argc, char** argv) {
  // Run as root (the administrator's, pkexec's, the elevated child), root's own state first,
  // not the one of the user who started us; the termination signals stay held until the
  // handlers below let them in.
  compat::root_session::leaveRequesterSession(compat::root_session::Start::kForAnotherUser, argv);
  if (!compat::root_state::settle(compat::root_state::terminationSignals())) return kExitInitializeFailed;
  app::TerminationSignals signals(&quitOnSignal, &hastenExitOnSignal);
  // The window system's application object is made by the windowed mediator when it runs.
  ApplicationContext* context = ApplicationContext::getInstance();
  if (!context->preInitialize(argc, argv)) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside main. Pre-Initialize failed. Exiting application.");
    sendServiceEvent("bosk-init-failure");
    if (Ingest* ingest = Ingest::getInstance())
      ingest->sendErrorEvent("bosk-init-failure", kBootStrap, "binary", kExitPreInitializeFailed, "qev",
                             "preinitialize-failed", 0, {});
    signals.detach();
    ApplicationContext::destroyInstance();
    return kExitPreInitializeFailed;
  }

  if (gSignalledBeforeContext)
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Quitting: a termination signal came while starting.");
  int exitCode = kExitOk;
  if (context->commandLine.hasArgument(option::kExtractEmbeddedData) &&
      context->commandLine.hasArgument(option::kOutputPath)) {
    exitCode = extractEmbeddedData(*context);
  } else if (context->cleanupMode) {
    exitCode = cleanUp(*context);
  } else {
    exitCode = launchOrRun(*context, argc, argv);
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside main. Application ended with %d", exitCode);
  signals.detach();
  ApplicationContext::destroyInstance();
  return exitCode;
}

void deleteInstallerDmg(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Invalid installer dmg location : %s", path.c_str());
    return;
  }
  // The path comes from the command line: only a disk-image file itself is deleted, never a
  // link or a folder.
  if (!S_ISREG(st.st_mode) || !endsWithNoCase(path, ".dmg")) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Invalid installer dmg location : %s", path.c_str());
    return;
  }
  if (FileUtils::deleteFile(path))
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Successfully deleted installer dmg file");
  else
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Unable to delete installer dmg at location : %s", path.c_str());
}

void deleteTempAppFolder() {
  std::string folder = app::mainBundlePath();
  if (folder.empty()) return;
  FileUtils::stripLastPathComponent(folder);
  // Only the folder a relaunch made: a GUID-named folder directly inside the temporary folder.
  std::string tmp;
  FileUtils::getFolderPath(folder_type::kTmp, tmp);
  std::string parent = folder, name;
  FileUtils::stripLastPathComponent(parent);
  FileUtils::getLastPathComponent(folder, name);
  struct stat st {};
  if (parent != tmp || !StringUtils::isGUID(name) || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return;
  FileUtils::deleteDirectory(folder, true);
}

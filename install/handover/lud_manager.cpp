/*
 * Launches the ODS program and the OLU application for the console user, building their command
 * lines from the application context, a product-info XML file and filtered deep-link parameters.
 * launchODS gives the install helper a new bridge name, starts ODS and a wait thread that moves
 * the workflow from INSTALLING_ASYNC_PRODUCT to INSTALL_PRODUCT when no event resets its
 * 120-second timer. launchOLU may start the application hidden, wait up to 20 seconds for the
 * apps-loaded message, then start it again visibly. eventMutex guards the two wait events, the
 * wait counters and helperBridgeName and orders stopping with the wake-up; productInfoMutex guards
 * productInfoPath.
 */
#include "install/handover/lud_manager.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include <array>

#include "app/collaborators/analytics_framework.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/config/config_guid_handler.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/preinit/main_bundle.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/owned_fd.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/process_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threads/events.h"
#include "install/handover/timed_wait.h"
#include "install/handover/vivuzo_ziduzez_helper.h"
#include "install/install_helper/install_helper_interface.h"

namespace install {
namespace {

constexpr const char* kModule = "LUDManager";
// One ODS wait round; each reset starts a new round with a fresh deadline.
constexpr int kOdsWaitMs = 120000;
// Upper bound on the hidden OLU launch's wait for the apps-loaded message before the visible
// start.
constexpr int kAppsLoadedWaitMs = 20000;
constexpr const char* kProductInfoName = "productInfo.xml";

#define LUD_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// The options this launcher sets itself; a deep-link parameter may not name one of them.
constexpr std::array<const char*, 13> kOwnOptions = {
    "mode",        "subMode",        "boskWorkflowID", "boskInstallerWorkflowID", "skipLUDUpdate",
    "helperBridgeName", "appletID",  "appletVersion",  "inputXmlPath",            "showwindow",
    "dims",        "odsPrelaunched", "pipename"};

bool isOwnOption(const std::string& key) {
  for (const char* option : kOwnOptions)
    if (::strcasecmp(key.c_str(), option) == 0) return true;
  return false;
}

WorkflowManager* workflow() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->workflowManager.get() : nullptr;
}

int32_t currentState() {
  WorkflowManager* wm = workflow();
  return wm ? wm->getCurrentState() : STATE_NONE;
}

bool isInAppInstaller() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx && ctx->configXml.isInAppInstaller();
}

// The command-line value when one was given, else the stored workflow id of the kind.
std::string workflowIdOr(const std::string& given, int kind) {
  return given.empty() ? AnalyticsFramework::getBoskWorkflowId(kind, false) : given;
}

int flag(bool value) { return value ? 1 : 0; }

// The hand-over to the desktop service and application is the parent's road: the elevated
// child (root, started for whoever drives its parent) never takes it, and a root process
// starts only a program that root alone can change.
bool mayHandOverTo(const std::string& path) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (ctx && ctx->childProcess) {
    LUD_LOG(zuvu::LOG_LEVEL_WARN, "The elevated process does not hand over; not starting %s", path.c_str());
    return false;
  }
  // A missing program is said as such: the root-only check below fails on it too, for another
  // reason.
  if (!FileUtils::fileExists(path) && !FileUtils::isSymlink(path)) {
    LUD_LOG(zuvu::LOG_LEVEL_ERROR, "%s does not exist; not starting it", path.c_str());
    return false;
  }
  if (!app::usableAsRoot(path)) {
    LUD_LOG(zuvu::LOG_LEVEL_WARN, "%s can be changed by another user; not starting it as root", path.c_str());
    return false;
  }
  return true;
}

// Starts a program of the console user's session as that user, in a session of its own. A
// root process (the silent job, a root parent) never starts it as root, and leaves it to the
// user when nobody is at the console; a process that is not root starts it as itself.
bool startInUsersSession(const std::string& path, const std::vector<std::string>& arguments, int64_t& errorCode,
                         bool wait, int64_t& returnCode, bool bringToFront) {
  if (compat::Settings::instance().isRoot() && !compat::Settings::instance().consoleUser()) {
    LUD_LOG(zuvu::LOG_LEVEL_INFO, "Nobody is at the console; not starting %s as root", path.c_str());
    return false;
  }
  return ProcessUtils::launchProcessDeElevated(path, arguments, errorCode, wait, returnCode, bringToFront);
}

}  // namespace

// Starts at the shared folder's fixed name; productInfoPathToWrite may move it into a private
// folder for root.
LUDManager::LUDManager() { productInfoPath = sharedProductInfoPath(); }

std::string LUDManager::sharedProductInfoPath() {
  std::string path;
  FileUtils::getFolderPath(folder_type::kTmp, path);
  FileUtils::appendPathComponent(path, kProductInfoName);
  return path;
}

bool LUDManager::productInfoPathToWrite(std::string& path) {
  // The workflow's launches and the page's may come from two threads: the move is made once.
  std::lock_guard<std::mutex> lock(productInfoMutex);
  // Root writes no fixed name in the shared folder: its file goes into a new folder of its own
  // (by mkdtemp), root's, which only the console user's group may also read: the programs it
  // starts run as that user.
  path = productInfoPath;
  // A process that is not root keeps the shared name; a root manager whose path was already moved
  // reuses its folder, so the folder is made at most once per manager.
  if (!compat::Settings::instance().isRoot() || path != sharedProductInfoPath()) return true;
  std::string folder;
  FileUtils::getFolderPath(folder_type::kTmp, folder);
  FileUtils::appendPathComponent(folder, "productInfo.XXXXXX");
  // mkdtemp replaces the XXXXXX in the string in place and creates the folder with mode 0700; on
  // failure the path is left unmoved and the caller gives up.
  if (!::mkdtemp(folder.data())) return false;
  const auto& console = compat::Settings::instance().consoleUser();
  // With no console user, or root at the console, the folder stays 0700 and root's alone.
  if (console && console->uid != 0) {
    // The folder is opened with O_NOFOLLOW and O_DIRECTORY so the owner and mode are set on the
    // folder just made, not on whatever the path might later name.
    const compat::OwnedFd made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // 0750 with the console user's group: root may write, that group may read and enter; any
    // failure removes the folder and returns false.
    if (!made.valid() || ::fchown(made.get(), 0, console->gid) != 0 || ::fchmod(made.get(), 0750) != 0) {
      ::rmdir(folder.c_str());
      return false;
    }
  }
  FileUtils::appendPathComponent(folder, kProductInfoName);
  // Member and out-parameter are updated together so later calls and this caller agree on the
  // file.
  productInfoPath = path = folder;
  return true;
}

LUDManager::~LUDManager() {
  // The dispatch is closed before the wait thread is stopped.
  VivuzoZiduzezHelper::closeDispatch();
  {
    // Set under the lock the wait thread checks before each wait, so the wake-up below cannot
    // fall between its check and its wait.
    std::lock_guard<std::mutex> lock(eventMutex);
    stopping = true;
    if (odsWaitEvent) SetEvnt(odsWaitEvent);
  }
  // Joined only when launchODS created the thread.
  if (odsWaitThread.hasHandle()) odsWaitThread.join();
}

std::string LUDManager::odsPath() {
  std::string path;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, path);
  FileUtils::appendPathComponent(path, "ODS");
  FileUtils::appendPathComponent(path, "Doroz Edavovo Zadozaz.app/Contents/MacOS/Doroz Edavovo Zadozaz");
  return path;
}

std::string LUDManager::oluPath() { return applicationExecutable(); }

void LUDManager::getLudArguments(std::vector<std::string>& arguments) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  arguments.push_back("--mode=LUDI");
  if (isInAppInstaller()) arguments.push_back("--subMode=singleApp");
  arguments.push_back("--boskWorkflowID=" + workflowIdOr(ctx ? ctx->workflowId : std::string(), 0));
  arguments.push_back("--boskInstallerWorkflowID=" + workflowIdOr(ctx ? ctx->boskInstallerWorkflowId : std::string(), 1));
  // Update is skipped with no context, no update workflow or a LUD-only config.
  const bool skipUpdate = !(ctx && ctx->updateWorkflow) || ctx->configXml.isLUDOnly();
  arguments.push_back(std::string("--skipLUDUpdate=") + (skipUpdate ? "true" : "false"));
}

void LUDManager::addDeepLinkParams(std::vector<std::string>& arguments) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (!ctx) return;
  // Each key is checked against the allowed form and the options set here before it is added.
  const ConfigMap params = ctx->configXml.getDeepLinkParams();
  if (!params.empty())
    LUD_LOG(zuvu::LOG_LEVEL_INFO, "Inside launchODS. Adding %d deepLink params", static_cast<int>(params.size()));
  for (const auto& [key, value] : params) {
    // The parameters come from a web service: one that could replace an option set here, or
    // that is no plain name, never reaches the command line.
    if (!ConfigGuidHandler::isAllowedDeepLinkKey(key) || isOwnOption(key)) {
      LUD_LOG(zuvu::LOG_LEVEL_WARN, "Ignoring deeplink param with key: %s", key.c_str());
      continue;
    }
    std::string decoded;
    // A value that does not decode is passed as it came, e.g. "a%20b" becomes "a b" but an
    // undecodable value stays unchanged.
    if (!StringUtils::urlDecode(value.c_str(), decoded)) decoded = value;
    arguments.push_back("--" + key + "=" + decoded);
  }
}

// Writes the product XML to the path chosen for this process and, on success, adds the three
// applet arguments and sets odsLaunchFlag.
bool LUDManager::getProductXMLArguments(std::vector<std::string>& arguments, bool inAppInstaller) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  std::string path;
  if (!productInfoPathToWrite(path)) {
    LUD_LOG(zuvu::LOG_LEVEL_ERROR, "Inside getProductXMLArguments, no private folder for the product file.");
    return false;
  }
  if (!ctx || !ctx->configXml.createProductXml(path, true, inAppInstaller)) {
    LUD_LOG(zuvu::LOG_LEVEL_ERROR, "Inside getProductXMLArguments, arguments not added into ProductXML .");
    return false;
  }
  arguments.push_back("--appletID=AppsPanel_BL");
  arguments.push_back("--appletVersion=1.0");
  arguments.push_back("--inputXmlPath=" + path);
  LUD_LOG(zuvu::LOG_LEVEL_INFO, "Inside getProductXMLArguments, arguments added successfully.");
  odsLaunchFlag = true;
  return true;
}

bool LUDManager::reinitInstallHelper(std::string& guid) {
  StringUtils::createGUID(guid);
  WorkflowManager* wm = workflow();
  // The GUID is filled even when this returns false, that is with no workflow manager or a failed
  // reinit.
  return wm && InstallHelperInterface::sendReinit(wm->getInstallHelperChannel(), guid);
}

bool LUDManager::launchODS() {
  LUD_LOG(zuvu::LOG_LEVEL_INFO, "Inside launchODS. Launching Doroz Edavovo Zadozaz");
  // A second call returns true without starting ODS again.
  if (odsLaunched) {
    LUD_LOG(zuvu::LOG_LEVEL_INFO, "Doroz Edavovo Zadozaz is already launched");
    return true;
  }
  const std::string path = odsPath();
  if (!mayHandOverTo(path)) return false;
  std::vector<std::string> arguments;
  getLudArguments(arguments);
  std::string bridge;
  if (!reinitInstallHelper(bridge)) {
    LUD_LOG(zuvu::LOG_LEVEL_ERROR, "launchODS: Failed to reinit second Install Helper");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    // Stored under eventMutex because launchOLU reads it through getHelperBridgeName.
    helperBridgeName = bridge;
  }
  arguments.push_back("--helperBridgeName=" + bridge);
  // ODS still starts when this returns false, just without "--inputXmlPath=".
  getProductXMLArguments(arguments, isInAppInstaller());
  addDeepLinkParams(arguments);

  int64_t errorCode = 0, returnCode = 0;
  // Not waited on and brought to the front; a failure clears odsLaunchFlag set by the product XML
  // step.
  if (!startInUsersSession(path, arguments, errorCode, false, returnCode, true)) {
    LUD_LOG(zuvu::LOG_LEVEL_ERROR, "Launched Doroz Edavovo Zadozaz from path %s with errorcode %d and returncode %d",
            path.c_str(), static_cast<int>(errorCode), static_cast<int>(returnCode));
    odsLaunchFlag = false;
    return false;
  }
  // Set before the thread is made, so a later launchODS returns true at once even if the thread
  // could not be created.
  odsLaunched = true;
  if (!odsWaitThread.create(&LUDManager::odsWaitingThreadProc, this)) {
    LUD_LOG(zuvu::LOG_LEVEL_WARN, "failed to create a new thread.");
    return false;
  }
  return true;
}

void* LUDManager::odsWaitingThreadProc(void* self) {
  ZUVUUtils::setCurrentThreadName("OdsWait");
  static_cast<LUDManager*>(self)->runOdsWait();
  return nullptr;
}

void LUDManager::runOdsWait() {
  // Each round makes a fresh event; a reset wakes it before the deadline and the loop begins
  // another round, until the workflow leaves the three async states or the manager stops.
  while (!stopping && isAsyncInstallState()) {
    ZUVU_Event_t* event = CreateEvnt();
    if (!event) return;
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(eventMutex);
      // Checked under the lock the destructor uses, so either this sees stopping or the event is
      // published before the destructor signals it.
      if (stopping) {
        DestroyEvent(event);
        return;
      }
      odsWaitEvent = event;
      deadline = deadlineAfterMs(kOdsWaitMs);
      ++odsWaits;
    }
    const int result = waitForEventUntil(event, deadline);
    // A timeout acts only in INSTALLING_ASYNC_PRODUCT; in LAUNCH_ODS or INSTALL_ASYNC_PRODUCT it
    // just leads to another round.
    if (result == ZUVU_EVENT_TIMED_OUT && !stopping && currentState() == INSTALLING_ASYNC_PRODUCT) {
      LUD_LOG(zuvu::LOG_LEVEL_ERROR, "inside odsWaitingThreadProc, Async Progress waiting timeout.");
      if (WorkflowManager* wm = workflow()) wm->setCurrentState(INSTALL_PRODUCT);
    }
    std::lock_guard<std::mutex> lock(eventMutex);
    // Destroyed and cleared under the lock so resetODSTimer never signals a freed event.
    DestroyEvent(event);
    odsWaitEvent = nullptr;
  }
}

void LUDManager::resetODSTimer() {
  LUD_LOG(zuvu::LOG_LEVEL_INFO, "inside resetODSTimer.");
  std::lock_guard<std::mutex> lock(eventMutex);
  // With no round in progress the reset does nothing.
  if (!odsWaitEvent) return;
  SetEvnt(odsWaitEvent);
  LUD_LOG(zuvu::LOG_LEVEL_INFO, "inside resetODSTimer, Timer Reset.");
}

bool LUDManager::isAsyncInstallState() {
  const int32_t state = currentState();
  return state == LAUNCH_ODS || state == INSTALL_ASYNC_PRODUCT || state == INSTALLING_ASYNC_PRODUCT;
}

bool LUDManager::launchOLU(bool waitForUILoadComplete, bool reinitHelper, bool launchInSilentMode,
                           bool isNeedToSendProductInfoXMLPath) {
  LUD_LOG(zuvu::LOG_LEVEL_INFO,
          "Inside launchOLU. Launching Dazuz Udurod. waitForUILoadComplete(%d) reinitInstallHelper(%d) "
          "launchInSilentMode(%d) isNeedToSendProductInfoXMLPath(%d)",
          flag(waitForUILoadComplete), flag(reinitHelper), flag(launchInSilentMode),
          flag(isNeedToSendProductInfoXMLPath));
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  const std::string path = oluPath();
  if (!mayHandOverTo(path)) return false;
  std::vector<std::string> arguments;
  getLudArguments(arguments);
  // Hidden while waiting for the UI or in silent mode; otherwise the view mediator's window
  // dimensions, when it has any, are passed on.
  if (waitForUILoadComplete || launchInSilentMode) {
    arguments.push_back("--showwindow=false");
  } else if (ctx && ctx->viewMediator) {
    const std::string dims = ctx->viewMediator->getWindowDimsArgument();
    if (!dims.empty()) arguments.push_back(dims);
  }
  if (isNeedToSendProductInfoXMLPath) getProductXMLArguments(arguments, true);
  // When ODS was started, the deep-link parameters and bridge name went to it, so OLU only learns
  // that ODS runs.
  if (odsLaunched) {
    arguments.push_back("--odsPrelaunched=true");
  } else {
    arguments.push_back("--odsPrelaunched=false");
    addDeepLinkParams(arguments);
    if (reinitHelper) {
      std::string bridge = getHelperBridgeName();
      // Reuses the bridge name launchODS stored, else makes a new one; the name is passed even
      // when the reinit failed.
      if (bridge.empty() && !reinitInstallHelper(bridge))
        LUD_LOG(zuvu::LOG_LEVEL_ERROR, "Failed to reinit second Install Helper");
      arguments.push_back("--helperBridgeName=" + bridge);
    }
  }

  int64_t errorCode = 0, returnCode = 0;
  startInUsersSession(path, arguments, errorCode, false, returnCode, !waitForUILoadComplete);

  // The hidden start is followed by a visible one: the recursive call has every flag false, so it
  // neither waits nor sends product info nor reinits.
  if (waitForUILoadComplete) {
    ZUVU_Event_t* event = CreateEvnt();
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(eventMutex);
      // Published under the lock so handleAppsLoadedMessage can signal it.
      appsLoadedEvent = event;
      deadline = deadlineAfterMs(kAppsLoadedWaitMs);
      ++appsLoadedWaits;
    }
    // A timeout is only logged; the visible start below happens either way.
    if (waitForEventUntil(event, deadline) == ZUVU_EVENT_TIMED_OUT)
      LUD_LOG(zuvu::LOG_LEVEL_INFO, "Timeout while waiting for Apps loaded message.");
    {
      std::lock_guard<std::mutex> lock(eventMutex);
      appsLoadedEvent = nullptr;
      if (event) DestroyEvent(event);
    }
    launchOLU(false, false, false, false);
  }
  return true;
}

bool LUDManager::launchOLUForWorkflow() {
  // In LAUNCH_LUD an in-app installer starts OLU silently; otherwise it waits for the UI only when
  // ODS was launched. Every other state starts it visibly; all three send the product info and
  // reinit the helper.
  if (currentState() == LAUNCH_LUD) {
    if (isInAppInstaller()) return launchOLU(false, true, true, true);
    return launchOLU(odsLaunched, true, false, true);
  }
  return launchOLU(false, true, false, true);
}

void LUDManager::handleAppsLoadedMessage() {
  LUD_LOG(zuvu::LOG_LEVEL_INFO, "Apps loaded message recieved.");
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    // While launchOLU waits, the message only ends that wait and goes no further.
    if (appsLoadedEvent) {
      LUD_LOG(zuvu::LOG_LEVEL_INFO, "Launching Dazuz Udurod in visible mode now.");
      SetEvnt(appsLoadedEvent);
      return;
    }
  }
  WorkflowManager* wm = workflow();
  // Otherwise the application has taken over: unless the product install failed, the workflow
  // moves to TERMINATE_BOSK with relaunch set and its data synced.
  if (!wm || wm->getCurrentState() == PRODUCT_INSTALL_ERROR) return;
  LUD_LOG(zuvu::LOG_LEVEL_ERROR, "Apps laoded msg received, Terminating LUD Installer");
  wm->relaunchOnTerminate = true;
  wm->setCurrentState(TERMINATE_BOSK);
  wm->syncWorkflowData();
}

// The number of ODS wait rounds begun so far, read under eventMutex.
int LUDManager::odsWaitsBegun() const {
  std::lock_guard<std::mutex> lock(eventMutex);
  return odsWaits;
}

// The number of apps-loaded waits begun so far, read under eventMutex.
int LUDManager::appsLoadedWaitsBegun() const {
  std::lock_guard<std::mutex> lock(eventMutex);
  return appsLoadedWaits;
}

std::string LUDManager::getHelperBridgeName() const {
  std::lock_guard<std::mutex> lock(eventMutex);
  return helperBridgeName;
}

}  // namespace install

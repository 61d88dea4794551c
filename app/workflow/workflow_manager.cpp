/*
 * Runs the installer's workflow as a state machine on its own thread: each step, about every
 * kStepIntervalMs, applies the pending UI action and then calls the handler that the constructor's
 * table registered for the current state. The workflow record, the progress record and their
 * last-sent copies are guarded by dataMutex_, and other threads read and change them only through
 * the accessors here. Parent-only and admin-only states are held back or failed depending on
 * whether this is the child process and has administrator rights. StartWorkflow must run before
 * any step happens, and stopping_ or the context shutting down ends the loop.
 */
#include "app/workflow/workflow_manager.h"

#include "app/collaborators/message_gateway.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "compat/platform/clock.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/system/qev_utils.h"
#include "foundation/threads/semaphore_lock.h"
#include "foundation/threads/system_level_mutex.h"

namespace {

// Pause before each step, so the loop runs at most about 20 steps a second plus the handlers' own
// time.
constexpr int64_t kStepIntervalMs = 50;

// One row of the state table; a null handler marks a state that is only waited in.
struct StateRow {
  int32_t key;
  const char* name;
  void (WorkflowManager::*handler)();
};

struct ScreenRow {
  int32_t screen;
  const char* name;
};

// The names the log prints for each screen; a screen missing here prints as an empty name.
constexpr ScreenRow kScreens[] = {
    {NO_SCREEN, "NO_SCREEN"},
    {SPINNER_BEFORE_WELCOME_SCREEN, "SPINNER_BEFORE_WELCOME_SCREEN"},
    {WELCOME_SCREEN, "WELCOME_SCREEN"},
    {SPINNER_BETWEEN_WELCOME_ZUZU, "SPINNER_BETWEEN_WELCOME_ZUZU"},
    {ZUZU_SCREEN, "ZUZU_SCREEN"},
    {SPINNER_BEFORE_ZUZU_TYPE3, "SPINNER_BEFORE_ZUZU_TYPE3"},
    {SPINNER_AFTER_ZUZU_TYPE3, "SPINNER_AFTER_ZUZU_TYPE3"},
    {SPINNER_AFTER_ZUZU_SCREEN, "SPINNER_AFTER_ZUZU_SCREEN"},
    {SPINNER_BEFORE_WEBSSO_POLLING_SCREEN, "SPINNER_BEFORE_WEBSSO_POLLING_SCREEN"},
    {SPINNER_AFTER_WEBSSO_POLLING_SCREEN, "SPINNER_AFTER_WEBSSO_POLLING_SCREEN"},
    {GDPR_SCREEN, "GDPR_SCREEN"},
    {MAIN_SCREEN, "MAIN_SCREEN"},
    {LAUNCH_SCREEN, "LAUNCH_SCREEN"},
};

}  // namespace

// ---- Lifetime ----

WorkflowManager::WorkflowManager() {
  // The /tmp checks are held as function pointers and start as the QevUtils checks.
  tmpFolderChecks.isAccessible = &QevUtils::isTmpAccessible;
  tmpFolderChecks.privateTmpPermission = &QevUtils::getPrivateTmpDirectoryPermission;
  tmpFolderChecks.tmpPermission = &QevUtils::getTmpDirectoryPermission;

  // After the reset the fields are set one by one; errorFlag, oluInstallPerformed and
  // installHelperLaunched start at 1, not 0.
  workflowData_.reset();
  lastSentWorkflowData_.reset();
  workflowData_.state = STATE_NONE;
  workflowData_.uiAction = kUIActionNone;
  workflowData_.subAction = 0;
  workflowData_.errorCode = kErrorNone;
  workflowData_.errorFlag = 1;
  workflowData_.installCancelled = 0;
  workflowData_.quitConfirmationShown = 0;
  workflowData_.oluInstallPerformed = 1;
  workflowData_.installHelperLaunched = 1;
  workflowData_.progress = 0;
  workflowData_.screen = NO_SCREEN;
  // The last-sent copy starts zeroed, so the first sync always sends.
  lastSentWorkflowData_ = WorkflowData{};
  progressData_ = ProgressData{};
  lastSentProgressData_ = ProgressData{};
  initStateTables();
  initScreenTable();
}

// The threads are joined first so none still runs while the library, channel and locks below are
// torn down.
WorkflowManager::~WorkflowManager() {
  stopThreads();
  if (qirLibrary.isLoaded()) qirLibrary.unload();
  installHelperChannel.reset();
  oluInstallationLock.reset();
  installerLock.reset();
  bootstrapperLock.reset();
}

// The workflow loop checks stopping_ each step, so its join returns after at most one more step;
// each join blocks until that thread ends.
void WorkflowManager::stopThreads() {
  stopping_ = true;
  if (qirDownloadThread.hasHandle()) qirDownloadThread.join();
  if (installThread.hasHandle()) installThread.join();
  if (workflowThread.hasHandle()) workflowThread.join();
}

void WorkflowManager::initStateTables() {
  // Every state with the name the log prints and its handler (none for the waiting states
  // and STATE_NONE).
  using W = WorkflowManager;
  const StateRow table[] = {
      {STATE_NONE, "STATE_NONE", nullptr},
      {ACQUIRE_LOCKS, "ACQUIRE_LOCKS", &W::processAcquireLocksState},
      {CHECK_GENERAL_SYSTEM_REQUIREMENTS, "CHECK_GENERAL_SYSTEM_REQUIREMENTS",
       &W::processCheckGeneralSystemRequirementsState},
      {CHECK_FOR_PROXY, "CHECK_FOR_PROXY", &W::processCheckForProxyState},
      {CHECK_FOR_NETWORK, "CHECK_FOR_NETWORK", &W::processNetworkCheckState},
      {CHECK_ALREADY_INSTALLED_PRODUCT, "CHECK_ALREADY_INSTALLED_PRODUCT",
       &W::processCheckAlreadyInstalledProductState},
      {SHOW_WELCOME_SCREEN, "SHOW_WELCOME_SCREEN", &W::processShowWelcomeScreenState},
      {SHOWING_WELCOME_SCREEN, "SHOWING_WELCOME_SCREEN", nullptr},
      {START_SIGNIN_WORKFLOW, "START_SIGNIN_WORKFLOW", &W::processStartSigninWorkflowState},
      {SHOWING_SIGNIN_SCREEN, "SHOWING_SIGNIN_SCREEN", nullptr},
      {SSO_POLLING_STATE, "SSO_POLLING_STATE", &W::processSsoPollingState},
      {SHOWING_TYPE3_SIGNIN_SCREEN, "SHOWING_TYPE3_SIGNIN_SCREEN", nullptr},
      {SIGNIN_COMPLETE, "SIGNIN_COMPLETE", &W::processSigninCompleteState},
      {CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH, "CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH",
       &W::processCheckForPlatformCompatibilityAuthState},
      {CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH, "CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH",
       &W::processCheckProductSystemRequirementsAuthState},
      {SHOW_GDPR_SCREEN, "SHOW_GDPR_SCREEN", &W::processShowGdprScreenState},
      {SHOWING_GDPR_SCREEN, "SHOWING_GDPR_SCREEN", nullptr},
      {GDPR_SCREEN_SHOWN, "GDPR_SCREEN_SHOWN", &W::processGdprScreenShownState},
      {SHOW_MAIN_SCREEN, "SHOW_MAIN_SCREEN", &W::processShowMainScreenState},
      {DOWNLOAD_OLU_APPLICATION_XML, "DOWNLOAD_OLU_APPLICATION_XML", &W::processDownloadOluApplicationXmlState},
      {DOWNLOAD_AND_LOAD_QIR, "DOWNLOAD_AND_LOAD_QIR", &W::processDownloadAndLoadQirState},
      {DOWNLOADING_QIR, "DOWNLOADING_QIR", nullptr},
      {INSTALL_OLU, "INSTALL_OLU", &W::StartInstallWorkflow},
      {INSTALLING_OLU, "INSTALLING_OLU", nullptr},
      {POST_OLU_INSTALL_ADMIN, "POST_OLU_INSTALL_ADMIN", &W::processPostOLUAdminState},
      {POST_OLU_INSTALL_PARENT, "POST_OLU_INSTALL_PARENT", &W::processPostOluInstallParentState},
      {LAUNCH_ODS, "LAUNCH_ODS", &W::processLaunchOdsState},
      {INSTALL_ASYNC_PRODUCT, "INSTALL_ASYNC_PRODUCT", &W::processInstallAsyncProductState},
      {INSTALLING_ASYNC_PRODUCT, "INSTALLING_ASYNC_PRODUCT", nullptr},
      {INSTALL_PRODUCT, "INSTALL_PRODUCT", &W::processInstallProductState},
      {INSTALLING_PRODUCT, "INSTALLING_PRODUCT", nullptr},
      {POST_PRODUCT_INSTALL, "POST_PRODUCT_INSTALL", &W::processPostProductInstallState},
      {WAITING_TO_LAUNCH_LUD, "WAITING_TO_LAUNCH_LUD", nullptr},
      {LAUNCH_LUD, "LAUNCH_LUD", &W::processLaunchLudState},
      {PRODUCT_INSTALL_ERROR, "PRODUCT_INSTALL_ERROR", nullptr},
      {LAUNCH_ALREADY_INSTALLED_PRODUCT, "LAUNCH_ALREADY_INSTALLED_PRODUCT",
       &W::processLaunchAlreadyInstalledProductState},
      {FATAL_ERROR_STATE, "FATAL_ERROR_STATE", &W::processTerminateState},
      {TERMINATE_BOSK, "TERMINATE_BOSK", &W::processTerminateState},
  };
  // Every row gets a name, but only rows with a handler get an entry in stateHandlers; emplace
  // keeps the first entry if a key repeats.
  for (const StateRow& row : table) {
    stateNames.emplace(row.key, row.name);
    if (row.handler) stateHandlers.emplace(row.key, row.handler);
  }
}

void WorkflowManager::initScreenTable() {
  for (const ScreenRow& row : kScreens) screenNames.emplace(row.screen, row.name);
}

ApplicationContext* WorkflowManager::context() { return ApplicationContext::peekInstance(); }

// Unknown keys give an empty string; screenName behaves the same for screens.
std::string WorkflowManager::stateName(int32_t key) const {
  auto it = stateNames.find(key);
  return it == stateNames.end() ? std::string() : it->second;
}

std::string WorkflowManager::screenName(int32_t screen) const {
  auto it = screenNames.find(screen);
  return it == screenNames.end() ? std::string() : it->second;
}

bool WorkflowManager::hasStateHandler(int32_t key) const { return stateHandlers.count(key) != 0; }

// An empty path returns false and leaves applicationXmlPath as it was; any other path is stored
// even if parsing then fails.
bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Inside initializeApplicationXML. Empty path");
    return false;
  }
  applicationXmlPath = path;
  return applicationInfo.parseApplicationInfoXMLFromPath(path);
}

// ---- The machine ----

bool WorkflowManager::StartWorkflow() {
  // A second call while the thread exists changes nothing, not even the state, and still reports
  // success.
  if (workflowThread.hasHandle()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "StartWorkflow: thread (%d) is already running",
           static_cast<int>(workflowThread.getHandle()));
    return true;
  }
  ApplicationContext* ctx = context();
  // The child starts here too; the first state is the parent's, so it idles until the
  // parent sends a state it may run.
  setCurrentState(ctx && ctx->testWorkflow ? SHOW_WELCOME_SCREEN : ACQUIRE_LOCKS);
  // A failed create, or one that leaves no handle, returns false with the first state already set.
  if (!workflowThread.create(&WorkflowManager::workflowThreadProc, this) || !workflowThread.hasHandle()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "failed to create a new worker thread.");
    return false;
  }
  return true;
}

void* WorkflowManager::workflowThreadProc(void* self) {
  ZUVUUtils::setCurrentThreadName("WorkflowThread");
  auto* manager = static_cast<WorkflowManager*>(self);
  bool signalQuitTaken = false;
  for (;;) {
    ApplicationContext* ctx = context();
    // Checked before the pause, so after a stop request at most one more step runs.
    if (!ctx || ctx->shuttingDown || manager->stopping_) break;
    compat::sleepMs(kStepIntervalMs);
    // A termination signal, whenever it came (before the start too), is this thread's to act on.
    if (!signalQuitTaken && app::TerminationRequest::signal() != 0) {
      // Makes quitOnTerminationSignal run once per thread even if the signal stays nonzero on
      // later steps.
      signalQuitTaken = true;
      manager->quitOnTerminationSignal();
    }
    manager->runWorkflowLoop();
  }
  return nullptr;
}

// Blocks until the workflow thread ends, then returns the record's error code; with no thread it
// returns the code at once.
int32_t WorkflowManager::waitForWorkflowThread() {
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Waiting for workflowThread to terminate.");
  if (workflowThread.hasHandle()) workflowThread.join();
  std::lock_guard<std::mutex> lock(dataMutex_);
  return workflowData_.errorCode;
}

void WorkflowManager::runWorkflowLoop() {
  ApplicationContext* ctx = context();
  const int32_t key = getCurrentState();
  // In the child process a parent-only state is skipped each step until the parent sends another
  // state.
  if (isParentOnlyState(key) && ctx && ctx->childProcess) return;

  // The context's administrator flag decides, not the user id: a TEST workflow runs these
  // states in its own process.
  const int32_t adminKey = getCurrentState();
  // Without admin rights an admin-only state is waited on while the gateway reports a nonzero
  // connection state; with no gateway or a zero state the run fails to FATAL_ERROR_STATE, with the
  // gateway's last error text appended to the description.
  if (isAdminOnlyState(adminKey) && !(ctx && ctx->isAdmin)) {
    MessageGateway* gateway = ctx ? ctx->messageGateway.get() : nullptr;
    // While the child starts or is connected, the state is the child's to run.
    if (gateway && gateway->connectionState() != 0) return;
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Admin only state(%s) and otherProcessNotActive",
           stateName(adminKey).c_str());
    setErrorDescription(std::string("OtherProcessInactive") + (gateway ? gateway->lastErrorText() : std::string()));
    setWorkflowError(kErrorGeneral, false);
    setCurrentState(FATAL_ERROR_STATE);
    return;
  }

  // A false result holds the current state for this step; only the record is synced.
  if (!executeUIAction()) {
    syncWorkflowData();
    return;
  }

  // The action may have moved the workflow.
  const int32_t current = getCurrentState();
  // Waiting states have no handler and stay until an action or a message moves them on.
  if (isWaitingState(current)) return;
  if (!collectingLogs)
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Performing operations for state: %s",
           stateName(current).c_str());
  auto it = stateHandlers.find(current);
  if (it == stateHandlers.end()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "currState not found, error case");
    return;
  }
  // handlerThread_ marks which thread runs the handler, so setCurrentUIAction can tell a cancel
  // from inside the running step from one sent from outside it.
  handlerThread_ = std::this_thread::get_id();
  (this->*(it->second))();
  handlerThread_ = std::thread::id();
}

void WorkflowManager::setCurrentUIAction(int32_t action) {
  // The step holds the workflow thread until its work is done: the page's cancel is asked now,
  // and the answer (quit, go on) is the action the next step takes once this one ends.
  if (action == kUIActionCancel && stepFinishesFirst_ && handlerThread_.load() != std::this_thread::get_id()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Cancel while %s finishes: asking now, the answer is taken when the step ends",
           stateName(getCurrentState()).c_str());
    handleCancelAction();
    return;
  }
  // A cancel from the handler's own thread, or while no step has to finish first, is just stored
  // as the pending action.
  logUIActionSet(action);
  std::lock_guard<std::mutex> lock(dataMutex_);
  workflowData_.uiAction = action;
}

void WorkflowManager::stateHandlerNotBuilt(const char* handler) {
  const int32_t key = getCurrentState();
  // exchange stores the key and returns the previous one, so a state is warned about once in a
  // row; a different state in between lets the same one warn again.
  if (unbuiltStateReported_.exchange(key) == key) return;
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "%s: this installer has no handler for state %s yet",
         handler, stateName(key).c_str());
}

// ---- Record access ----

WorkflowData WorkflowManager::getWorkflowData() const {
  // Returns a copy taken under the lock, so later changes do not show in it.
  std::lock_guard<std::mutex> lock(dataMutex_);
  return workflowData_;
}

void WorkflowManager::updateWorkflowData(const std::function<void(WorkflowData&)>& edit) {
  // The edit runs while dataMutex_ is held, so it must not call any accessor here that takes the
  // same lock.
  std::lock_guard<std::mutex> lock(dataMutex_);
  edit(workflowData_);
}

int32_t WorkflowManager::getCurrentState() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return workflowData_.state;
}

void WorkflowManager::setCurrentState(int32_t key) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  workflowData_.state = key;
}

// Changes the state only if it still equals from, checked and set under one lock; false means the
// state was something else, for example moved by another thread first.
bool WorkflowManager::moveState(int32_t from, int32_t to) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  if (workflowData_.state != from) return false;
  workflowData_.state = to;
  return true;
}

int32_t WorkflowManager::getCurrentUIAction() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return workflowData_.uiAction;
}

int32_t WorkflowManager::getSubAction() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return workflowData_.subAction;
}

void WorkflowManager::setSubAction(int32_t subAction) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  workflowData_.subAction = subAction;
}

ProgressData WorkflowManager::getProgressData() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return progressData_;
}

void WorkflowManager::setProgressData(const ProgressData& progress) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  progressData_ = progress;
}

bool WorkflowManager::isTmpAccessible() const {
  // Uses the configured check, or QevUtils::isTmpAccessible when none is set.
  return tmpFolderChecks.isAccessible ? tmpFolderChecks.isAccessible() : QevUtils::isTmpAccessible();
}

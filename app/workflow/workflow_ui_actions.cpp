// The UI actions: what the workflow does, on its own thread, with a button the page reported.

#include <map>
#include <string>

#include "app/collaborators/ingest.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"

namespace {

// Product actions of the product-install manager.
constexpr int kProductActionInstall = 0;
// These are the values passed to productPerformAction; install is also what retry uses for the
// product states.
constexpr int kProductActionCancel = 2;

ViewMediatorBase* mediator(ApplicationContext* ctx) { return ctx ? ctx->viewMediator.get() : nullptr; }

}  // namespace

void WorkflowManager::quitOnTerminationSignal() {
  // The cancel mark is set first, so the install thread sees it even when the quit action is
  // handled later.
  updateWorkflowData([](WorkflowData& d) { d.installCancelled = 1; });
  // It takes the place of whatever dialog waits, as the page's confirmation would.
  setCurrentUIAction(kUIActionQuit);
}

bool WorkflowManager::executeUIAction() { return runUIAction(false); }

// Quit-type actions run here only on the handler thread. The result is quitConfirmed_, which
// handleQuitAction sets once the run is to end outside the desktop-application install.
bool WorkflowManager::serviceQuitWhileWaiting() {
  if (handlerThread_.load() == std::this_thread::get_id()) runUIAction(true);
  return quitConfirmed_;
}

// Returns false while a dialog waits and after a cancel, and true when nothing is pending or the
// action is not handled here; quit and resume return what their own handling gives. With
// quitRequestsOnly, any other action is left pending, untouched.
bool WorkflowManager::runUIAction(bool quitRequestsOnly) {
  int32_t action = kUIActionNone;
  {
    // Read and cleared in one go, so an action the page sets meanwhile is not lost.
    std::lock_guard<std::mutex> lock(dataMutex_);
    action = workflowData_.uiAction;
    if (action == kUIActionDialogShown) return false;
    if (action == kUIActionNone) return true;
    // Resume counts as a quit request because it answers the quit confirmation.
    const bool quitRequest = action == kUIActionCancel || action == kUIActionQuit ||
                             action == kUIActionQuitWithLogs || action == kUIActionResume;
    if (quitRequestsOnly && !quitRequest) return true;
    workflowData_.uiAction = kUIActionNone;
  }
  logUIActionSet(kUIActionNone);
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Executing UI action: %d", action);

  ApplicationContext* ctx = context();
  switch (action) {
    // The credentials from the context go to the view, VOD, Ingest and the other process. Only a
    // process that is not the child stores them in the profile. A retry of the current state
    // follows.
    case kUIActionProxyCredentials: {
      const std::string user = ctx ? ctx->proxyUserName : std::string();
      const std::string password = ctx ? ctx->proxyPassword : std::string();
      if (ViewMediatorBase* view = mediator(ctx)) view->setProxyCredentials(user, password);
      if (VODWrapper* vod = VODWrapper::getInstance()) vod->setProxyCredentials(user, password);
      if (Ingest* ingest = Ingest::getInstance()) ingest->setProxyCredentials(user, password);
      if (ctx && ctx->messageGateway) ctx->messageGateway->sendProxyData();
      if (ctx && !ctx->childProcess && ctx->userProfile) ctx->userProfile->setProxyCredentials();
      handleRetryAction();
      return true;
    }
    case kUIActionRetry:
      // Clearing the error first also drops a dialog-shown mark, so the retried state is no longer
      // held.
      clearErrorInfo();
      handleRetryAction();
      return true;
    case kUIActionCancel:
      handleCancelAction();
      return false;
    case kUIActionQuitWithLogs: {
      // The confirmation mark is cleared, the quit is handled, and the log collection is started
      // through the gateway afterwards, whatever the quit returned.
      updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 0; });
      const bool result = handleQuitAction();
      if (ctx && ctx->messageGateway) ctx->messageGateway->sendStartLct();
      return result;
    }
    case kUIActionQuit:
      if (ViewMediatorBase* view = mediator(ctx)) view->showSpinnerScreen(kQuittingScreen);
      // While logs are being collected, a quit only ends the collection and returns true, with no
      // quit events.
      if (!collectingLogs) return handleQuitAction();
      collectingLogs = false;
      return true;
    // Resume clears the confirmation mark and the error code text. A sign-in waiting state goes
    // back to starting the sign-in, an async product install returns true, and any other state
    // gets the resume sub-action. While logs are being collected, only the mark is cleared.
    case kUIActionResume: {
      updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 0; });
      if (collectingLogs) return true;
      bool runHandler = false;
      updateWorkflowData([&](WorkflowData& d) {
        setWorkflowText(d.errorCodeText, std::string());
        switch (d.state) {
          case SHOWING_SIGNIN_SCREEN:
          case SHOWING_TYPE3_SIGNIN_SCREEN:
            d.state = START_SIGNIN_WORKFLOW;
            break;
          case INSTALLING_ASYNC_PRODUCT:
            runHandler = true;
            break;
          default:
            d.subAction = kSubActionResume;
            break;
        }
      });
      return runHandler;
    }
    default:
      return true;
  }
}

// Dropping a dialog-shown mark here lets runUIAction act on the next action again.
void WorkflowManager::clearErrorInfo() {
  bool dialogCleared = false;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    setWorkflowText(workflowData_.errorCodeText, std::string());
    setWorkflowText(workflowData_.errorDescription, std::string());
    workflowData_.errorDetail.clear();
    dialogCleared = workflowData_.uiAction == kUIActionDialogShown;
    if (dialogCleared) workflowData_.uiAction = kUIActionNone;
  }
  if (dialogCleared)
    logUIActionSet(kUIActionNone);
}

void WorkflowManager::handleRetryAction() {
  ApplicationContext* ctx = context();
  switch (getCurrentState()) {
    case ACQUIRE_LOCKS:
      // Clearing the short-retry flag after a busy bootstrapper makes the next lock attempt use
      // the longer wait; the state stays, so the lock handler runs again.
      if (lockResult == kLockResultBootstrapperBusy) bootstrapperLockShortRetry = false;
      lockResult = kLockResultReset;
      if (ViewMediatorBase* view = mediator(ctx)) view->showSpinnerScreen(kResumeScreen);
      break;
    case CHECK_FOR_NETWORK:
      setCurrentState(CHECK_ALREADY_INSTALLED_PRODUCT);
      break;
    case SHOWING_SIGNIN_SCREEN:
    case SSO_POLLING_STATE:
      if (ViewMediatorBase* view = mediator(ctx)) {
        view->showSpinnerScreen(kReconnectScreen);
        view->startSignIn();
      }
      break;
    // Retrying a check state moves past the check instead of repeating it.
    case CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH:
      setCurrentState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
      break;
    case CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH:
      setCurrentState(SHOW_GDPR_SCREEN);
      break;
    case DOWNLOADING_QIR:
      setCurrentState(DOWNLOAD_AND_LOAD_QIR);
      break;
    case INSTALLING_OLU: {
      int32_t errorCode = 0;
      // The sub-action and the error code are set and read in one update, so the retry events
      // report the error that was being retried, along with the overall progress.
      updateWorkflowData([&](WorkflowData& d) {
        d.subAction = kSubActionRetry;
        errorCode = d.errorCode;
      });
      const std::string name = errorCodeToName(errorCode);
      if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendDownloadRetryEvent(name);
      if (Ingest* ingest = Ingest::getInstance()) {
        const std::map<std::string, std::string> fields = {
            {"event.value", std::to_string(getProgressData().overallProgress)}};
        ingest->sendErrorEvent("OLUC_BOOTSTRAP_DL_RETRY", ingest->getInstallWorkflowName(), "retry", errorCode,
                               "download", name, 0, fields);
      }
      break;
    }
    case INSTALLING_ASYNC_PRODUCT:
    case INSTALL_PRODUCT:
    case INSTALLING_PRODUCT:
      if (ctx && ctx->productInstallManager) ctx->productInstallManager->productPerformAction(kProductActionInstall);
      break;
    default:
      break;
  }
}

// The first cancel during an error shows a confirmation. A second cancel, or a cancel with no
// error, quits: for example, errorFlag 1 with the mark 0 shows the dialog, and the next cancel
// sees the mark at 1 and quits.
void WorkflowManager::handleCancelAction() {
  bool confirm = false;
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    confirm = !workflowData_.quitConfirmationShown && workflowData_.errorFlag;
    if (confirm) {
      workflowData_.quitConfirmationShown = 1;
      // While logs are being collected, the sub-action is left as it is, and the log-collection
      // confirmation is shown instead.
      if (!collectingLogs) workflowData_.subAction = kSubActionWait;
    }
  }
  if (!confirm) {
    // The confirmation was shown already, or the error is final: quit at the next step.
    setCurrentUIAction(kUIActionQuit);
    return;
  }
  setCurrentUIAction(kUIActionDialogShown);
  ViewMediatorBase* view = mediator(context());
  if (!view) return;
  if (collectingLogs)
    view->showLCTQuitConfirm();
  else
    view->showQuitConfirmation();
}

// The quit events go out first. A product install in progress is cancelled through the install
// manager. Outside INSTALLING_OLU the state becomes TERMINATE_BOSK with a canceled-download error
// unless an error was already set. The return value is true only in INSTALLING_OLU, where the
// install thread ends the run.
bool WorkflowManager::handleQuitAction() {
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendQuitEvent();
  if (Ingest* ingest = Ingest::getInstance()) ingest->sendQuitEvent();
  ApplicationContext* ctx = context();
  if (getCurrentState() == INSTALLING_PRODUCT && ctx && ctx->productInstallManager)
    ctx->productInstallManager->productPerformAction(kProductActionCancel);
  bool installing = false;
  updateWorkflowData([&](WorkflowData& d) {
    d.subAction = kSubActionCancel;
    installing = d.state == INSTALLING_OLU;
    // While the desktop application installs, the library gets the cancel and the install
    // thread ends the workflow; the mark tells that thread, whatever the library answers and
    // wherever it is, that the run is not to go on.
    if (installing) d.installCancelled = 1;
    if (!installing) {
      if (d.errorCode == kErrorNone) d.errorCode = kErrorDownloadCanceled;
      d.state = TERMINATE_BOSK;
    }
  });
  // serviceQuitWhileWaiting returns this flag to its callers.
  if (!installing) quitConfirmed_ = true;
  return installing;
}

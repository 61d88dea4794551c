// Handlers of the states of installation, hand-over and termination. The administrator-only
// ones run in the elevated child (or a root parent); the parent-only ones hand over to the
// desktop service and the desktop application; the terminate handler ends every run.

#include <cstdio>
#include <string>

#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/asset_downloader.h"
#include "app/collaborators/brakt_exec_interface.h"
#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/helper_tool_communicator.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/install_helper_interface.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vivuzo_ziduzez_helper.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/context/termination_request.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "foundation/process/process_utils.h"

namespace {

// The product code of the app-provisioning component, which its own setup program launches.
constexpr const char* kAppProvisioningProductCode = "BRAKT";
// The desktop application's share of the progress bar shrinks by this much per shipped product.
constexpr int kShippedProductWeight = 10;
constexpr int64_t kAppProvisioningLaunchWaitMs = 5000;
constexpr int64_t kAppStoreLaunchWaitMs = 10000;
constexpr int64_t kTerminateDelayMs = 500;

bool packagesShipped(const ApplicationContext& ctx) {
  return ctx.installerMode == kInstallerModeEsd || ctx.installerMode == kInstallerModeOemEsd;
}

void logLine(int level, const char* format, const char* text = nullptr) {
  if (text)
    qevLog(kWorkflowModule, level, nullptr, format, text);
  else
    qevLog(kWorkflowModule, level, nullptr, "%s", format);
}

}  // namespace

void WorkflowManager::processDownloadOluApplicationXmlState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (packagesShipped(*ctx)) {
    const int32_t products = ctx->asyncProductInstallManager ? ctx->asyncProductInstallManager->readProductsXml() : 0;
    if (ctx->viewMediator) ctx->viewMediator->updateOLUInstallWeightage(100 - kShippedProductWeight * products);
    setCurrentState(DOWNLOAD_AND_LOAD_QIR);
    syncWorkflowData();
    return;
  }

  std::unique_ptr<AssetDownloader> downloader = app::create(&app::CollaboratorFactories::assetDownloader);
  if (!downloader->downloadApplicationsXml(applicationXmlPath)) {
    logLine(zuvu::LOG_LEVEL_ERROR, "Failed in  downloading application xml at path %s", applicationXmlPath.c_str());
    return;
  }
  logLine(zuvu::LOG_LEVEL_INFO, "Successfully downloaded application xml at path %s", applicationXmlPath.c_str());
  setProgress(2);

  switch (applicationInfo.parseApplicationInfoXML(applicationXmlPath)) {
    case kOluParseOk:
      if (ctx->messageGateway) ctx->messageGateway->sendSelfUpdateVersion(applicationInfo.applicationVersion);
      updateInstallWeightage(applicationInfo.totalAssetSize);
      setCurrentState(DOWNLOAD_AND_LOAD_QIR);
      syncWorkflowData();
      break;
    case kOluParseBadApplicationCount:
      // The error comes first: in silent mode it ends the workflow, which then goes on anyway.
      logLine(zuvu::LOG_LEVEL_ERROR, "Failed to get application nodes in applicationInfo xml");
      setWorkflowError(ApplicationContext::isAppleSiliconMachine() ? kErrorInvalidArchitecture
                                                                  : kErrorCorruptedApplicationXml,
                       false);
      setCurrentState(DOWNLOAD_AND_LOAD_QIR);
      break;
    default:
      // The state comes first, so that a silent run's error ends the workflow.
      logLine(zuvu::LOG_LEVEL_ERROR, "Failed in reading applicationInfo xml");
      setCurrentState(DOWNLOAD_AND_LOAD_QIR);
      setWorkflowError(kErrorCorruptedApplicationXml, false);
      break;
  }
}

void WorkflowManager::processDownloadAndLoadQirState() {
  // A thread of an earlier attempt has ended (it wrote the state or raised an error).
  if (qirDownloadThread.hasHandle()) qirDownloadThread.join();
  // The waiting state is written before the thread starts, so a fast thread's INSTALL_OLU is
  // not overwritten.
  setCurrentState(DOWNLOADING_QIR);
  if (qirDownloadThread.create(&WorkflowManager::downloadQirThreadProc, nullptr) && qirDownloadThread.hasHandle()) {
    logLine(zuvu::LOG_LEVEL_INFO, "QIR downloading in new thread");
    return;
  }
  logLine(zuvu::LOG_LEVEL_WARN, "failed to create a new install QIR thread.");
  handleDownloadQIRState();
}

void WorkflowManager::StartInstallWorkflow() {
  if (installThread.hasHandle()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "StartInstallWorkflow: thread (%d) is already running",
           static_cast<int>(installThread.getHandle()));
    setErrorDescription("InstallThreadRunning");
    setWorkflowError(kErrorGeneral, false);
    setCurrentState(INSTALLING_OLU);
    syncWorkflowData();
    return;
  }
  // Written before the thread starts, so the thread's own next state is not overwritten.
  setCurrentState(INSTALLING_OLU);
  if (!installThread.create(&WorkflowManager::InstallThreadProc, nullptr) || !installThread.hasHandle()) {
    logLine(zuvu::LOG_LEVEL_WARN, "failed to create a new install workflow thread.");
    setErrorDescription("InstallThreadCreationFailure");
    setWorkflowError(kErrorGeneral, false);
    setCurrentState(TERMINATE_BOSK);
  }
  syncWorkflowData();
}

void WorkflowManager::processPostOLUAdminState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // A termination signal's quit is taken at the next step: the install helper and the products on
  // the media (their engine installs as root to its end once started) are not started for a run
  // that ends.
  const bool ending = app::TerminationRequest::signal() != 0;
  // The install helper's start and the products' engine run to their end once started.
  const FinishingStep finishing(*this);
  if (ending)
    logLine(zuvu::LOG_LEVEL_INFO,
            "Inside processPostOLUAdminState. A termination signal ends the run: not starting the install helper "
            "or the products' installation");
  if (!ending && !ctx->silentMode && !ctx->silentUpdate) {
    logLine(zuvu::LOG_LEVEL_INFO, "Inside processPostOLUAdminState. Launching Dizev Udororazu");
    std::unique_ptr<InstallHelperInterface> helper = app::create(&app::CollaboratorFactories::installHelperInterface);
    if (!helper->launchInstallHelper(installHelperChannel, ctx->installHelperPipeName)) {
      updateWorkflowData([](WorkflowData& d) { d.installHelperLaunched = 0; });
      logLine(zuvu::LOG_LEVEL_ERROR, "Failed to launch Install Helper");
    }
  }
  setProgress(100);
  // Asked again: a signal during the helper's start comes before the products too.
  if (app::TerminationRequest::signal() == 0 && packagesShipped(*ctx) && ctx->asyncProductInstallManager) {
    // A silent run goes past the state that reads the shipped products' list; without it here
    // the products on the media would be left out without a word.
    if (ctx->silentMode) ctx->asyncProductInstallManager->readProductsXml();
    ctx->asyncProductInstallManager->installAsyncProducts();
  }
  setCurrentState(POST_OLU_INSTALL_PARENT);
  syncWorkflowData();
  // The parent goes on from the state just sent; the child ends without telling it.
  if (ctx->childProcess) setCurrentState(TERMINATE_BOSK);
}

void WorkflowManager::processPostOluInstallParentState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (!ctx->silentUpdate) {
    std::unique_ptr<HelperToolCommunicator> helperTool =
        app::create(&app::CollaboratorFactories::helperToolCommunicator);
    if (helperTool->reBlessHelperToolUsingBOSK() != kReBlessDone)
      logLine(zuvu::LOG_LEVEL_ERROR, "Failed to bless helper tool using Bosk");
  }
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendAnalyticsEvent("", ingest->getInstallWorkflowName(), "success", "install", "", {});

  if (ctx->silentMode || ctx->silentUpdate) {
    std::fputs("Installation successful.\n", stdout);
    std::fflush(stdout);
    setCurrentState(TERMINATE_BOSK);
    return;
  }

  logLine(zuvu::LOG_LEVEL_TRACE, "Attempting connection with Dizev Udororazu");
  if (getWorkflowData().installHelperLaunched) {
    std::unique_ptr<InstallHelperInterface> helper = app::create(&app::CollaboratorFactories::installHelperInterface);
    const std::string pipeName = ctx->installHelperPipeName;
    if (!helper->performHandshake(installHelperChannel, pipeName))
      logLine(zuvu::LOG_LEVEL_ERROR, "Failed to handshake with Install Helper");
  }
  releaseLocks(true);
  acquireOluInstallationLock();
  if (ctx->userProfile) ctx->userProfile->setProxyCredentials();
  setCurrentState(LAUNCH_ODS);
}

void WorkflowManager::processLaunchOdsState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  const bool asyncInstall = ctx->asyncProductInstallManager &&
                            ctx->asyncProductInstallManager->isAsyncInstallSupported() &&
                            getWorkflowData().oluInstallPerformed;
  if (!asyncInstall && !ctx->configXml.isInAppInstaller()) {
    setCurrentState(POST_PRODUCT_INSTALL);
    return;
  }

  std::string reason;
  if (ctx->vivuzoZiduzezHelper && ctx->vivuzoZiduzezHelper->initializeFerrow()) {
    releaseLocks(false);
    if (ctx->ludManager && ctx->ludManager->launchODS()) {
      logLine(zuvu::LOG_LEVEL_INFO, "Launched ODS to install Async products.");
      if (ctx->viewMediator) ctx->viewMediator->updateOdsInitProgress();
      setCurrentState(INSTALL_ASYNC_PRODUCT);
      return;
    }
    logLine(zuvu::LOG_LEVEL_ERROR, "Failed to launch ODS. Launching LUD.");
    reason = "ods-launch-failed";
  } else {
    logLine(zuvu::LOG_LEVEL_ERROR, "Failed to initialize vivuzoziduzez. Launching LUD.");
    reason = "ferrow-init-failed";
  }
  handleODSConnectionError(reason);
}

void WorkflowManager::processInstallAsyncProductState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  const bool asyncInstall = ctx->asyncProductInstallManager &&
                            ctx->asyncProductInstallManager->isAsyncInstallSupported() &&
                            getWorkflowData().oluInstallPerformed;
  setCurrentState(asyncInstall ? INSTALLING_ASYNC_PRODUCT : INSTALL_PRODUCT);
  if (ctx->configXml.isInAppInstaller() && ctx->productInstallManager) ctx->productInstallManager->registerWithAppBL();
}

void WorkflowManager::processInstallProductState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (ctx->configXml.isInAppInstaller()) {
    setCurrentState(INSTALLING_PRODUCT);
    if (ctx->productInstallManager) ctx->productInstallManager->resetAppsBLTimer();
  } else {
    setCurrentState(POST_PRODUCT_INSTALL);
  }
}

void WorkflowManager::processPostProductInstallState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (ctx->viewMediator) ctx->viewMediator->updateProductProgress(100);
  if (!ctx->surveyManager || ctx->surveyManager->isSurveyUnavailable()) {
    setCurrentState(LAUNCH_LUD);
    return;
  }
  setCurrentState(WAITING_TO_LAUNCH_LUD);
  logLine(zuvu::LOG_LEVEL_INFO, "Survey not complete, show open app count");
  if (ctx->viewMediator) ctx->viewMediator->showInstallCompleteWidget("");
}

void WorkflowManager::processLaunchLudState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (ctx->viewMediator) ctx->viewMediator->showLaunchingScreen();
  releaseLocks(false);
  if (ctx->ludManager) ctx->ludManager->launchOLUForWorkflow();
  setCurrentState(TERMINATE_BOSK);
  relaunchOnTerminate = true;
}

void WorkflowManager::processLaunchAlreadyInstalledProductState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (ctx->viewMediator) ctx->viewMediator->showLaunchingScreen();
  releaseLocks(false);
  Ingest* ingest = Ingest::getInstance();

  const std::string productCode = ctx->configXml.getSapCode();
  if (productCode == kAppProvisioningProductCode) {
    if (BraktExecInterface::getInstance()->launchApp(productCode)) {
      if (ingest) ingest->sendAnalyticsEvent("", "Boot Strap", "launch", "app", "app-store", {});
      compat::sleepMs(kAppProvisioningLaunchWaitMs);
    } else if (ingest) {
      ingest->sendAnalyticsEvent("", "Boot Strap", "launch", "app", "app-store:failed", {});
    }
    setCurrentState(TERMINATE_BOSK);
    return;
  }

  ProcessUtils::openApplication(appStoreProductPath, {});
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEvent(std::string(), "bosk-appstore-product-launch");
  if (ingest) ingest->sendAnalyticsEvent("bosk-appstore-product-launch", "Boot Strap", "click", "launch", "app-store", {});
  compat::sleepMs(kAppStoreLaunchWaitMs);
  relaunchFromTempLocation();
  setCurrentState(TERMINATE_BOSK);
}

void WorkflowManager::processTerminateState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // The parent waits for the log collector; the state repeats until it has finished.
  if (!ctx->childProcess && collectingLogs) return;
  if (!ctx->silentMode && !ctx->silentUpdate && ctx->viewMediator) ctx->viewMediator->hideDockIcon();
  compat::sleepMs(kTerminateDelayMs);
  if (relaunchOnTerminate) {
    loadLaunchAgent();
    relaunchFromTempLocation();
  }
  if (!ctx->childProcess && !ctx->silentMode && ctx->surveyManager) ctx->surveyManager->sendSurveyData();
  // The window's loop ends on this state only; a final error ends the run the same way.
  if (getCurrentState() == FATAL_ERROR_STATE) setCurrentState(TERMINATE_BOSK);
  ctx->shuttingDown = true;
  if (ctx->viewMediator) ctx->viewMediator->hideWindow();
  releaseLocks(false);
  if (ctx->viewMediator) ctx->viewMediator->terminateUI();
}

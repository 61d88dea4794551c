// The install thread: hands the desktop application's installation to the package-installation
// library, answers the library's progress callback, reports the outcome and moves the
// workflow on. Also the progress-bar shares of each phase and the timing texts of the events.

#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "app/collaborators/async_product_install_manager.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "compat/platform/identity.h"
#include "compat/platform/settings.h"
#include "foundation/system/effective_uid.h"
#include "foundation/xml/xml_document.h"

namespace {

using Fields = std::map<std::string, std::string>;

constexpr const char* kInstallEndEvent = "OLUC_BOOTSTRAP_INSTALL_END";
// The async products count as this many bytes in the progress-bar shares.
constexpr uint64_t kAsyncProductsSize = 145000000;
// The first points of the progress bar belong to the library download.
constexpr float kLibraryDownloadShare = 5;
// What subAction holds between callbacks about the download phase.
constexpr int32_t kSubActionDownloading = 1;
constexpr int32_t kSubActionDownloadDone = 6;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

std::string workflowName() {
  Ingest* ingest = Ingest::getInstance();
  return ingest ? ingest->getInstallWorkflowName() : std::string();
}

// The data XML "<data><sourcePath>value</sourcePath></data>"; empty when a step fails.
std::string sourcePathDataXml(const std::string& sourcePath) {
  XmlDocument document;
  XmlNode root = nullptr;
  std::string text;
  if (!document.loadString("<data/>") || !document.getRootNode(root) ||
      !document.addChild("sourcePath", sourcePath, root) || !document.toString(text))
    return {};
  return text;
}

// The library's result text, added to fields when it came back; freed here.
std::string takeInstallStatus(const QirLibrary& library, Fields& fields, const std::string& name) {
  if (!library.getInstallStatus) return {};
  char* text = nullptr;
  library.getInstallStatus(&text);
  std::string result = text ? text : "";
  if (text) {
    if (Ingest* ingest = Ingest::getInstance()) ingest->addQIRStatusData(result, fields, name);
    if (library.freeString) library.freeString(&text);
  }
  return result;
}

// The status of a run that a quit ended during the installation: the library's failure when it
// failed, else the quit's, also when the library answered that it installed.
int32_t cancelledRunStatus(int32_t status) {
  return status == kQirStatusInstalled || status == kQirStatusNoUpdateNeeded ? kErrorDownloadCanceled : status;
}

}  // namespace

std::string WorkflowManager::getEventElapsedTime(const std::string& eventName, bool inMilliseconds) const {
  const int64_t start = eventName == kInstallEndEvent ? installStartTime : downloadStartTime;
  const int64_t now = nowSeconds();
  if (now <= 0 || start <= 0 || start >= now) return {};
  return std::to_string((now - start) * (inMilliseconds ? 1000 : 1));
}

void WorkflowManager::updateInstallWeightage(int64_t oluSize) {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside updateInstallWeightage, OLU Size : %ld",
         static_cast<long>(oluSize));
  uint64_t olu = 100;
  uint64_t async = 0;
  uint64_t product = 0;
  if (ctx->configXml.isInAppInstaller()) {
    const uint64_t productSize = ctx->configXml.getProductSize();
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside updateInstallWeightage, productSize : %ld",
           static_cast<long>(productSize));
    const uint64_t total = static_cast<uint64_t>(oluSize) + productSize + kAsyncProductsSize;
    olu = static_cast<uint64_t>(oluSize) * 100 / total;
    async = kAsyncProductsSize * 100 / total;
    product = 100 - olu - async;
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Inside updateInstallWeightage, oluInstallWeightage : %llu , asyncInstallWeightage : %llu "
           ",productWeightage : %llu",
           static_cast<unsigned long long>(olu), static_cast<unsigned long long>(async),
           static_cast<unsigned long long>(product));
  } else if (ctx->asyncProductInstallManager && ctx->asyncProductInstallManager->isAsyncInstallSupported()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside updateInstallWeightage, installWeightage is default");
    return;
  }
  // Written by hand: the page reads the members in this order, each as a string of digits.
  const std::string json = "{\"oluWeightage\":\"" + std::to_string(olu) + "\",\"asyncWeightage\":\"" +
                           std::to_string(async) + "\",\"productWeightage\":\"" + std::to_string(product) + "\"}";
  if (ctx->viewMediator) ctx->viewMediator->updateInstallWeightage(json);
}

void* WorkflowManager::InstallThreadProc(void*) {
  ZUVUUtils::setCurrentThreadName("InstallThread");
  const uid_t euid = ::geteuid();
  const uid_t uid = ::getuid();
  // The kernel's effective uid, not the root seam: the change is the process's, and the layer's
  // calls on other threads wait for it (ProcessIdsChange) instead of running half as another.
  if (euid != 0 && euid != uid) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Mismatch in euid: %d and uid:%d", static_cast<int>(euid),
           static_cast<int>(uid));
    const compat::nolinks::ProcessIdsChange changing;
    if (::seteuid(uid) != 0) {
      // Nothing else to do: the installation then runs with the identity it has.
    }
    zuvu::noteEffectiveUidChanged();
  }
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->workflowManager) return nullptr;
  ctx->workflowManager->runInstallation();
  return nullptr;
}

void WorkflowManager::runInstallation() {
  ApplicationContext* ctx = context();
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Installing latest Dazuz Udurod");
  // Read and reset in one go: a quit taken before this point starts no installation, and one
  // taken after it leaves its cancel for the library's next callback.
  bool quitBeforeStart = false;
  updateWorkflowData([&](WorkflowData& d) {
    quitBeforeStart = d.installCancelled != 0;
    d.subAction = quitBeforeStart ? kSubActionCancel : 0;
  });

  // The texts stay alive until the library returns.
  const std::string proxyUserName = ctx->proxyUserName;
  const std::string proxyPassword = ctx->proxyPassword;
  QirStartParams params{};
  params.installerMode = ctx->installerMode;
  params.progressCallback = &WorkflowManager::updateProgressCallbackProc;
  params.applicationXml = applicationInfo.applicationXml.c_str();
  params.proxyUserName = proxyUserName.c_str();
  params.proxyPassword = proxyPassword.c_str();
  void* outSlot = nullptr;

  int32_t status = kErrorGeneral;
  std::string sourcePath;
  ctx->commandLine.getArgumentValue("sourcePath", sourcePath);
  if (quitBeforeStart) {
    status = kQirStatusCancelled;
  } else if (!sourcePath.empty() && ctx->installerMode == kInstallerModeEsd) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Passing sourcePath information to QIR");
    const std::string dataXml = sourcePathDataXml(sourcePath);
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside InstallThreadProc. Passing dataXML to QIR: %s",
           dataXml.c_str());
    if (qirLibrary.startWorkflowWithData)
      status = qirLibrary.startWorkflowWithData(&params, dataXml.c_str(), &outSlot);
    else
      setErrorDescription("InvalidQIR");
  } else if (qirLibrary.startWorkflow) {
    status = qirLibrary.startWorkflow(&params, &outSlot);
  } else {
    setErrorDescription("InvalidQIR");
  }

  // The library's word is held against the machine: an installation that says it installed
  // but left no desktop application has failed, and nothing would be there to hand over to.
  if (status == kQirStatusInstalled && !FileUtils::fileExists(LUDManager::applicationExecutable())) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           "OLU installation reported success but placed no desktop application at %s",
           LUDManager::applicationExecutable().c_str());
    status = kErrorFileNotFound;
  }
  // A quit ends the run unfinished whatever the library answered: the steps after this one
  // never run, so the run's status is the quit's (or the failure that came first), never the
  // library's "installed".
  bool cancelled = false;
  updateWorkflowData([&](WorkflowData& d) {
    cancelled = status == kQirStatusCancelled || d.installCancelled;
    d.errorCode = cancelled ? cancelledRunStatus(status) : status;
  });
  const std::string name = errorCodeToName(status);
  const std::string value = std::to_string(getProgressData().overallProgress);
  const std::string workflow = workflowName();
  const std::string installTime = getEventElapsedTime(kInstallEndEvent, true);
  const std::string totalTime = getEventElapsedTime("", false);
  Fields fields;
  auto addTimes = [&] {
    fields["trn.product"] = "install";
    fields["trn.quantity"] = installTime;
    fields["lui.totalTime"] = totalTime;
  };
  Ingest* ingest = Ingest::getInstance();
  VODWrapper* vod = VODWrapper::getInstance();

  if (cancelled) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Installation of OLU is cancelled");
    fields["event.value"] = value;
    addTimes();
    if (ingest && ingest->installStarted)
      ingest->sendErrorEvent("", workflow, "cancel", status, "install", name, 0, fields);
    setCurrentState(TERMINATE_BOSK);
  } else if (status != kQirStatusInstalled && status != kQirStatusNoUpdateNeeded) {
    fields["event.value"] = value;
    const std::string resultText = takeInstallStatus(qirLibrary, fields, name);
    if (vod) {
      if (!resultText.empty()) vod->resultText = resultText;
      vod->sendInstallFatalErrorEvent(name);
    }
    addTimes();
    if (ingest && ingest->installStarted)
      ingest->sendErrorEvent("OLUC_BOOTSTRAP_INSTALL_FATAL_ERROR", workflow, "error", status, "install", name, 0, fields);
    // The alert is up before the state that ends the run: the workflow's thread then waits for
    // its answer (or a quit). The other way round, a step of that thread in between ended the run
    // under the alert, hid the window and left nobody to take the answer or a signal's quit.
    setWorkflowError(status, false);
    if (getCurrentState() != TERMINATE_BOSK) setCurrentState(FATAL_ERROR_STATE);
  } else {
    if (status == kQirStatusInstalled) {
      takeInstallStatus(qirLibrary, fields, name);
      if (vod) vod->sendInstallEndEvent();
      addTimes();
      if (ingest && ingest->installStarted)
        ingest->sendAnalyticsEvent(kInstallEndEvent, workflow, "install", "end", value, fields);
      qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "OLU installation is completed successfully");
    } else {
      qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "LUD update not available");
      updateWorkflowData([](WorkflowData& d) { d.oluInstallPerformed = 0; });
    }
    // A quit taken since the check above found the state still INSTALLING_OLU and left the end
    // to this thread: the run ends here, as a cancelled one.
    bool quitMeanwhile = false;
    updateWorkflowData([&](WorkflowData& d) {
      quitMeanwhile = d.installCancelled != 0;
      d.errorCode = quitMeanwhile ? cancelledRunStatus(status) : kErrorNone;
      d.state = quitMeanwhile ? TERMINATE_BOSK : POST_OLU_INSTALL_ADMIN;
    });
    if (quitMeanwhile)
      qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr,
             "Installation of OLU ended, but the run was quit meanwhile; ending with %d",
             static_cast<int>(kErrorDownloadCanceled));
  }
  syncWorkflowData();
}

int32_t WorkflowManager::updateProgressCallbackProc(QirProgressInfo* info) {
  if (!info) return kQirAnswerNoRecord;
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->workflowManager) return kQirAnswerContinue;
  return ctx->workflowManager->answerProgress(*info);
}

int32_t WorkflowManager::answerProgress(QirProgressInfo& info) {
  ApplicationContext* ctx = context();
  // The answer the user chose while a dialog was up.
  switch (getSubAction()) {
    case kSubActionWait:
      if (info.kind != kQirProgress) return kQirAnswerWait;
      break;
    case kSubActionResume:
      setSubAction(0);
      syncWorkflowData();
      return kQirAnswerResume;
    case kSubActionCancel:
      if (info.kind == kQirProgress) break;
      setSubAction(0);
      syncWorkflowData();
      return kQirAnswerCancel;
    case kSubActionRetry:
      setSubAction(0);
      if (info.errorCode == kQirStatusProxyAuth) {
        retryProxyUserName_ = ctx->proxyUserName;
        retryProxyPassword_ = ctx->proxyPassword;
        info.proxyUserName = retryProxyUserName_.c_str();
        info.proxyPassword = retryProxyPassword_.c_str();
      }
      syncWorkflowData();
      return kQirAnswerRetry;
    default:
      break;
  }

  const std::string value = std::to_string(getProgressData().overallProgress);
  const std::string workflow = workflowName();
  Ingest* ingest = Ingest::getInstance();
  VODWrapper* vod = VODWrapper::getInstance();
  switch (info.kind) {
    case kQirDownloadStarted:
      setSubAction(kSubActionDownloading);
      downloadStartTime = nowSeconds();
      syncWorkflowData();
      if (vod) vod->sendDownloadStartEvent();
      if (ingest) {
        ingest->sendAnalyticsEvent("OLUC_BOOTSTRAP_DL_START", workflow, "download", "start", value, {});
        ingest->downloadStarted = true;
      }
      return kQirAnswerContinue;
    case kQirDownloadEnded: {
      setSubAction(kSubActionDownloadDone);
      syncWorkflowData();
      if (vod) vod->sendDownloadEndEvent();
      const Fields fields{{"trn.product", "download"}, {"trn.quantity", getEventElapsedTime("", true)}};
      if (ingest && ingest->downloadStarted)
        ingest->sendAnalyticsEvent("OLUC_BOOTSTRAP_DL_END", workflow, "download", "end", value, fields);
      return kQirAnswerContinue;
    }
    case kQirDownloadFailed: {
      setSubAction(kSubActionDownloadDone);
      syncWorkflowData();
      const std::string name = errorCodeToName(info.errorCode);
      const std::string subName = errorCodeToName(info.subErrorCode);
      const Fields fields{{"event.value", value},
                          {"trn.product", "download"},
                          {"trn.quantity", getEventElapsedTime("", true)}};
      const bool cancelled = info.errorCode == kQirStatusCancelled;
      if (vod) vod->sendDownloadFatalErrorEvent(name, subName, cancelled);
      if (ingest && ingest->downloadStarted)
        ingest->sendErrorEvent("OLUC_BOOTSTRAP_DL_FATAL_ERROR", workflow, cancelled ? "cancel" : "error",
                               info.errorCode, "download", name, info.subErrorCode, fields);
      return kQirAnswerContinue;
    }
    case kQirInstallStarted:
      if (vod) vod->sendInstallStartEvent();
      installStartTime = nowSeconds();
      if (ingest) {
        ingest->sendAnalyticsEvent("OLUC_BOOTSTRAP_INSTALL_START", workflow, "install", "start", value, {});
        ingest->installStarted = true;
      }
      [[fallthrough]];
    default:
      break;
  }

  if (info.errorCode != 0) {
    const bool retryable = info.retryable != 0;
    // The dialog is shown first; its buttons then set the answer of a later callback.
    if (retryable) setSubAction(kSubActionWait);
    setWorkflowError(info.errorCode, retryable);
    return retryable ? kQirAnswerWait : kQirAnswerCancel;
  }
  updateWorkflowData([](WorkflowData& d) { d.errorCode = kErrorNone; });
  syncWorkflowData();
  setProgress(static_cast<int32_t>(info.progress * (100 - kLibraryDownloadShare) / 100 + kLibraryDownloadShare));
  return kQirAnswerContinue;
}

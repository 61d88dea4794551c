// Recording an installer error and showing its dialog (or, in silent mode, ending the run).

#include <cstdio>
#include <string>
#include <vector>

#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"

namespace {

// The letter in front of a displayed code: 1 "P", 2 "C", 3 "K", else none.
std::string errorClassLetter(int errorClass) {
  // A class outside 1..3 gives an empty prefix, so the displayed text is the bare code.
  switch (errorClass) {
    case 1:
      return "P";
    case 2:
      return "C";
    case 3:
      return "K";
    default:
      return {};
  }
}

// Classes of a displayed error code.
constexpr int kErrorClassInstaller = 1;
constexpr int kErrorClassSystem = 3;

// With no context the mediator is null, so callers skip the view call but still record and sync
// the data.
ViewMediatorBase* mediator(ApplicationContext* ctx) { return ctx ? ctx->viewMediator.get() : nullptr; }

}  // namespace

// Records the code and flag, then picks the dialog: the table's dialog, replaced in the special
// cases below. It hands that to showErrorAlert, which sets errorCode back to none once a dialog is
// up. kErrorNone stops after recording, so clearing an error shows nothing.
void WorkflowManager::setWorkflowError(int code, bool flag) {
  updateWorkflowData([&](WorkflowData& d) {
    d.errorCode = code;
    d.errorFlag = flag ? 1 : 0;
  });
  if (code == kErrorNone) return;

  ApplicationContext* ctx = context();
  std::string codeText = std::to_string(code);
  std::string errorParam;
  int errorClass = kErrorClassInstaller;
  // The flag becomes the dialog's button set and, through showErrorAlert, errorFlag again.
  const int buttonsKind = flag ? 1 : 0;
  ErrorDialog dialog = errorDialogFor(code);

  switch (code) {
    case kErrorGeneral:
    case kErrorOtherInstallerRunning:
      // When the temporary folder is unusable, codes 1 and 81 are shown as system code K702 with
      // the tmp-folder dialog instead of their own.
      if (!isTmpAccessible()) {
        std::string privateTmp, tmp;
        // Each check is optional. A missing one leaves its part empty, giving for example
        // "privateTmp:||tmp:".
        if (tmpFolderChecks.privateTmpPermission) tmpFolderChecks.privateTmpPermission(privateTmp);
        if (tmpFolderChecks.tmpPermission) tmpFolderChecks.tmpPermission(tmp);
        setErrorDescription("privateTmp:" + privateTmp + "||" + "tmp:" + tmp);
        codeText = std::to_string(kErrorTmpInaccessible);
        errorClass = kErrorClassSystem;
        dialog = tmpFolderErrorDialog();
      }
      break;
    case kErrorIncompatibleOS:
      // Only the ESD installer with an LUD-only configuration gets the compatibility dialog, with
      // the application version as its parameter.
      if (ctx && ctx->installerMode == kInstallerModeEsd && ctx->configXml.isLUDOnly()) {
        dialog.dialogKey = "lui.error.init.compatibility.esd";
        errorParam = applicationInfo.applicationVersion;
      }
      // With an empty code text, silent mode prints an empty code before the run ends.
      if (isSilentMode()) codeText.clear();
      break;
    case kErrorNetworkUnavailable:
      // The table's fixes are dropped. showNetworkErrorAlert appends its own and picks the key,
      // and the title key is built from that key, for example
      // lui.error.generic.networkUnavailable.title.
      dialog.fixes.clear();
      showNetworkErrorAlert(dialog.dialogKey, dialog.fixes);
      dialog.titleKey = dialog.dialogKey + ".title";
      break;
    case kErrorProxyAuthenticationRequired:
      // Only a proxy error with the flag set goes to the prompt. Without the flag it falls through
      // to the ordinary dialog.
      if (flag) {
        // No dialog: the user is asked for the proxy credentials, and the answer (UI action 1)
        // retries.
        qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Prompting for proxy credentials");
        setSubAction(kSubActionWait);
        if (ViewMediatorBase* view = mediator(ctx)) view->showProxyAlert();
        syncWorkflowData();
        return;
      }
      break;
    default:
      break;
  }

  // Every path except the proxy prompt ends here, with no more-info link and no extra description.
  showErrorAlert(dialog.dialogKey, buttonsKind, codeText, errorParam, dialog.titleKey, std::string(), false,
                 dialog.fixes, errorClass, std::string());
}

// Silent mode ends the run at once. While logs are being collected, nothing is shown or recorded,
// and errorCode keeps what the caller set. Otherwise the dialog state is recorded before the view
// is asked, and then synced.
void WorkflowManager::showErrorAlert(const std::string& dialogKey, int buttonsKind, const std::string& codeText,
                                     const std::string& errorParam, const std::string& titleKey,
                                     const std::string& moreInfoLink, bool appendParamsAtEnd,
                                     const std::vector<std::string>& fixes, int errorClass,
                                     const std::string& additionalDescription) {
  if (isSilentMode()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Inside showErrorAlert. Skipping errorAlert for %s as installer is running in silent mode",
           dialogKey.c_str());
    // Flushed so the code reaches anyone reading stdout before the run terminates.
    std::printf("Installation failed with error code: %s\n", codeText.c_str());
    std::fflush(stdout);
    setCurrentState(TERMINATE_BOSK);
    return;
  }
  if (collectingLogs) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Inside showErrorAlert. Skipping errorAlert for %s as installer is collecting logs", dialogKey.c_str());
    return;
  }
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside showErrorAlert. Showing errorAlert for %s",
         dialogKey.c_str());
  setCurrentUIAction(kUIActionDialogShown);
  updateWorkflowData([&](WorkflowData& d) {
    // From here on the code lives only as the displayed text.
    d.errorCode = kErrorNone;
    d.errorFlag = buttonsKind != 0 ? 1 : 0;
    // Class 3 and code 702 store "K702". An empty code text leaves the previous text in place.
    if (!codeText.empty()) setWorkflowText(d.errorCodeText, errorClassLetter(errorClass) + codeText);
  });
  if (ViewMediatorBase* view = mediator(context()))
    view->showErrorAlert(dialogKey, buttonsKind, codeText, errorParam, titleKey, moreInfoLink, appendParamsAtEnd,
                         fixes, additionalDescription);
  syncWorkflowData();
}

// Unlike showErrorAlert, silent mode here does nothing: no print and no state change. errorFlag is
// set to 1 whatever buttonsKind is.
void WorkflowManager::showProductErrorAlert(const std::string& dialogKey, const std::string& titleKey,
                                            const std::string& codeText, int errorClass,
                                            const std::string& errorParam, int buttonsKind) {
  if (isSilentMode()) return;
  setCurrentUIAction(kUIActionDialogShown);
  updateWorkflowData([&](WorkflowData& d) {
    d.errorCode = kErrorNone;
    d.errorFlag = 1;
    if (!codeText.empty()) setWorkflowText(d.errorCodeText, errorClassLetter(errorClass) + codeText);
  });
  if (ViewMediatorBase* view = mediator(context()))
    view->showConfirmationAlert(dialogKey, titleKey, errorParam, buttonsKind);
  syncWorkflowData();
}

void WorkflowManager::showNetworkErrorAlert(std::string& dialogKey, std::vector<std::string>& fixes) {
  ApplicationContext* ctx = context();
  constexpr int32_t kNetworkReachable = 1;
  // With no context or user profile the state is 0, which counts as unreachable and gives the
  // network-unavailable dialog. Fixes are appended, so callers pass a cleared list.
  const int32_t state = ctx && ctx->userProfile ? ctx->userProfile->getCDNNetworkState(false) : 0;
  if (state == kNetworkReachable) {
    dialogKey = "lui.error.generic.serverUnreachable";
    // ctx cannot be null here, because a reachable state comes only from its user profile.
    if (ctx->configXml.isStageEnvironment()) fixes.emplace_back("checkVPN");
    fixes.emplace_back("checkFirewall");
    fixes.emplace_back("disableAntivirus");
  } else {
    dialogKey = "lui.error.generic.networkUnavailable";
    fixes.emplace_back("checkNetwork");
  }
}

// Text longer than 99 characters is cut by setWorkflowText. The detail below has no such limit,
// since it travels after the fixed image.
void WorkflowManager::setErrorDescription(const std::string& text) {
  updateWorkflowData([&](WorkflowData& d) { setWorkflowText(d.errorDescription, text); });
}

void WorkflowManager::setErrorCodeText(const std::string& text) {
  updateWorkflowData([&](WorkflowData& d) { setWorkflowText(d.errorCodeText, text); });
}

void WorkflowManager::setErrorDetail(const std::string& text) {
  updateWorkflowData([&](WorkflowData& d) { d.errorDetail = text; });
}

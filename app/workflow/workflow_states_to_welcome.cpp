// Handlers of the states from the machine-wide locks to the welcome screen. They run in the
// non-elevated parent only.

#include "app/collaborators/ingest.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/other_installer_handler.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/application_context.h"
#include "app/context/browser_command.h"
#include "app/products/products_data.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_events.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"
#include "foundation/system/os_info.h"

namespace ev = workflow_events;

namespace {

// The oldest system each kind of run supports.
constexpr OSVersion kMinimumOS{10, 12, 0};
// Both ESD modes, plain and OEM, use this lower minimum.
constexpr OSVersion kMinimumOSEsd{10, 7, 0};

// The last OS major version on which a root parent may skip the welcome screen, and the
// first that shows the login-item note.
constexpr int64_t kLastMajorWithoutWelcome = 12;
// Together the two values split behaviour at 12 and 13: a root parent on 12 or lower may skip the
// welcome screen, and from 13 up the welcome screen gets the login-item note.
constexpr int64_t kFirstMajorWithLoginItemInfo = 13;

// Compares major, then minor, then patch, and returns true only when a is strictly older. For
// example, 10.11.6 against 10.12.0 has equal majors and 11 < 12, so it is older. 10.12.0 against
// itself is not older, so the minimum version itself passes.
bool isOlder(const OSVersion& a, const OSVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  if (a.minor != b.minor) return a.minor < b.minor;
  return a.patch < b.patch;
}

}  // namespace

// The spinner screen is set before the lock attempt, whatever the outcome. Only the
// busy-bootstrapper result is handled here: silent runs fail outright, and interactive runs start
// the other-installer handler in mode 1 and wait in this state for the page.
void WorkflowManager::processAcquireLocksState() {
  ApplicationContext* ctx = context();
  setCurrentScreen(SPINNER_BEFORE_WELCOME_SCREEN);
  if (acquireBoskLock()) {
    setCurrentState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    if (!isSilentMode() && ctx)
      if (OtherInstallerHandler* handler = ctx->getOtherInstallerHandler()) handler->start(0);
    return;
  }
  if (lockResult != kLockResultBootstrapperBusy) return;  // acquireBoskLock raised its error
  if (isSilentMode()) {
    setErrorDescription("BootsrapperLockAcquireFailed");
    setWorkflowError(kErrorOtherInstallerRunning, true);
    return;
  }
  if (ctx)
    if (OtherInstallerHandler* handler = ctx->getOtherInstallerHandler()) handler->start(1);
  // The state stays; a retry runs it again with the longer lock wait.
  setCurrentUIAction(kUIActionDialogShown);
}

// Three checks run in order, and the first failure ends the pass: case-sensitive volumes, then the
// architecture of an ESD package, then the minimum OS version.
void WorkflowManager::processCheckGeneralSystemRequirementsState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  OSVersion os;
  GetCurrentOSVersion(os);
  const bool esd = ctx->installerMode == kInstallerModeEsd || ctx->installerMode == kInstallerModeOemEsd;
  const OSVersion minimum = esd ? kMinimumOSEsd : kMinimumOS;

  std::string userFolder;
  bool userCaseSensitive = false;
  bool rootCaseSensitive = false;
  // The check only blocks when every query succeeds. If the folder lookup or either sensitivity
  // query fails, the volumes are not treated as case-sensitive. When both volumes are
  // case-sensitive, the drive message is logged.
  if (FileUtils::getFolderPath(folder_type::kZuvuUser, userFolder) &&
      FileUtils::isVolumeCaseSensitive(userFolder, userCaseSensitive) &&
      FileUtils::isVolumeCaseSensitive(compat::paths::machine("/"), rootCaseSensitive) &&
      (userCaseSensitive || rootCaseSensitive)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr,
           rootCaseSensitive ? "Drive is Case sensitive. Cannot Install."
                             : "User folder is Case sensitive. Cannot Install.");
    setWorkflowError(kErrorCaseSensitiveVolume, false);
    return;
  }

  // Only the plain ESD mode is checked here, not OEM ESD: an Apple-silicon machine is rejected
  // when the package platform is anything other than "macarm64".
  if (ctx->installerMode == kInstallerModeEsd && ApplicationContext::isAppleSiliconMachine() &&
      applicationInfo.platform != "macarm64") {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "The application is not supported on macarm64.");
    setWorkflowError(kErrorInvalidArchitecture, false);
    return;
  }

  // For an old OS, a silent run sets the error directly, and an interactive run shows an alert
  // whose text depends on whether a legacy installer is available. In both cases the state stays
  // where it is and the event is reported.
  if (isOlder(os, minimum)) {
    if (isSilentMode()) {
      setWorkflowError(kErrorIncompatibleOS, false);
    } else {
      const bool legacy = ctx->configXml.isLegacyLodrinAvailable();
      setErrorDescription("older-os");
      showErrorAlert(legacy ? "lui.error.init.compatibility.osVersion.misMatch.lodrinOneAvailable.mac"
                            : "lui.error.init.compatibility.osVersion.misMatch.upgradeOS",
                     legacy ? 5 : 0, std::to_string(kErrorIncompatibleOS), std::string(), "lui.error.install.title",
                     std::string(), false, {}, 3, std::string());
    }
    ev::analytics("", "Boot Strap", "detect", "lu-installer", "older-os");
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_WARN, nullptr, "Current OS is not supported.");
    return;
  }
  setCurrentState(CHECK_FOR_PROXY);
}

void WorkflowManager::processCheckForProxyState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (UserProfile* profile = ctx->userProfile.get()) {
    // The wrapper is made ready before credentials are read from it; setProxyCredentials then
    // stores them in the context fields that are handed to the view, VOD and Ingest.
    profile->initializeZynWrapper();
    profile->waitForZynReady();
    if (profile->getProxyCredentials()) {
      profile->setProxyCredentials();
      if (ctx->viewMediator) ctx->viewMediator->setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
      if (VODWrapper* vod = VODWrapper::getInstance()) vod->setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
      if (Ingest* ingest = Ingest::getInstance()) ingest->setProxyCredentials(ctx->proxyUserName, ctx->proxyPassword);
    }
  }
  // A silent run goes straight to the installation: no screens, no sign-in.
  setCurrentState(ctx->silentMode ? DOWNLOAD_AND_LOAD_QIR : CHECK_FOR_NETWORK);
}

void WorkflowManager::processNetworkCheckState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  if (ctx->viewMediator) ctx->viewMediator->showSpinnerScreen(kSpinnerScreen);
  // Without a user profile the network counts as normal.
  const int32_t state = ctx->userProfile ? ctx->userProfile->getNetworkState() : kNetworkNormal;
  // The state stays while the proxy alert is up. The proxy-credentials UI action pushes the
  // credentials out, and its retry moves CHECK_FOR_NETWORK straight on to
  // CHECK_ALREADY_INSTALLED_PRODUCT.
  if (state == kNetworkProxyAuthRequired) {
    if (ctx->viewMediator) ctx->viewMediator->showProxyAlert();
    return;
  }
  if (state == kNetworkOffline) {
    handleNetworkFailure(std::string());
    return;
  }
  setCurrentState(CHECK_ALREADY_INSTALLED_PRODUCT);
}

void WorkflowManager::processCheckAlreadyInstalledProductState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // An LUD-only run neither fetches products nor looks for an installed product.
  if (ctx->configXml.isLUDOnly()) {
    setCurrentState(SHOW_WELCOME_SCREEN);
    return;
  }
  if (ctx->productsData) ctx->productsData->fetchProductsData(ctx->configXml.getSapCode(), true);
  // When an installed product is found, the workflow goes to launching it instead of the welcome
  // screen.
  setCurrentState(detectInstalledProduct() ? LAUNCH_ALREADY_INSTALLED_PRODUCT : SHOW_WELCOME_SCREEN);
}

void WorkflowManager::processShowWelcomeScreenState() {
  ApplicationContext* ctx = context();
  if (!ctx) return;
  ViewMediatorBase* view = ctx->viewMediator.get();
  if (view) view->loadMessagingClient();
  const bool root = ctx->isAdmin;
  OSVersion os;
  GetCurrentOSVersion(os);

  const bool webSso = ctx->configXml.isWebSsoEnabledMac();
  const bool ssoCandidate = ctx->configXml.hasUserGuidOrFlag() || webSso;
  const bool signedIn = ctx->userProfile && ctx->userProfile->checkIfUserLoggedIn();
  // The stored value later decides whether processStartSigninWorkflowState skips the sign-in.
  alreadySignedIn = signedIn;

  bool showSso = false;
  if (signedIn) {
    ev::service("bosk-already-signed-in");
    ev::analytics("bosk-already-signed-in", "Elevation+SSO", "check", "signed-on-device", "yes");
  } else {
    ev::analytics("", "Elevation+SSO", "check", "signed-on-device", "no");
    ev::analytics("", "Elevation+SSO", "check", "signed-on-web", ctx->configXml.hasUserGuidOrFlag() ? "yes" : "no");
    // ssoCandidate already includes webSso, so this branch is taken whenever web SSO is enabled.
    // The next branch therefore covers only a user GUID or flag without web SSO, and shows SSO
    // only when the configured browser is installed.
    if (ssoCandidate && webSso) {
      ev::analytics("bosk-webSSO-welcome", "Elevation+SSO", "check", "sso-experience", "yes",
                    {{"trn.product", "default-sso"}});
      showSso = true;
    } else if (ssoCandidate) {
      std::string browserError;
      const std::string browser = ctx->userProfile ? ctx->userProfile->getWebSSOBrowser() : std::string();
      if (isBrowserInstalled(browser, browserError)) {
        ev::analytics("bosk-webSSO-welcome", "Elevation+SSO", "check", "sso-experience", "yes",
                      {{"trn.product", "signed-on-web"}});
        showSso = true;
      } else {
        ev::service("bosk-webSSO-skipped");
        ev::analytics("bosk-webSSO-skipped", "Elevation+SSO", "check", "sso-experience", "skipped",
                      {{"event.error_type", "qev"}, {"event.error_desc", browserError}});
      }
    } else {
      ev::service("bosk-welcome-skipped");
      ev::analytics("bosk-welcome-skipped", "Elevation+SSO", "check", "sso-experience", "no");
    }
  }

  // For example, a root parent on major 12 with no SSO skips the welcome screen, while the same
  // parent on major 13 is shown it. Skipping needs the gateway to initialise from the command
  // line; if it does not, the result is a general error.
  if (root && !showSso && os.major <= kLastMajorWithoutWelcome) {
    // A root parent needs no elevation note and nothing else to say: straight to sign-in.
    if (ctx->messageGateway && ctx->messageGateway->InitMessageGateway(ctx->commandLine)) {
      setCurrentState(START_SIGNIN_WORKFLOW);
      return;
    }
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Some error occured in initializing MessageGateway.");
    setErrorDescription("OtherProcessInactive" +
                        (ctx->messageGateway ? ctx->messageGateway->lastErrorText() : std::string()));
    setWorkflowError(kErrorGeneral, false);
    return;
  }

  ev::service("bosk-welcome");
  ev::analytics("bosk-welcome", "Elevation+SSO", "render", "welcome-page");
  // A non-root parent gets the elevation note (first argument). The login-item note is shown from
  // major 13.
  if (view) view->showWelcomeScreen(!root, showSso, os.major >= kFirstMajorWithLoginItemInfo);
  setCurrentState(SHOWING_WELCOME_SCREEN);
}

// Installed-product detection, the handling of network and desktop-service failures, and the
// loading of the desktop application's launch agent.

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app/collaborators/brakt_exec_interface.h"
#include "app/collaborators/ingest.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/application_context.h"
#include "app/products/products_data.h"
#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_events.h"
#include "app/workflow/workflow_log.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/clock.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/spawn.h"

namespace ev = workflow_events;

namespace {

constexpr const char* kAppProvisioningCode = "BRAKT";
constexpr const char* kLaunchAgentName = "com.orvix.OrvixLumora.plist";
constexpr int32_t kDesktopServiceErrorCode = 711;
// Failures on the sign-in screens that restart sign-in before the network dialog shows.
constexpr int32_t kSignInRestarts = 2;
constexpr int64_t kSignInRestartPauseMs = 1000;
// How long the run waits for the console user's launchctl to load the agent.
constexpr int64_t kLaunchAgentLoadWaitMs = 10000;

// True only for the screens on which a network failure may restart sign-in;
// SPINNER_AFTER_ZUZU_TYPE3, SPINNER_AFTER_ZUZU_SCREEN and every other screen give false.
bool isSignInScreen(int32_t screen) {
  switch (screen) {
    case SPINNER_BETWEEN_WELCOME_ZUZU:
    case ZUZU_SCREEN:
    case SPINNER_BEFORE_ZUZU_TYPE3:
    case SPINNER_BEFORE_WEBSSO_POLLING_SCREEN:
    case SPINNER_AFTER_WEBSSO_POLLING_SCREEN:
      return true;
    default:
      return false;
  }
}

// Joins the arguments with single spaces for the log line, so {"a", "load", "-wF", "b"} gives "a
// load -wF b"; an empty vector gives an empty string.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

// Only the kAppProvisioningCode configuration can report an installed product, and only when the
// user's plan is on the detect-and-launch list. Any other configuration runs the app-store lookup
// for its side effect and still returns false, as does a missing context.
bool WorkflowManager::detectInstalledProduct() {
  ApplicationContext* ctx = context();
  if (!ctx) return false;
  if (ctx->configXml.getSapCode() == kAppProvisioningCode) {
    if (!ctx->configXml.isUserPlanInDetectAndLaunchPlanList()) return false;
    const bool installed = BraktExecInterface::getInstance()->isAppAlreadyInstalled(kAppProvisioningCode);
    ev::analytics("", "Boot Strap", "detect", "non-lud-install", installed ? "yes" : "no");
    return installed;
  }
  // The lookup may set appStoreProductPath, but its outcome never changes this method's result.
  findAppStoreInstalledProduct();
  return false;
}

// Resolves the bundle id to an app bundle, then to its executable, and accepts it only if that
// path exists and is not a directory. With no context, products data or bundle id it returns
// without an event; past that point each outcome sends one analytics event, "yes" or "no", tagged
// with the bundle id.
void WorkflowManager::findAppStoreInstalledProduct() {
  ApplicationContext* ctx = context();
  std::string bundleId;
  if (!ctx || !ctx->productsData || !ctx->productsData->getBundleId(bundleId)) return;
  std::string bundlePath;
  std::string executable;
  bool isDirectory = false;
  if (FileUtils::getAppPathForBundleIdentifier(bundleId, bundlePath) &&
      FileUtils::getBundleExecutablePath(bundlePath, executable) &&
      FileUtils::fileExistsAtPath(executable, isDirectory) && !isDirectory) {
    appStoreProductPath = executable;
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "Found product launch path : %s", executable.c_str());
    ev::service("bosk-appstore-installed-product");
    ev::analytics("bosk-appstore-installed-product", "Boot Strap", "detect", "non-lud-install", "yes",
                  {{"event.build", bundleId}});
    return;
  }
  ev::analytics("bosk-appstore-installed-product", "Boot Strap", "detect", "non-lud-install", "no",
                {{"event.build", bundleId}});
}

// On a sign-in screen the first kSignInRestarts failures restart sign-in after a pause.
// networkRetryCount is read before it is incremented, so counts 0 and 1 restart and the third
// failure (count 2) falls through to the error, which resets the counter. If the pending UI action
// does not let the step go on, only the record is synced, though the failure was still counted.
void WorkflowManager::handleNetworkFailure(const std::string& detail) {
  ApplicationContext* ctx = context();
  const bool onSignIn = isSignInScreen(getWorkflowData().screen);
  if (onSignIn) {
    const int32_t count = networkRetryCount++;
    if (count < kSignInRestarts) {
      if (!executeUIAction()) {
        syncWorkflowData();
        return;
      }
      compat::sleepMs(kSignInRestartPauseMs);
      if (ctx && ctx->viewMediator) ctx->viewMediator->startSignIn();
      return;
    }
  }
  setErrorDetail(detail);
  // Without a context or user profile the state counts as offline, which gives "CDN_SERVER_ERROR"
  // and kErrorNetworkUnavailable.
  const int32_t cdnState = ctx && ctx->userProfile ? ctx->userProfile->getCDNNetworkState(true) : kNetworkOffline;
  setErrorDescription(cdnState == kNetworkNormal ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR");
  // A proxy that wants credentials gets them asked for; the machine is not offline.
  setWorkflowError(cdnState == kNetworkProxyAuthRequired ? kErrorProxyAuthenticationRequired : kErrorNetworkUnavailable,
                   true);
  if (onSignIn) networkRetryCount = 0;
}

// Outside the in-app installer the failure only moves the workflow to POST_PRODUCT_INSTALL. Inside
// it, cancel is re-enabled, the state becomes PRODUCT_INSTALL_ERROR, the no-progress alert offers
// two buttons, and the error event carries the overall progress at that moment as its count.
void WorkflowManager::handleODSConnectionError(const std::string& detail) {
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Inside handleODSConnectionError.");
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->configXml.isInAppInstaller()) {
    setCurrentState(POST_PRODUCT_INSTALL);
    return;
  }
  if (ctx->productInstallManager) ctx->productInstallManager->updateCancelButtonState(true);
  setCurrentState(PRODUCT_INSTALL_ERROR);
  if (ctx->ludManager) ctx->ludManager->launchOLUForWorkflow();
  showErrorAlert("lui.error.product.noProgress", 0, std::string(), std::string(), "lui.error.product.noProgress.title",
                 std::string(), false, {"product.openLUD", "product.quitLaunch"}, 0, std::string());
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendErrorEvent("", "", "error", kDesktopServiceErrorCode, "qev", detail, 0,
                           {{"event.count", std::to_string(getProgressData().overallProgress)}});
}

void WorkflowManager::loadLaunchAgent() {
  std::string support;
  if (!FileUtils::createStandardFolder(folder_type::kLocalApplicationSupport, support, false)) return;
  // The agent is looked for in the LaunchAgents folder beside the application support folder; a
  // missing folder, plist or console user ends the method with only a debug line.
  const std::string plist = support + "/../LaunchAgents/" + kLaunchAgentName;
  if (!FileUtils::fileExists(plist)) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "LaunchdPlist file is not present at %s", plist.c_str());
    return;
  }
  // The agent belongs to the person at the console, not to the (root) installer.
  const std::optional<compat::ConsoleUser>& user = compat::Settings::instance().consoleUser();
  if (!user || user->name.empty()) {
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "getpwuid returned NULL pointer to logged in user");
    return;
  }
  const std::vector<std::string> argv{compat::paths::tool("launchctl"), "load", "-wF", plist};
  qevLog(kWorkflowModule, zuvu::LOG_LEVEL_DEBUG, nullptr, "Running launchctl Command: %s", joined(argv).c_str());
  // Spawned as the console user so launchctl loads the agent into that user's session; a negative
  // pid means the spawn failed and nothing more is done.
  const pid_t pid = zuvu::proc::spawnWith(argv, zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kConsoleUser));
  if (pid < 0) return;
  // The program is the user's, who may keep it running or stop it: the run waits for it only so
  // long, and not past a termination signal or the end of the run. The outcome is not acted on.
  int status = 0;
  bool signaled = false;
  // The predicate ends the wait early once the run is ending, the manager is stopping or the
  // context is shutting down; otherwise the wait gives up after kLaunchAgentLoadWaitMs.
  const auto end = zuvu::proc::waitWithin(pid, kLaunchAgentLoadWaitMs, [this] {
    const ApplicationContext* ctx = context();
    return ApplicationContext::runEnding() || stopping_ || (ctx && ctx->shuttingDown);
  }, status, signaled);
  // Only a finished launchctl passes without a log line; kGaveWay is logged as the run ending and
  // any other result as no longer waiting.
  if (end != zuvu::proc::WaitEnd::kEnded)
    qevLog(kWorkflowModule, zuvu::LOG_LEVEL_INFO, nullptr, "launchctl still runs; not waiting for it %s",
           end == zuvu::proc::WaitEnd::kGaveWay ? "as the run ends" : "any longer");
}

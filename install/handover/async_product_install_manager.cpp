/*
 * Installs async products and relays their progress. From installation media, readProductsXml
 * fills driverXmlPaths from the products folder's XML and installAsyncProductsWithResult runs the
 * engine once per entry, showing progress before and after each run; otherwise processAsyncMessage
 * parses deployment-event XML and handleAsyncProgress maps it onto the async progress bar, the LUD
 * manager's ODS timer and a move to INSTALL_PRODUCT. Every effect on the page or workflow goes
 * through the application context and is skipped when the context or the collaborator is absent.
 * The destructor closes the messaging dispatch.
 */
#include "install/handover/async_product_install_manager.h"

#include <cstdlib>

#include "app/collaborators/lud_manager.h"
#include "app/collaborators/product_install_manager.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/preinit/main_bundle.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/files/file_utils.h"
#include "foundation/process/process_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"
#include "install/handover/vivuzo_ziduzez_helper.h"

namespace install {
namespace {

constexpr const char* kModule = "AsyncProductInstallManager";
constexpr const char* kProductsXml = "products.xml";
constexpr const char* kAsyncProductCode = "ASYNC";

#define ASYNC_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

struct EventTypeName {
  const char* name;
  AsyncEventType type;
};
// Maps the event text to its type; text matching no entry leaves kAsyncEventUnknown, which
// handleAsyncProgress ignores.
constexpr EventTypeName kEventTypes[] = {
    {"Start", kAsyncEventStart}, {"Progress", kAsyncEventProgress}, {"End", kAsyncEventEnd}, {"Error", kAsyncEventError}};

void showAsyncProgress(int percentage) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (ctx && ctx->viewMediator) ctx->viewMediator->updateAsyncProgress(percentage);
}

void resetOdsTimer() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (ctx && ctx->ludManager) ctx->ludManager->resetODSTimer();
}

void moveToProductInstall() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (ctx && ctx->workflowManager) ctx->workflowManager->setCurrentState(INSTALL_PRODUCT);
}

}  // namespace

AsyncProductInstallManager::~AsyncProductInstallManager() { VivuzoZiduzezHelper::closeDispatch(); }

std::string AsyncProductInstallManager::enginePath() {
  std::string path;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, path);
  FileUtils::appendPathComponent(path, "Skarn");
  FileUtils::appendPathComponent(path, "Setup");
  return path;
}

int32_t AsyncProductInstallManager::readProductsXml() {
  std::string path = productsFolder;
  FileUtils::appendPathComponent(path, kProductsXml);
  // The path is built before the empty test; an empty folder returns 0 without looking for any
  // file.
  if (productsFolder.empty() || !FileUtils::fileExists(path)) {
    ASYNC_LOG(zuvu::LOG_LEVEL_INFO, "Couldn't find any product.xml at %s", path.c_str());
    return 0;
  }
  XmlDocument document;
  std::vector<std::string> entries;
  int count = 0;
  if (!document.loadFile(path) || !document.getValues("//Products/Product/DriverXmlPath", entries, &count) ||
      entries.empty()) {
    ASYNC_LOG(zuvu::LOG_LEVEL_WARN, "Invalid product.xml at %s", path.c_str());
    return 0;
  }
  // The list is replaced only on success; a failed read keeps whatever list was there before.
  driverXmlPaths = std::move(entries);
  ASYNC_LOG(zuvu::LOG_LEVEL_INFO, "Successfully parsed products.xml at %s", path.c_str());
  return static_cast<int32_t>(driverXmlPaths.size());
}

bool AsyncProductInstallManager::installAsyncProductsWithResult() {
  ASYNC_LOG(zuvu::LOG_LEVEL_TRACE, "Start installing async products...");
  bool result = true;
  // With an empty list the loop never runs, so this count is never a divisor of zero and the
  // result stays true.
  const float count = static_cast<float>(driverXmlPaths.size());
  const std::string engine = enginePath();
  for (size_t i = 0; i < driverXmlPaths.size(); ++i) {
    std::string driver = productsFolder;
    FileUtils::appendPathComponent(driver, driverXmlPaths[i]);
    ASYNC_LOG(zuvu::LOG_LEVEL_TRACE, "Driver xml path for entry %d is %s", static_cast<int>(i), driver.c_str());
    // Worked example with 4 entries: i=0 gives done=25, showing 24 before the run and 25 after;
    // the last entry shows 99, then 100.
    const float done = static_cast<float>(i + 1) / count * 100.0f;
    showAsyncProgress(static_cast<int>(done - 1.0f));
    // A missing driver, or a file another user could change, marks the whole install false but the
    // loop goes on with the next entry.
    if (!FileUtils::fileExists(driver)) {
      ASYNC_LOG(zuvu::LOG_LEVEL_WARN, "Found async product entry %s but path doesn't exist", driver.c_str());
      result = false;
    } else if (!app::usableAsRoot(engine) || !app::usableAsRoot(driver)) {
      // The engine installs as root what the driver names: both must be beyond another user's reach.
      ASYNC_LOG(zuvu::LOG_LEVEL_WARN,
                "The async product %s or its engine can be changed by another user; not installing it", driver.c_str());
      result = false;
    } else {
      // returnCode starts at -1 so a run that never sets it is not taken for a success.
      int64_t errorCode = 0, returnCode = -1;
      // The fourth argument is the wait flag, so the call returns once the engine exits and
      // returnCode holds its exit status.
      const bool started =
          ProcessUtils::LaunchProcess(engine, {"--install=1", "--driverXML=" + driver}, errorCode, true, returnCode, true);
      // A run counts only when the engine started and exited with 0: an engine that started and
      // failed has not installed the product.
      if (started && returnCode == 0) {
        ASYNC_LOG(zuvu::LOG_LEVEL_INFO, "Successfully installed async product from %s", driver.c_str());
      } else {
        ASYNC_LOG(zuvu::LOG_LEVEL_ERROR,
                  "Error occured while trying to install async product from %s with return code : %d and error code "
                  ": %d",
                  driver.c_str(), static_cast<int>(returnCode), static_cast<int>(errorCode));
        result = false;
      }
    }
    // Shown whatever the outcome, so the bar still advances past a failed entry.
    showAsyncProgress(static_cast<int>(done));
  }
  ASYNC_LOG(zuvu::LOG_LEVEL_TRACE, "End installing async products...");
  return result;
}

bool AsyncProductInstallManager::isAsyncInstallSupported() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // No context or installation media (ESD) both mean no async install.
  if (!ctx || ctx->installerMode == kInstallerModeEsd) return false;
  VersionRecord version;
  StringUtils::parseVersion(ctx->selfUpdateVersion, version);
  // Only major and minor count: "5.1" and "6.0" give true, "5.0.9" gives false.
  const int64_t major = version.parts[0], minor = version.parts[1];
  return major > 5 || (major == 5 && minor > 0);
}

void AsyncProductInstallManager::processAsyncMessage(const std::string& data) {
  AsyncProgressMsg message;
  if (!parseAsyncProgressMsg(data, message)) {
    ASYNC_LOG(zuvu::LOG_LEVEL_ERROR, "Not able to parse Async Progress Msg : %s ", data.c_str());
    return;
  }
  // The comparison is exact and case-sensitive; events for any other product code are dropped
  // without a log.
  if (message.productCode == kAsyncProductCode) handleAsyncProgress(message);
}

bool AsyncProductInstallManager::parseAsyncProgressMsg(const std::string& data, AsyncProgressMsg& message) {
  if (data.empty()) {
    ASYNC_LOG(zuvu::LOG_LEVEL_ERROR, "Async Msg string is Empty ");
    return false;
  }
  XmlDocument document;
  if (!document.loadString(data)) {
    ASYNC_LOG(zuvu::LOG_LEVEL_ERROR, "Not able to init with XML String ");
    return false;
  }
  // The results of getValue are not checked: a missing productCode leaves it empty, so
  // processAsyncMessage drops the event, and a missing eventType leaves it unknown.
  document.getValue("/message/productCode", message.productCode);
  std::string type;
  document.getValue("/message/eventType", type);
  message.eventType = kAsyncEventUnknown;
  // No break is needed: the names are distinct, so at most one entry matches.
  for (const EventTypeName& entry : kEventTypes)
    if (type == entry.name) message.eventType = entry.type;
  if (message.eventType == kAsyncEventProgress) {
    std::string progress;
    document.getValue("/message/progress", progress);
    // std::atoi gives 0 for a missing or non-numeric value, so such an event reads as 0 percent.
    message.progress = std::atoi(progress.c_str());
  }
  return true;
}

void AsyncProductInstallManager::handleAsyncProgress(const AsyncProgressMsg& message) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  // Events that arrive outside INSTALLING_ASYNC_PRODUCT, including after the workflow has moved
  // on, change nothing.
  if (!ctx || !ctx->workflowManager || ctx->workflowManager->getCurrentState() != INSTALLING_ASYNC_PRODUCT) {
    ASYNC_LOG(zuvu::LOG_LEVEL_WARN, "Got progress message after Async product installation is done.");
    return;
  }
  switch (message.eventType) {
    case kAsyncEventStart:
      // Start only restarts the ODS wait; the bar is left as it is.
      resetOdsTimer();
      break;
    case kAsyncEventProgress:
      if (message.progress < 100) {
        const bool dialogShown = ctx->productInstallManager && ctx->productInstallManager->isErrorOrConfirmationShown();
        // The service's 0 to 99 is scaled into 10 to 99 with integer arithmetic: 0 gives 10, 50
        // gives 55, 99 gives 99; the bar is left alone while an error or confirmation dialog is
        // up.
        if (!dialogShown) showAsyncProgress(message.progress * 90 / 100 + 10);
      } else {
        // 100 or more ends the async phase instead of showing a value.
        moveToProductInstall();
      }
      ASYNC_LOG(zuvu::LOG_LEVEL_INFO, "Async Progress %d", message.progress);
      // Each handled event wakes the LUD manager's wait, which then starts a new 120-second round,
      // so a steady stream of events keeps the timeout away.
      resetOdsTimer();
      break;
    case kAsyncEventEnd:
    case kAsyncEventError:
      // End and Error are treated alike: the workflow moves on to the product installation either
      // way.
      moveToProductInstall();
      resetOdsTimer();
      break;
    // Unknown events neither move the workflow nor reset the timer.
    default:
      break;
  }
}

}  // namespace install

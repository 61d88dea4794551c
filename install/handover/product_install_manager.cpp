/*
 * Follows the apps back end while it installs the requested product for the installer: registers
 * with it, sends install, launch, cancel and confirmation requests, and turns its status messages
 * into progress, questions and error alerts. Two threads watch the back end: the ack thread
 * resends the registration on each 5 s time-out until an acknowledgement arrives, and the response
 * thread reports a connection error when no status message comes for 200 s during
 * INSTALLING_PRODUCT. Both block on events kept in slots under eventMutex, so a message, an error
 * or the destructor can wake them; where both mutexes are held, threadMutex is taken first. The
 * flags errorShown and confirmationPending keep the response thread stopped while an alert or
 * question is on screen, and the next progress value or install request restarts it.
 */
#include "install/handover/product_install_manager.h"

#include <cstdlib>
#include <initializer_list>

#include "app/collaborators/view_mediator_base.h"
#include "app/collaborators/vivuzo_ziduzez_helper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/threads/events.h"
#include "foundation/xml/xml_document.h"
#include "install/handover/ferrow_interface.h"
#include "install/handover/timed_wait.h"
#include "install/handover/vivuzo_ziduzez_helper.h"

namespace install {
namespace {

constexpr const char* kModule = "ProductInstallManager";
// Each acknowledgement wait lasts 5 s; with 24 resends, the first connection error comes at the
// 25th time-out, about 125 s after the registration.
constexpr int kAckWaitMs = 5000;
constexpr int kMaxAckResends = 24;
// 200 s without a status message counts as a lost back end, but the thread reports it only while
// the state is INSTALLING_PRODUCT.
constexpr int kResponseWaitMs = 200000;
// A Failed status with this code shows no error of its own; the matching question reports it with
// the process list, through the table's row for 131.
constexpr int kConflictingProcessError = 131;
constexpr int kErrorClassProduct = 2;
// Passed as the buttons argument of the uninstall question's alert.
constexpr int kConfirmationButtons = 6;
// The two confirmation types the installer answers; showConfirmation logs any other type and
// leaves it unanswered.
constexpr const char* kConflictingProcess = "ConflictingProcess";
constexpr const char* kUninstallInfo = "BraktUninstallInfo";
constexpr const char* kContinueValue = "continue";
// showConfirmation replaces {appName}, {version} and {errorParam} in this string's localized text.
constexpr const char* kUninstallConfirmationKey = "lui.error.product.interOPConfirmation";
constexpr const char* kUninstallConfirmationTitle = "lui.error.product.interOPConfirmation.title";
constexpr const char* kUninstallConfirmationCode = "C714";
// Named in the uninstall question when the apps back end names no product.
constexpr const char* kDefaultApplicationName = "the installed application";

#define PIM_LOG(level, ...) qevLog(kModule, level, nullptr, __VA_ARGS__)

// One group of rows of the product error table.
struct ErrorRows {
  // Each code listed maps to the same row; errorRowFor returns the first group that lists a code.
  std::initializer_list<int> codes;
  const char* errorType;
  bool keyTitle;  // the title is the error type followed by ".title"
  // Passed unchanged to showErrorAlert.
  int buttons;
  const char* fix;  // empty: none
};

// Code 405 has no table row: errorRowFor picks one of these two keys by whether the machine is
// Apple silicon, with a fixed title, 4 buttons and the fix product.installInLUD.
constexpr const char* kPlatformIneligibleArm = "lui.error.product.platformIneligible.macarm64";
constexpr const char* kPlatformIneligible = "lui.error.product.platformIneligible.generic";
constexpr int kPlatformIneligibleError = 405;

// Example: code 179 gives type pathInvalid, title "lui.error.product.pathInvalid.title", 0 buttons
// and one fix, product.editLocation; code 145 gives no title and 1 button.
const ErrorRows kErrorRows[] = {
    {{104, 107, 115, 116, 117, 126, 128, 139, 143, 209}, "lui.error.product.invalidFile", false, 1, ""},
    {{108}, "lui.error.init.anotherMSIRunning", true, 1, ""},
    {{113, 119, 122, 123, 125}, "lui.error.generic.serverUnreachable", true, 1, ""},
    {{114, 127}, "lui.error.product.genericExtraction", false, 1, ""},
    {{118}, "lui.error.generic.networkUnavailable", true, 1, ""},
    {{120, 203}, "lui.error.product.diskSpace", false, 1, ""},
    {{121}, "lui.error.product.writeError", false, 1, ""},
    {{131}, "lui.error.product.conflictingProcess", true, 2, ""},
    {{133}, "lui.error.product.diskSpace.location", true, 1, "product.editLocationFreeSpace"},
    {{138}, "lui.error.product.noMemory", false, 1, ""},
    {{140}, "lui.error.product.accessPermission", true, 0, "product.editLocation"},
    {{145}, "lui.error.product.fileAlreadyExist", false, 1, ""},
    {{146}, "lui.error.product.fileMove", false, 1, ""},
    {{147}, "lui.error.product.fileCopy", false, 1, ""},
    {{149}, "lui.error.product.folderDel", false, 1, ""},
    {{150}, "lui.error.product.fileDel", false, 1, ""},
    {{160}, "lui.error.product.registry", false, 1, ""},
    {{179, 181}, "lui.error.product.pathInvalid", true, 0, "product.editLocation"},
    {{192}, "lui.error.product.higherVersionInstalled", false, 1, ""},
    {{202}, "lui.error.product.pathUnavailable", false, 1, ""},
    {{204}, "lui.error.product.maxPath", false, 1, ""},
    {{206}, "lui.error.init.compatibility.generic", false, 1, ""},
    {{207}, "lui.error.product.betaVersion", false, 1, ""},
    {{208}, "lui.error.product.SyncFailure", false, 1, ""},
    {{301}, "lui.error.product.dllPatchRequired", false, 1, ""},
    {{302}, "lui.error.product.userIneligible", true, 1, ""},
};

// Null before the application context exists or without a workflow manager; each caller then skips
// its step.
WorkflowManager* workflow() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->workflowManager.get() : nullptr;
}

ViewMediatorBase* mediator() {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? ctx->viewMediator.get() : nullptr;
}

// Both drop the report or state change when there is no workflow manager.
void reportConnectionError(const char* reason) {
  if (WorkflowManager* wm = workflow()) wm->handleODSConnectionError(reason);
}

void setState(int32_t state) {
  if (WorkflowManager* wm = workflow()) wm->setCurrentState(state);
}

// Calls one ConfigXml getter through a member pointer, e.g. &ConfigXml::getSapCode; empty without
// an application context.
std::string configured(std::string (ConfigXml::*getter)() const) {
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  return ctx ? (ctx->configXml.*getter)() : std::string();
}

// The next search starts after the inserted text, so a replacement containing the search string is
// not replaced again: replacing "{a}" with "x{a}" in "{a}{a}" gives "x{a}x{a}".
void replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  for (size_t at = text.find(search); at != std::string::npos; at = text.find(search, at + replacement.size()))
    text.replace(at, search.size(), replacement);
}

// Status names are matched exactly, case included; parseStatusMsg ignores a status missing here.
std::unordered_map<std::string, int32_t> makeStatusCodes() {
  return {{"Waiting", kStatusWaiting},     {"Extracting", kStatusExtracting},
          {"Failed", kStatusFailed},       {"Cancelling", kStatusCancelling},
          {"Cancelled", kStatusCancelled}, {"inProgress", kStatusInProgress},
          {"Finsihing", kStatusFinishing}, {"Completed", kStatusCompleted},
          {"needConfirmation", kStatusNeedConfirmation}, {"alreadyInstalled", kStatusAlreadyInstalled}};
}

}  // namespace

ProductInstallManager::ProductInstallManager() : statusCodes(makeStatusCodes()) {}

// Closes the helper's dispatch, then, under eventMutex, sets stopping and wakes any wait in
// progress; a thread between waits sees stopping at its next check under the same lock, so neither
// can begin a new wait. Both threads are joined last, under threadMutex.
ProductInstallManager::~ProductInstallManager() {
  VivuzoZiduzezHelper::closeDispatch();
  {
    std::lock_guard<std::mutex> lock(eventMutex);
    stopping = true;
    if (responseEvent) SetEvnt(responseEvent);
    if (ackEvent) SetEvnt(ackEvent);
  }
  std::lock_guard<std::mutex> lock(threadMutex);
  if (responseThread.hasHandle()) responseThread.join();
  if (ackThread.hasHandle()) ackThread.join();
}

ProductErrorRow ProductInstallManager::errorRowFor(int code) {
  if (code == kPlatformIneligibleError)
    return {ApplicationContext::isAppleSiliconMachine() ? kPlatformIneligibleArm : kPlatformIneligible,
            "lui.error.product.noProgress.title", 4, {}, "product.installInLUD"};
  for (const ErrorRows& rows : kErrorRows)
    for (int listed : rows.codes)
      if (listed == code) {
        // A keyed title is the type with ".title" appended, else empty; an empty fix in the table
        // gives no fixes.
        ProductErrorRow row{rows.errorType, rows.keyTitle ? std::string(rows.errorType) + ".title" : "", rows.buttons,
                            {}, ""};
        if (*rows.fix) row.fixes.emplace_back(rows.fix);
        return row;
      }
  // Any other code, e.g. 999, gets the generic type with no title and 1 button.
  return {"lui.error.product.generic", "", 1, {}, ""};
}

bool ProductInstallManager::isProductInstallState() {
  // Without a workflow manager the state is STATE_NONE, which ends both waiting loops and makes
  // handleInstallStatusMsg drop messages.
  WorkflowManager* wm = workflow();
  const int32_t state = wm ? wm->getCurrentState() : STATE_NONE;
  return state == INSTALLING_ASYNC_PRODUCT || state == INSTALL_PRODUCT || state == INSTALLING_PRODUCT;
}

void ProductInstallManager::send(const std::string& name, const std::string& data) {
  // Dropped without a context or messaging helper.
  ApplicationContext* ctx = ApplicationContext::peekInstance();
  if (ctx && ctx->vivuzoZiduzezHelper) ctx->vivuzoZiduzezHelper->sendMessageToAppBL(name, data);
}

// ---- Waits ----

ZUVU_Event_t* ProductInstallManager::beginWait(ZUVU_Event_t*& slot, int& counter, int timeoutMs,
                                               std::chrono::steady_clock::time_point& deadline) {
  // Called with eventMutex held, so slot and counter change together with the caller's stopping
  // and running checks. On failure nothing is stored or counted, and the caller's thread ends.
  ZUVU_Event_t* event = CreateEvnt();
  if (!event) return nullptr;
  slot = event;
  deadline = deadlineAfterMs(timeoutMs);
  ++counter;
  return event;
}

// Clears the slot only if it still holds this wait's event, and destroys the event under the lock,
// so signal, resetAppsBLTimer and the destructor never set an event after it is destroyed.
void ProductInstallManager::endWait(ZUVU_Event_t*& slot, ZUVU_Event_t* event) {
  std::lock_guard<std::mutex> lock(eventMutex);
  if (slot == event) slot = nullptr;
  DestroyEvent(event);
}

// Takes the slot by reference so its current value is read under the lock.
void ProductInstallManager::signal(ZUVU_Event_t* const& slot) {
  std::lock_guard<std::mutex> lock(eventMutex);
  if (slot) SetEvnt(slot);
}

// ---- Registration ----

void ProductInstallManager::registerWithAppBL() {
  bool started;
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (ackThread.hasHandle()) {
      // An earlier registration's thread: it ends once woken.
      signal(ackEvent);
      ackThread.join();
    }
    {
      std::lock_guard<std::mutex> events(eventMutex);
      // Cleared before the new thread starts, so an acknowledgement of an earlier registration
      // cannot end the new wait; one arriving after this point does, even before the thread's
      // first wait.
      ackReceived = false;
    }
    // Created under threadMutex, so startAppsBLResponseThread and the destructor cannot create or
    // join at the same time.
    started = ackThread.create(&ProductInstallManager::ackThreadProc, this);
  }
  if (!started) {
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside registerWithAppBL, failed to create a new thread.");
    reportConnectionError("registerAck-waitThread-failed");
    return;
  }
  // Sent only once the thread is running; when it cannot start, no registration goes out and a
  // connection error is reported instead.
  send(ferrow_message::kRegister, "");
}

void ProductInstallManager::deregisterFromAppBL() { send(ferrow_message::kDeregister, ""); }

void* ProductInstallManager::ackThreadProc(void* self) {
  ZUVUUtils::setCurrentThreadName("AppsBLAckWait");
  static_cast<ProductInstallManager*>(self)->appsBLAckWaitingThreadProc();
  return nullptr;
}

void ProductInstallManager::appsBLAckWaitingThreadProc() {
  // Ends on a set event, a failed wait, stopping, leaving the product install states, or an
  // acknowledgement seen before a wait. Each 5 s time-out resends the registration, up to 24
  // times; each later time-out reports a connection error and the loop goes on waiting.
  int resends = 0;
  while (isProductInstallState()) {
    ZUVU_Event_t* event;
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(eventMutex);
      // An acknowledgement that came before this wait began counts as well.
      if (stopping || ackReceived) return;
      event = beginWait(ackEvent, ackWaits, kAckWaitMs, deadline);
    }
    if (!event) return;
    const int result = waitForEventUntil(event, deadline);
    // Any result but a time-out, signalled or failed, ends the thread after its event is
    // destroyed.
    if (result != ZUVU_EVENT_TIMED_OUT || stopping || !isProductInstallState()) {
      endWait(ackEvent, event);
      return;
    }
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside appsBLAckWaitingThreadProc, AppsBL register Ack TimeOUT");
    if (resends < kMaxAckResends) {
      send(ferrow_message::kRegister, "");
      ++resends;
    } else {
      reportConnectionError("registerAck-timeout");
    }
    endWait(ackEvent, event);
  }
}

// ---- Status messages ----

void ProductInstallManager::processAppsBLMsg(int kind, const std::string& data) {
  if (kind == kAppsBLRegistrationAck) {
    PIM_LOG(zuvu::LOG_LEVEL_INFO, "Inside processAppsBLMsg, Regsiter ACK received.");
    {
      // Flag and wake-up are set under eventMutex, so the ack thread either sees the flag before
      // its next wait or is woken from the current one.
      std::lock_guard<std::mutex> lock(eventMutex);
      ackReceived = true;
      if (ackEvent) SetEvnt(ackEvent);
    }
    // No response thread while an error or question is on screen; the next progress value or
    // install request starts it.
    if (!errorShown && !confirmationPending) startAppsBLResponseThread();
  } else if (kind == kAppsBLStatus) {
    if (data.empty()) {
      PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside processAppsBLMsg, Status Msg Empty.");
      return;
    }
    StatusMsg message;
    if (parseStatusMsg(data, message))
      handleInstallStatusMsg(message);
    else
      PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside processAppsBLMsg, Status Msg Parsing failed");
  } else {
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside processAppsBLMsg, undefined MsgType.");
  }
}

bool ProductInstallManager::parseStatusMsg(const std::string& text, StatusMsg& message) {
  if (text.empty()) {
    PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseStatusMsg, Msg string is Empty");
    return false;
  }
  XmlDocument document;
  if (!document.loadString(text)) {
    PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseStatusMsg, Not able to init with XML String");
    return false;
  }
  std::string sapCode;
  document.getValue("/response/sapCode", sapCode);
  // Messages for another product are dropped.
  if (sapCode != configured(&ConfigXml::getSapCode)) {
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside parseStatusMsg, SapCode is different, no need to process");
    return false;
  }
  std::string command;
  document.getValue("/response/status/command", command);
  // Only install progress is handled; other commands are dropped.
  if (command != "install") {
    PIM_LOG(zuvu::LOG_LEVEL_INFO, "Inside parseStatusMsg, No Need to handle command : %s", command.c_str());
    return false;
  }
  std::string status;
  document.getValue("/response/status/status", status);
  PIM_LOG(zuvu::LOG_LEVEL_INFO, "Inside parseStatusMsg, status from AppsBL : %s ", status.c_str());
  const auto code = statusCodes.find(status);
  if (code == statusCodes.end()) {
    PIM_LOG(zuvu::LOG_LEVEL_INFO, "Inside parseStatusMsg, status not found, ignore case : %s ", status.c_str());
    return false;
  }
  message.type = code->second;
  std::string value;
  // Any value other than "false" makes it cancelable; an absent tag leaves the field as it was.
  if (document.getValue("/response/status/cancelable", value)) message.cancelable = value != "false";
  value.clear();
  // atoi gives 0 for text that is not a number, e.g. "abc", which then counts as 0 % progress.
  if (document.getValue("/response/status/totalProgressPercent", value)) message.progress = std::atoi(value.c_str());
  // A question counts only with its type present and a continue button, which parseConfirmationMsg
  // checks.
  if (message.type == kStatusNeedConfirmation) {
    if (document.nodeExists("/response/status/confirmationDetails/confirmationType"))
      return parseConfirmationMsg(text, message);
    PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseStatusMsg, confirmationType not present");
    return false;
  }
  if (message.type == kStatusFailed) {
    value.clear();
    document.getValue("/response/status/errorDetails/errorCode", value);
    // Only a failure carries an error code; a missing one becomes 0.
    message.errorCode = std::atoi(value.c_str());
  }
  return true;
}

bool ProductInstallManager::parseConfirmationMsg(const std::string& text, StatusMsg& message) {
  XmlDocument document;
  if (!document.loadString(text)) {
    PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseConfirmationMsg, Not able to init with XML inMsgString");
    return false;
  }
  std::lock_guard<std::mutex> lock(confirmationMutex);
  // Cleared first so no field of an earlier question survives; held under confirmationMutex so
  // productPerformAction never reads a half-written set.
  confirmationID.clear();
  confirmationVersion.clear();
  confirmationType.clear();
  continueButtonID.clear();
  const std::string details = "/response/status/confirmationDetails/";
  document.getValue(details + "confirmationID", confirmationID);
  document.getValue(details + "confirmationVersion", confirmationVersion);
  document.getValue(details + "confirmationType", confirmationType);
  // The process list or product name becomes errorParam for the alert; other types leave it
  // untouched.
  if (confirmationType == kConflictingProcess)
    document.getValue(details + "confirmationBody/conflictingProcessesList", message.errorParam);
  else if (confirmationType == kUninstallInfo)
    document.getValue(details + "additionalData/uninstallProductName", message.errorParam);

  int count = 0;
  // Each button node is serialised and parsed on its own so its value and id can be read with
  // paths rooted at /confirmationButtons; a button failing either step is skipped, and the first
  // with value "continue" and an id wins.
  for (XmlNode button : document.selectNodes(details + "confirmationButtons", &count)) {
    std::string buttonText;
    if (!XmlDocument::nodeToString(button, buttonText)) {
      PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseConfirmationMsg, Error in getting XML string of buttonNode node");
      continue;
    }
    XmlDocument buttonDocument;
    if (!buttonDocument.loadString(buttonText)) {
      PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseConfirmationMsg, Not able to init with confirmationButton XML String");
      continue;
    }
    std::string value, id;
    if (buttonDocument.getValue("/confirmationButtons/value", value) && value == kContinueValue &&
        buttonDocument.getValue("/confirmationButtons/id", id)) {
      continueButtonID = id;
      break;
    }
  }
  // productPerformAction sends this id as the answer, so without it the whole message is rejected.
  if (continueButtonID.empty()) {
    PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside parseConfirmationMsg, continueButtonID empty");
    return false;
  }
  return true;
}

void ProductInstallManager::handleInstallStatusMsg(const StatusMsg& received) {
  if (!isProductInstallState()) {
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Got progress message after product installation is done.");
    return;
  }
  StatusMsg message = received;
  // Each accepted message, whatever its type, sets the cancel button and restarts the response
  // time-out.
  updateCancelButtonState(message.cancelable);
  resetAppsBLTimer();
  if (message.progress >= 0 && message.progress <= 100) {
    if (ViewMediatorBase* view = mediator()) view->updateProductProgress(message.progress);
    // A progress value clears an error or question on screen and restarts the response thread that
    // was stopped for it.
    if (errorShown || confirmationPending) {
      if (WorkflowManager* wm = workflow()) wm->clearErrorInfo();
      errorShown = false;
      confirmationPending = false;
      startAppsBLResponseThread();
    }
  }
  if (message.type == kStatusFailed) {
    // A conflicting process arrives as a question of its own.
    if (message.errorCode != kConflictingProcessError) handleProductError(message.errorCode, std::string());
    return;
  }
  // Progress 100 ends the install whatever the status, e.g. inProgress at 100.
  if (message.progress == 100) {
    deregisterFromAppBL();
    setState(POST_PRODUCT_INSTALL);
    return;
  }
  switch (message.type) {
    case kStatusExtracting:
      if (ViewMediatorBase* view = mediator()) view->updateProductExtractProgress();
      break;
    case kStatusCompleted:
    case kStatusAlreadyInstalled:
      deregisterFromAppBL();
      setState(POST_PRODUCT_INSTALL);
      break;
    case kStatusNeedConfirmation:
      showConfirmation(message);
      break;
    default:
      break;
  }
}

void ProductInstallManager::showConfirmation(StatusMsg& message) {
  // Set before the type checks and cleared again for a type that shows nothing, so an unanswered
  // question does not hold the response thread back.
  confirmationPending = true;
  std::string type;
  {
    std::lock_guard<std::mutex> lock(confirmationMutex);
    type = confirmationType;
  }
  if (type == kUninstallInfo) {
    ViewMediatorBase* view = mediator();
    std::string text = view ? view->getLocalizedString(kUninstallConfirmationKey) : std::string();
    replaceAll(text, "{appName}", configured(&ConfigXml::getProductName));
    replaceAll(text, "{version}", configured(&ConfigXml::getVersion));
    // The fallback name fills the placeholder when the back end names no product.
    replaceAll(text, "{errorParam}", message.errorParam.empty() ? kDefaultApplicationName : message.errorParam);
    if (WorkflowManager* wm = workflow()) {
      wm->setErrorCodeText(kUninstallConfirmationCode);
      wm->showProductErrorAlert(text, kUninstallConfirmationTitle, "", 0, "", kConfirmationButtons);
    }
  } else if (type == kConflictingProcess) {
    if (!message.errorParam.empty()) {
      // Shown as error 131: the table's conflictingProcess row with its title and 2 buttons, the
      // process list as parameter.
      handleProductError(kConflictingProcessError, message.errorParam);
    } else {
      confirmationPending = false;
      PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside handleInstallStatusMsg, statusMsg.errorParam empty");
    }
  } else {
    confirmationPending = false;
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside handleInstallStatusMsg, Lodrin not handling confirmationType : %s",
            type.c_str());
  }
}

// ---- Errors ----

void ProductInstallManager::handleProductError(int code, const std::vector<std::string>& details) {
  // Only the first detail is shown; no details give an empty parameter.
  handleProductError(code, details.empty() ? std::string() : details.front());
}

void ProductInstallManager::handleProductError(int code, const std::string& parameter) {
  updateCancelButtonState(true);
  {
    // Cleared under the lock the response thread checks before each wait, so the wake-up
    // below cannot fall between its check and its wait.
    std::lock_guard<std::mutex> lock(eventMutex);
    responseThreadRunning = false;
  }
  // Keeps a later acknowledgement from restarting the response thread until a progress value or an
  // install request clears it.
  errorShown = true;
  // Wakes the response thread, which finds its running flag cleared and ends without a time-out
  // report.
  resetAppsBLTimer();
  const ProductErrorRow row = errorRowFor(code);
  if (WorkflowManager* wm = workflow())
    wm->showErrorAlert(row.errorType, row.buttons, std::to_string(code), parameter, row.title, std::string(),
                       !parameter.empty(), row.fixes, kErrorClassProduct, row.additionalDescription);
}

// ---- Response time-out ----

void ProductInstallManager::resetAppsBLTimer() {
  PIM_LOG(zuvu::LOG_LEVEL_INFO, "resetting AppsBL timer.");
  std::lock_guard<std::mutex> lock(eventMutex);
  // No wait in progress: nothing to restart, and the next wait begins a full 200 s anyway.
  if (!responseEvent) return;
  PIM_LOG(zuvu::LOG_LEVEL_INFO, "resetting AppsBL timer. Timer Reset");
  SetEvnt(responseEvent);
}

void ProductInstallManager::startAppsBLResponseThread() {
  // Held throughout so two starts cannot both create; the running flag is checked and set under
  // eventMutex because handleProductError and the thread itself clear it there.
  std::lock_guard<std::mutex> lock(threadMutex);
  {
    std::lock_guard<std::mutex> events(eventMutex);
    if (responseThreadRunning) {
      PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside startAppsBLResponseThread, Thread already running.");
      return;
    }
    responseThreadRunning = true;
  }
  // A thread of an earlier start has ended or is ending: its flag was cleared and it was woken.
  if (responseThread.hasHandle()) responseThread.join();
  if (!responseThread.create(&ProductInstallManager::responseThreadProc, this)) {
    PIM_LOG(zuvu::LOG_LEVEL_WARN, "Inside startAppsBLResponseThread, failed to create a new thread.");
    {
      std::lock_guard<std::mutex> events(eventMutex);
      // Cleared so a later start tries again.
      responseThreadRunning = false;
    }
    reportConnectionError("progress-waitThread-failed");
  }
}

void* ProductInstallManager::responseThreadProc(void* self) {
  ZUVUUtils::setCurrentThreadName("AppsBLRespWait");
  static_cast<ProductInstallManager*>(self)->appsBLResponseWaitingThreadProc();
  return nullptr;
}

void ProductInstallManager::appsBLResponseWaitingThreadProc() {
  while (isProductInstallState()) {
    ZUVU_Event_t* event;
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(eventMutex);
      // A cleared flag ends the thread here, leaving the flag as handleProductError set it.
      if (stopping || !responseThreadRunning) return;
      event = beginWait(responseEvent, responseWaits, kResponseWaitMs, deadline);
    }
    if (!event) break;
    const int result = waitForEventUntil(event, deadline);
    // A time-out is reported only in INSTALLING_PRODUCT; in the other install states, and after a
    // report, the loop begins another 200 s wait.
    if (result == ZUVU_EVENT_TIMED_OUT && !stopping && workflow() && workflow()->getCurrentState() == INSTALLING_PRODUCT) {
      PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside appsBLResponseWaitingThreadProc, AppsBL response TimeOUT");
      deregisterFromAppBL();
      reportConnectionError("progress-timeout");
    }
    endWait(responseEvent, event);
  }
  // The thread no longer guards the installation, so a later start makes a new one.
  std::lock_guard<std::mutex> lock(eventMutex);
  responseThreadRunning = false;
}

// ---- Requests ----

void ProductInstallManager::productPerformAction(int action) {
  const char* command = nullptr;
  switch (action) {
    case kProductInstall:
      command = "install";
      break;
    case kProductLaunch:
      command = "launch";
      break;
    case kProductCancel:
      command = "cancel";
      break;
    // An unknown action sends nothing.
    default:
      PIM_LOG(zuvu::LOG_LEVEL_ERROR, "Inside productPerformAction, undefined request");
      return;
  }
  XmlDocument document;
  document.loadString("<data/>");
  XmlNode root = nullptr;
  document.getRootNode(root);
  const std::string sapCode = configured(&ConfigXml::getSapCode);
  std::string name = ferrow_message::kPerformAppAction;
  if (action == kProductInstall) {
    // An install request clears errorShown and restarts the response thread before the request
    // goes out.
    errorShown = false;
    startAppsBLResponseThread();
    if (confirmationPending) {
      // The install request answers the pending question.
      std::lock_guard<std::mutex> lock(confirmationMutex);
      name = ferrow_message::kConfirmAppAction;
      document.addChild("confirmationSAPCode", sapCode, root);
      document.addChild("confirmationType", confirmationType, root);
      document.addChild("confirmationVersion", confirmationVersion, root);
      document.addChild("confirmationValue", continueButtonID, root);
      document.addChild("confirmationID", confirmationID, root);
      // The command names which question is answered, and the message goes out as a confirmation
      // instead of an action.
      command = confirmationType == kConflictingProcess ? "conflict" : "braktUninstallInfo";
      confirmationPending = false;
    }
  }
  // Appended after any confirmation fields, so every request ends with command, sapCode and
  // version.
  document.addChild("command", command, root);
  document.addChild("sapCode", sapCode, root);
  document.addChild("version", configured(&ConfigXml::getVersion), root);
  std::string text;
  document.toString(text);
  send(name, text);
}

void ProductInstallManager::updateCancelButtonState(bool enabled) {
  PIM_LOG(zuvu::LOG_LEVEL_INFO, "Cancel Button state updated %d", enabled ? 1 : 0);
  if (ViewMediatorBase* view = mediator()) view->setCloseButtonEnabled(enabled);
}

int ProductInstallManager::ackWaitsBegun() const {
  // Read under eventMutex because beginWait increments the counters there.
  std::lock_guard<std::mutex> lock(eventMutex);
  return ackWaits;
}

int ProductInstallManager::responseWaitsBegun() const {
  std::lock_guard<std::mutex> lock(eventMutex);
  return responseWaits;
}

}  // namespace install

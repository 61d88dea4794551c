/*
 * Window-side view mediator. Native-to-page messages from any thread pass through
 * sendMessageToView, where progress and weight reports are folded under mutex_, and alerts bring
 * the window forward and start the dialog clock before the host posts them to the page. Page
 * messages arrive on the main thread in handleMessageFromView, which keeps the window's own
 * messages, sends parent-only ones to the common handler and stops the dialog clock on answers.
 * While an administrator-only state runs in a non-admin process, it relays the rest to the
 * elevated child. Window operations all go to the WindowHost in host_.
 */
#include "ui/view_mediator/view_mediator_ui.h"

#include <chrono>
#include <map>
#include <set>

#include "app/collaborators/message_gateway.h"
#include "app/collaborators/user_profile.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "foundation/strings/string_utils.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/page_messages.h"

namespace ui {
namespace {

const char* const kModule = "ViewMediatorUI";

// Page messages that go to the common handler at once and are never relayed to the child:
// the address, file and program openers must not run as root in the child, and the survey
// and summary messages belong to the parent's managers.
const std::set<std::string> kParentOnlyMessages = {
    "openurl",        "openFileURL",  "openTaskManager",            "editLocationClicked",
    "surveyRendered", "surveyAction", "surveyAllQuestionsAnswered", "summaryContinueClicked",
};

// Page messages that answer an open dialog.
const std::set<std::string> kDialogAnswers = {"quitConfirmationNoClicked", "quitConfirmationYesClicked",
                                              "retryClicked", "proxyAlertLoginButtonClicked"};

}  // namespace

// A null host is replaced by a plain window host, so host_ is never null and methods call it
// without a check.
ViewMediatorUI::ViewMediatorUI(std::unique_ptr<WindowHost> host)
    : host_(host ? std::move(host) : makePlainWindowHost()) {}

ViewMediatorUI::~ViewMediatorUI() = default;

int ViewMediatorUI::runUI() { return host_->runUI(); }

// Seconds on the steady clock, so wall-clock changes do not disturb the dialog timing.
int64_t ViewMediatorUI::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::steadyNow().time_since_epoch()).count();
}

void ViewMediatorUI::postToPage(const std::string& name, const std::string& data) {
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Sending message to UI: %s", name.c_str());
  host_->postToPage(name, data);
}

// Starting again while a dialog is timed discards the earlier start.
void ViewMediatorUI::startDialogClock() {
  std::lock_guard<std::mutex> lock(mutex_);
  dialogStartTime_ = nowSeconds();
}

// A start time of 0 means no dialog is timed, so a second answer adds nothing. Opened at 100 s and
// answered at 130 s adds 30 to dialogSeconds_.
void ViewMediatorUI::stopDialogClock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dialogStartTime_ == 0) return;
  dialogSeconds_ += static_cast<int32_t>(nowSeconds() - dialogStartTime_);
  dialogStartTime_ = 0;
}

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data) {
  using Fold = void (*)(ViewMediatorUI&, const std::string&);
  // Built once, on first call. A folded name returns before postToPage, so these reports never
  // reach the page under their own names.
  static const std::map<std::string, Fold> kFolded = {
      {msg::kUpdateOLUInstallWeightage,
       [](ViewMediatorUI& m, const std::string& d) {
         std::lock_guard<std::mutex> lock(m.mutex_);
         // The packages shipped beside the installer take what the desktop application leaves.
         const int32_t olu = StringUtils::parseInt(d);
         // The lock above is held as setShares requires. A value of 30 gives shares 30, 70 and 0.
         m.setShares(olu, 100 - olu, 0);
       }},
      {msg::kUpdateInstallWeightage,
       [](ViewMediatorUI& m, const std::string& d) {
         Json::Value weights;
         // Parsed before locking; unparsable data leaves the shares unchanged.
         if (!parsePageJson(d, weights)) return;
         std::lock_guard<std::mutex> lock(m.mutex_);
         m.setShares(StringUtils::parseInt(memberText(weights, "oluWeightage")),
                     StringUtils::parseInt(memberText(weights, "asyncWeightage")),
                     StringUtils::parseInt(memberText(weights, "productWeightage")));
       }},
      {msg::kUpdateOLUProgress,
       [](ViewMediatorUI& m, const std::string& d) { m.updateProgress(kProgressOlu, StringUtils::parseInt(d)); }},
      {msg::kUpdateVCRedistInitProgress,
       [](ViewMediatorUI& m, const std::string&) { m.updateProgress(kProgressVCRedistInit, 0); }},
      {msg::kUpdateProductProgress,
       [](ViewMediatorUI& m, const std::string& d) { m.updateProgress(kProgressProduct, StringUtils::parseInt(d)); }},
      {msg::kUpdateAsyncProgress,
       [](ViewMediatorUI& m, const std::string& d) { m.updateProgress(kProgressAsync, StringUtils::parseInt(d)); }},
      {msg::kUpdateOdsInitProgress,
       [](ViewMediatorUI& m, const std::string&) { m.updateProgress(kProgressOdsInit, 0); }},
      {msg::kUpdateProductExtractProgress,
       [](ViewMediatorUI& m, const std::string&) { m.updateProgress(kProgressProductExtract, 0); }},
  };
  const auto folded = kFolded.find(name);
  if (folded != kFolded.end()) {
    folded->second(*this, data);
    return;
  }

  // Alerts bring the window forward and start the dialog clock; the proxy alert's data is replaced
  // by an object holding only credentialsRefused.
  if (name == msg::kShowErrorAlert || name == msg::kShowProxyAlert) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Sending error message to UI message: %s data: %s",
           name.c_str(), data.c_str());
    host_->showMainView();
    host_->bringApplicationToFront();
    startDialogClock();
    if (name == msg::kShowProxyAlert) {
      // The page cannot tell a refusal from another request's challenge; the installer can.
      Json::Value proxy(Json::objectValue);
      proxy["credentialsRefused"] = proxyCredentialsRefused();
      postToPage(name, compactJson(proxy));
      return;
    }
  } else if (name == msg::kShowQuitConfirmation) {
    // The quit confirmation hides the type-3 window before the main view is shown.
    host_->hideType3Window();
    host_->showMainView();
    host_->bringApplicationToFront();
    WorkflowManager* wm = workflow();
    // The async products install on with the dialog open, so their time counts.
    if (!wm || wm->getCurrentState() != INSTALLING_ASYNC_PRODUCT) startDialogClock();
  }
  postToPage(name, data);
}

void ViewMediatorUI::handleMessageFromView(const std::string& name, const std::string& data) {
  // Window messages are handled here and never relayed; parent-only ones skip the dialog clock and
  // the relay.
  if (name == "documentReady") {
    onDocumentReady(true);
    sendServiceEvent("bosk-ui-launch");
    sendAnalytics("bosk-ui-launch", "Boot Strap", "success", "binary", "");
    return;
  }
  // An expired page is answered with "reinitialize" and does not start the workflow again.
  if (name == "documentExpired") return onDocumentReady(false);
  if (name == "topNavDragStart") return host_->onTopNavDragStart();
  if (name == "topNavDoubleClick") return host_->zoomMainWindow();
  if (name == "luLogoClick") return sendAnalytics("", workflowName(), "click", "lulogo", "");
  if (name == "logMessage") {
    // Page text, never a format.
    qevLog("MainJs", zuvu::LOG_LEVEL_TRACE, nullptr, "%s", data.c_str());
    return;
  }
  if (name == "sendToastAnalytics") return sendToastAnalytics(data);
  if (kParentOnlyMessages.count(name)) return ViewMediatorBase::handleMessageFromView(name, data);

  // The close button is disabled on a quit answer before any relay, so this window reflects it
  // either way.
  if (name == "quitConfirmationYesClicked") host_->setWindowCloseButtonEnabled(false);
  if (kDialogAnswers.count(name)) stopDialogClock();

  ApplicationContext* ctx = context();
  WorkflowManager* wm = workflow();
  if (ctx && wm && isAdminOnlyState(wm->getCurrentState()) && !ctx->isAdmin) {
    // The state runs in the elevated child, so the child's workflow must see the answer.
    if (ctx->messageGateway) ctx->messageGateway->sendMessageToOtherViewMediator(name, data, true);
    return;
  }
  ViewMediatorBase::handleMessageFromView(name, data);
}

// The page data goes out before the spinner is shown; only the first report starts the workflow,
// and every report brings the window forward and shows it with the title from getInitializeData.
void ViewMediatorUI::onDocumentReady(bool first) {
  std::string title;
  const std::string data = getInitializeData(title);
  sendMessageToView(first ? "initialize" : "reinitialize", data);
  showSpinnerScreen(kSpinnerScreen);
  if (first) {
    if (WorkflowManager* wm = workflow()) wm->StartWorkflow();
  }
  host_->bringApplicationToFront();
  host_->showMainView();
  showWindow(title);
}

void ViewMediatorUI::showWindow(const std::string& title) { host_->showWindow(title); }

bool ViewMediatorUI::proxyCredentialsRefused() {
  // The views' engine tells of its own challenges; the installer's own requests come back
  // asking for credentials although they carried the ones held.
  if (host_->proxyCredentialsRefused()) return true;
  ApplicationContext* ctx = context();
  UserProfile* user = ctx ? ctx->userProfile.get() : nullptr;
  // ctx is non-null whenever user is, since user comes from it. A proxy user name must be held, so
  // with none the credentials never count as refused.
  return user && !ctx->proxyUserName.get().empty() && user->getNetworkState() == kNetworkProxyAuthRequired;
}
// These window operations forward to the host unchanged.
void ViewMediatorUI::hideWindow() { host_->hideWindow(); }
void ViewMediatorUI::terminateUI() { host_->terminateUI(); }
void ViewMediatorUI::hideDockIcon() { host_->hideDockIcon(); }
void ViewMediatorUI::bringApplicationToFront() { host_->bringApplicationToFront(); }
std::string ViewMediatorUI::getWindowDimsArgument() { return host_->getWindowDimsArgument(); }
void ViewMediatorUI::setCloseButtonEnabled(bool enabled) { host_->setWindowCloseButtonEnabled(enabled); }

void ViewMediatorUI::setProxyCredentials(const std::string& userName, const std::string& password) {
  host_->setAuthProxy(userName, password);
}

}  // namespace ui

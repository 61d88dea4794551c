// The common handler of page messages.
#include <map>
#include <string>

#include "app/collaborators/ingest.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/json/json_nocase.h"
#include "foundation/strings/string_utils.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/page_messages.h"
#include "ui/view_mediator/view_mediator_base.h"

namespace ui {
namespace {

const char* const kModule = "ViewMediatorBase";
// The one name that both the log masking and the handler table key on, so the message whose
// password is hidden is the same one dispatched to onProxyLogin.
const char* const kProxyLoginMessage = "proxyAlertLoginButtonClicked";
// What the log shows in place of a password.
const char* const kMaskedPassword = "********";

// The data as the log may show it: the proxy dialog's password never reaches the log.
std::string loggableData(const std::string& name, const std::string& data) {
  // Only the proxy dialog's message carries a password; every other message is logged as it
  // arrived.
  if (name != kProxyLoginMessage) return data;
  Json::Value credentials;
  // When the data is not a JSON object the password's place is unknown, so the whole data is
  // replaced by the mask.
  if (!parsePageJson(data, credentials) || !credentials.isObject()) return kMaskedPassword;
  // Member names match case-insensitively, so "Password" or "PASSWORD" is masked too; only
  // top-level members are looked at.
  for (auto it = credentials.begin(); it != credentials.end(); ++it)
    if (zuvu::json::equalsNoCase(it.name(), "password")) *it = kMaskedPassword;
  std::string text = compactJson(credentials);
  // Drops a trailing newline if the writer left one, so the trace stays on one log line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Ingest's extra members for an event map.
enum ParamKinds { kCount = 1, kError = 2, kPage = 4 };
// Builds an analytics event's extra fields from the bits of kinds: kCount | kError (3) adds the
// count fields and then the error fields. With no Ingest instance the map stays empty and the
// event goes out without extras.
std::map<std::string, std::string> eventParams(int kinds) {
  std::map<std::string, std::string> fields;
  Ingest* ingest = Ingest::getInstance();
  if (!ingest) return fields;
  if (kinds & kCount) ingest->addCountParams(fields);
  if (kinds & kError) ingest->addErrorParams(fields);
  if (kinds & kPage) ingest->addPageParams(fields);
  return fields;
}

// Null without a context; each survey handler then skips its call.
SurveyManager* surveyManager() {
  ApplicationContext* ctx = context();
  return ctx ? ctx->surveyManager.get() : nullptr;
}

// Null without a context, in which case the onboarding handlers do nothing.
OnboardingCarouselManager* onboardingManager() {
  ApplicationContext* ctx = context();
  return ctx ? ctx->onboardingCarouselManager.get() : nullptr;
}

// Starts the desktop application through the LUD manager; without a context or a manager nothing
// is launched and nothing is reported.
void launchDesktopApplication() {
  ApplicationContext* ctx = context();
  if (ctx && ctx->ludManager) ctx->ludManager->launchOLUForWorkflow();
}

}  // namespace

// Built once on first use as a function-local static and shared by all instances. Keys are exact,
// case-sensitive message names, so "openurl" and "openFileURL" only match with that casing.
const std::map<std::string, ViewMediatorBase::Handler>& ViewMediatorBase::handlers() {
  static const std::map<std::string, Handler> table = {
      {"openurl", &ViewMediatorBase::onOpenUrl},
      {"openFileURL", &ViewMediatorBase::onOpenFileUrl},
      {"piiLearnMoreClicked", &ViewMediatorBase::onPiiLearnMore},
      {"piiAccountPreferencesClicked", &ViewMediatorBase::onPiiAccountPreferences},
      {"welcomeContinue", &ViewMediatorBase::onWelcomeContinue},
      {"cancelButtonClicked", &ViewMediatorBase::onCancel},
      {"quitConfirmationYesClicked", &ViewMediatorBase::onQuitConfirmed},
      {"quitConfirmationNoClicked", &ViewMediatorBase::onQuitDeclined},
      {"retryClicked", &ViewMediatorBase::onRetry},
      {kProxyLoginMessage, &ViewMediatorBase::onProxyLogin},
      {"openLUD", &ViewMediatorBase::onOpenLUD},
      {"surveyRendered", &ViewMediatorBase::onSurveyRendered},
      {"surveyAction", &ViewMediatorBase::onSurveyAction},
      {"ignoreProductInstall", &ViewMediatorBase::onIgnoreProductInstall},
      {"surveyAllQuestionsAnswered", &ViewMediatorBase::onSurveyAllQuestionsAnswered},
      {"helpMenuOpened", &ViewMediatorBase::onHelpMenuOpened},
      {"helpMenuItemClicked", &ViewMediatorBase::onHelpMenuItem},
      {"chatClientInitialized", &ViewMediatorBase::onChatClientInitialized},
      {"chatClientClicked", &ViewMediatorBase::onChatClientClicked},
      {"gdprConfirmed", &ViewMediatorBase::onGdprConfirmed},
      {"delayToastAction", &ViewMediatorBase::onDelayToastAction},
      {"errorLinkClicked", &ViewMediatorBase::onErrorLink},
      {"summaryContinueClicked", &ViewMediatorBase::onSummaryContinue},
      {"editLocationClicked", &ViewMediatorBase::onEditLocation},
      {"onboardingRendered", &ViewMediatorBase::onOnboardingRendered},
      {"onboardingAction", &ViewMediatorBase::onOnboardingAction},
      {"openTaskManager", &ViewMediatorBase::onOpenTaskManager},
      {"postLCTWorkflowQuit", &ViewMediatorBase::onPostLctWorkflowQuit},
      {"signinHere", &ViewMediatorBase::onSigninHere},
  };
  return table;
}

// Every message is traced, even one that no handler takes, with the proxy password masked by
// loggableData.
void ViewMediatorBase::handleMessageFromView(const std::string& name, const std::string& data) {
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "Processing message from view: %s data:%s", name.c_str(),
         loggableData(name, data).c_str());
  const auto& table = handlers();
  const auto it = table.find(name);
  // A name missing from the table is dropped after the trace. The handler runs on the calling
  // thread, which is the main thread or the gateway's reader thread.
  if (it != table.end()) (this->*(it->second))(data);
}

// Without a context the process counts as the windowed one and may act; in the elevated child each
// refusal is logged with the message name.
bool ViewMediatorBase::mayActForPage(const std::string& name) const {
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->childProcess) return true;
  // The child runs as root: a page message that opens a file or address or starts a program
  // is the parent's, which handles it without relaying.
  qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Ignoring page message %s in the elevated process", name.c_str());
  return false;
}

bool ViewMediatorBase::openInBrowser(const std::string& url, bool tracking) {
  // The address came from the page or a web service: the browser rule decides, on every road.
  if (!app::ServiceHosts::instance().passesBrowserRule(url, kModule)) return false;
  return pageActions_.openUrl && pageActions_.openUrl(url, tracking);
}

void ViewMediatorBase::onOpenUrl(const std::string& data) {
  // The page's data is the address itself, opened with the tracking parameters.
  if (mayActForPage("openurl")) openInBrowser(data, true);
}

void ViewMediatorBase::onOpenFileUrl(const std::string& data) {
  if (!mayActForPage("openFileURL")) return;
  std::string path = data;
  StringUtils::replaceAll(path, "\\", "/");
  openInBrowser("file:///" + path, true);
}

void ViewMediatorBase::onPiiLearnMore(const std::string&) {
  // The learn-more click sends both a service event and an analytics event; the
  // account-preferences click below sends only analytics.
  sendServiceEvent("bosk-pii-notice-learn-more");
  sendAnalytics("", "PII", "click", "learn-more", "");
}

void ViewMediatorBase::onPiiAccountPreferences(const std::string&) {
  sendAnalytics("", "PII", "click", "account-preferences", "");
}

void ViewMediatorBase::onWelcomeContinue(const std::string&) {
  static const char* const kContinueEvent = "bosk-welcome-continue-clicked";
  // The translated continue text becomes the analytics event's label.
  const std::string label = getLocalizedString(msg::kContinueLabelKey);
  sendServiceEvent(kContinueEvent);
  sendAnalytics(kContinueEvent, "Elevation+SSO", "click", "continue", label);
  ApplicationContext* ctx = context();
  // Asks for administrator rights and starts the child; returns when that is decided.
  if (ctx && ctx->messageGateway && ctx->messageGateway->InitMessageGateway(ctx->commandLine)) {
    setWorkflowState(START_SIGNIN_WORKFLOW);
  } else {
    // Also reached when the context or the gateway is missing, not only on a refusal; the workflow
    // state is left as it was.
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "User cancelled on elevation permission.");
  }
}

void ViewMediatorBase::onCancel(const std::string&) { setUIAction(kUIActionCancel); }

// The quit event is built in this order: event.count is the overall progress percentage (0 without
// a workflow manager), the error fields come next, and handleLctConsent may then overwrite
// event.error_code.
void ViewMediatorBase::onQuitConfirmed(const std::string& data) {
  WorkflowManager* wm = workflow();
  std::map<std::string, std::string> fields;
  fields["event.count"] = std::to_string(wm ? wm->getProgressData().overallProgress : 0);
  // Must run before handleLctConsent, which reuses the event.error_code added here when the
  // feedback is empty.
  if (Ingest* ingest = Ingest::getInstance()) ingest->addErrorParams(fields);
  std::string feedback;
  const bool consent = handleLctConsent(data, feedback, fields);
  // The feedback event goes out only when the workflow recorded that the quit confirmation was
  // shown.
  if (wm && wm->getWorkflowData().quitConfirmationShown)
    sendAnalytics("", workflowName(), "click", "feedback", feedback, fields);
  // The workflow is marked cancelled before the quit action is set; with log-collection consent
  // the action is the quit that collects logs.
  if (wm) wm->updateWorkflowData([](WorkflowData& d) { d.installCancelled = 1; });
  setUIAction(consent ? kUIActionQuitWithLogs : kUIActionQuit);
}

// Data that does not parse returns false, leaves feedback untouched and sends no analytics.
// Feedback is read before the feature check, so a caller gets it even when log collection is off;
// in that case no consent event is sent.
bool ViewMediatorBase::handleLctConsent(const std::string& data, std::string& feedback,
                                        std::map<std::string, std::string>& fields) {
  Json::Value root;
  if (!parsePageJson(data, root)) return false;
  feedback = memberText(root, "feedback");
  ApplicationContext* ctx = context();
  if (!ctx || !ctx->featuresData || !ctx->featuresData->isLctEnabled()) return false;
  const bool consent = memberFlag(root, "lctConsentValue");
  if (consent) {
    std::string code;
    if (!feedback.empty()) {
      Json::Value feedbackJson;
      if (parsePageJson(feedback, feedbackJson)) {
        // The feedback is itself JSON text. Option "TakingTooLong" gives code 716 and any other or
        // missing option gives 715; the code replaces event.error_code in fields. When that text
        // does not parse, code stays empty.
        code = memberText(feedbackJson, "feedbackOption") == "TakingTooLong" ? "716" : "715";
        fields["event.error_code"] = code;
      }
    } else {
      const auto it = fields.find("event.error_code");
      if (it != fields.end()) code = it->second;
    }
    if (ctx->workflowManager) ctx->workflowManager->setLctErrorCode(code);
  }
  // Sent on accept and on decline, with fields carrying any code set above.
  sendAnalytics("", "Log Collection", consent ? "accept" : "decline", "consent",
                getLocalizedString("lui.lctConsent.desc"), fields);
  return consent;
}

void ViewMediatorBase::onQuitDeclined(const std::string& data) {
  // The page's data goes out unchanged as the event's label.
  sendAnalytics("", workflowName(), "click", "continue-installation", data);
  setUIAction(kUIActionResume);
}

void ViewMediatorBase::onRetry(const std::string&) {
  // Retry reports carry the count, error and page fields.
  sendAnalytics("", workflowName(), "click", "retry", "", eventParams(kCount | kError | kPage));
  setUIAction(kUIActionRetry);
}

void ViewMediatorBase::onProxyLogin(const std::string& data) {
  Json::Value credentials;
  if (!parsePageJson(data, credentials)) return;
  ApplicationContext* ctx = context();
  if (!ctx) return;
  // The credentials are stored in the context before the action is set, so whoever acts on
  // kUIActionProxyCredentials can read them. Data that does not parse, or a missing context,
  // stores nothing and sets no action.
  ctx->proxyUserName = memberText(credentials, "userName");
  ctx->proxyPassword = memberText(credentials, "password");
  // Only member text equal to "true" turns remembering on; anything else, including a missing
  // member, turns it off.
  ctx->rememberProxyCredentials = memberText(credentials, "rememberMe") == "true";
  setUIAction(kUIActionProxyCredentials);
}

void ViewMediatorBase::onOpenLUD(const std::string&) {
  WorkflowManager* wm = workflow();
  // After a product install error the button only launches the desktop application, and never in
  // the elevated child. No survey data, state change or analytics follow.
  if (wm && wm->getCurrentState() == PRODUCT_INSTALL_ERROR) {
    if (mayActForPage("openLUD")) launchDesktopApplication();
    return;
  }
  // Survey data is sent before the state moves to LAUNCH_LUD.
  if (SurveyManager* survey = surveyManager()) survey->sendSurveyData();
  setWorkflowState(LAUNCH_LUD);
  sendAnalytics("", "UserSignals:LUD-Installed", "click", "open", "");
}

void ViewMediatorBase::onSurveyRendered(const std::string& data) {
  if (SurveyManager* survey = surveyManager()) survey->sendSurveyRenderAnalytics(data);
}

void ViewMediatorBase::onSurveyAction(const std::string& data) {
  if (SurveyManager* survey = surveyManager()) survey->sendSurveyActionAnalytics(data);
}

void ViewMediatorBase::onIgnoreProductInstall(const std::string&) {
  // Records the choice in the config; without a context the message is dropped.
  if (ApplicationContext* ctx = context()) ctx->configXml.setIgnoreProductInstall();
}

void ViewMediatorBase::showOnboardingIfInApp() {
  ApplicationContext* ctx = context();
  OnboardingCarouselManager* onboarding = onboardingManager();
  // Needs a context, an in-app installer and an onboarding manager; without all three nothing is
  // shown.
  if (ctx && ctx->configXml.isInAppInstaller() && onboarding) onboarding->showOnboarding();
}

void ViewMediatorBase::onSurveyAllQuestionsAnswered(const std::string&) {
  static const int kAllQuestionsAnswered = 4;
  if (SurveyManager* survey = surveyManager()) survey->setSurveyState(kAllQuestionsAnswered);
  showOnboardingIfInApp();
}

void ViewMediatorBase::onHelpMenuOpened(const std::string&) { sendAnalytics("", "Help", "render", "menu", ""); }

void ViewMediatorBase::onHelpMenuItem(const std::string& data) {
  Json::Value item;
  if (!parsePageJson(data, item)) return;
  const std::string type = memberText(item, "type");
  const std::string action = memberText(item, "action");
  std::map<std::string, std::string> extra;
  // content.action is added only to link items that have a non-empty action, and the item's id is
  // the label. Data that does not parse sends nothing.
  if (type == "link" && !action.empty()) extra["content.action"] = action;
  sendAnalytics("", "Help", "click", type, memberText(item, "id"), extra);
}

void ViewMediatorBase::onChatClientInitialized(const std::string& data) {
  sendAnalytics("", "Help", "init", "chat", data);
}

void ViewMediatorBase::onChatClientClicked(const std::string&) { sendAnalytics("", "Help", "click", "chat", ""); }

void ViewMediatorBase::onGdprConfirmed(const std::string&) {
  ApplicationContext* ctx = context();
  std::map<std::string, std::string> entries;
  entries["locale"] = ApplicationContext::getLocale();
  // Empty when there is no context or user profile; the consent event is still sent.
  entries["orvixID"] = ctx && ctx->userProfile ? ctx->userProfile->email() : std::string();
  entries["consentButtonLabel"] = getLocalizedString(msg::kContinueLabelKey);
  // The second argument is false on this path. The workflow state is set whether or not a
  // VODWrapper instance exists.
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendDataCollectionConsentEvent(entries, false);
  setWorkflowState(GDPR_SCREEN_SHOWN);
}

void ViewMediatorBase::onDelayToastAction(const std::string& data) {
  Json::Value toast;
  if (!parsePageJson(data, toast)) return;
  // Type and subtype come from the page, the label is fixed and only the count fields are added.
  // Data that does not parse sends nothing.
  sendAnalytics("", workflowName(), memberText(toast, "event.type"), memberText(toast, "event.subtype"),
                "slow-stall-toast", eventParams(kCount));
}

void ViewMediatorBase::onErrorLink(const std::string& data) {
  // Empty data sends no event, only an error log.
  if (data.empty()) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Errorlink data is empty");
    return;
  }
  sendAnalytics("", workflowName(), "click", "errorLink", data, eventParams(kError));
}

void ViewMediatorBase::onSummaryContinue(const std::string&) { showOnboardingIfInApp(); }

void ViewMediatorBase::onEditLocation(const std::string&) {
  // In the elevated child the message is refused before any log or analytics. In the windowed
  // process the analytics event goes out before the launch.
  if (!mayActForPage("editLocationClicked")) return;
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "editLocationClicked");
  sendAnalytics("", workflowName(), "click", "editInstallLocation", "", eventParams(kError));
  launchDesktopApplication();
}

void ViewMediatorBase::onOnboardingRendered(const std::string& data) {
  if (OnboardingCarouselManager* onboarding = onboardingManager()) onboarding->sendRenderAnalytics(data);
}

void ViewMediatorBase::onOnboardingAction(const std::string& data) {
  if (OnboardingCarouselManager* onboarding = onboardingManager()) onboarding->sendActionAnalytics(data);
}

void ViewMediatorBase::onOpenTaskManager(const std::string&) {
  // Needs both a windowed process and a set openTaskManager action; otherwise the message is
  // ignored.
  if (mayActForPage("openTaskManager") && pageActions_.openTaskManager) pageActions_.openTaskManager();
}

void ViewMediatorBase::onPostLctWorkflowQuit(const std::string&) {
  // Log collection is marked finished before the UI action is reset to none.
  if (WorkflowManager* wm = workflow()) wm->collectingLogs = false;
  setUIAction(kUIActionNone);
}

void ViewMediatorBase::onSigninHere(const std::string&) {
  // The flag is cleared before the state changes, so anything the state change reads sees it
  // false.
  ssoSignIn = false;
  setWorkflowState(START_SIGNIN_WORKFLOW);
  sendAnalytics("", workflowName(), "click", "errorLink", "signInHere");
}

}  // namespace ui

/*
 * Builds the native-to-page messages for the installer's screens, alerts and progress, handing
 * each name and payload to sendMessageToView; JSON payloads go through sendJson in compact form.
 * Several senders first record the current screen in the workflow manager, and showWelcomeScreen
 * stores the SSO and elevation flags; quitFeedbackOptions later reads both to choose the feedback
 * choices. Every alert goes out as showErrorAlert, with buttons from kButtonRows via
 * getButtonsData and a log-collection block from getLctData. Collaborators are looked up at each
 * call, and a missing one only empties or skips its part of the work.
 */
#include "ui/view_mediator/view_mediator_base.h"

#include <array>
#include <string_view>

#include "app/collaborators/ingest.h"
#include "app/collaborators/messaging_client_data.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/strings/open_url.h"
#include "foundation/system/qev_utils.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/page_json.h"
#include "ui/view_mediator/page_messages.h"

namespace ui {
namespace {

const char* const kModule = "ViewMediatorBase";

// One row of the button sets; null for a text the set does not have.
struct ButtonRow {
  AlertButtonSet set;
  const char* primary;
  const char* primaryAction;
  const char* secondary;
  const char* secondaryAction;
  const char* analyticsDesc;
  const char* urlKey;  // looked up with getLocalizedUrl; "systemRequirements" first asks the product
  const char* showQuitConfirm;
};

// Sets are unique here. getButtonsData falls back to kQuitOnlyRow for any set not listed. Row 6
// has a secondary action but no secondary text, so its buttonsData carries
// secondaryButtonActionStr without secondaryButtonStr.
constexpr std::array<ButtonRow, 7> kButtonRows = {{
    {1, "retry", "onConfirm", "quitInstallation", "onQuit", nullptr, nullptr, "true"},
    {2, "continue", "onConfirm", "quitInstallation", "onQuit", nullptr, nullptr, "true"},
    {3, "systemReq", "onConfirm", "quitInstallation", "onQuit", "systemRequirements", "systemRequirements", "false"},
    {4, "quitInstallation", "onQuit", "installLumora", "onConfirm", "installLumora", nullptr, "false"},
    {5, "download", "onConfirm", "quitInstallation", "onQuit", "download-installer", "download.installer", "false"},
    {6, "continue", "onConfirm", nullptr, "onQuit", nullptr, nullptr, "true"},
    {7, "continueInstall", "onConfirm", "quit", "onQuit", nullptr, nullptr, "false"},
}};
constexpr ButtonRow kQuitOnlyRow = {0, "quitInstallation", "onQuit", nullptr, "onQuit", nullptr, nullptr, "false"};

// The quit confirmation's feedback options by screen.
const std::vector<std::string> kWelcomeBothOptions = {"NoOrvixID", "CantRememberOrvixID", "DontKnowAdmin",
                                                      "InstallDifferentApp", "SomethingElse"};
const std::vector<std::string> kWelcomeSsoOptions = {"NoOrvixID", "CantRememberOrvixID", "InstallDifferentApp",
                                                     "ChangedMind", "SomethingElse"};
const std::vector<std::string> kWelcomeElevationOptions = {"DontKnowAdmin", "NoPermissions", "InstallDifferentApp",
                                                           "ChangedMind", "SomethingElse"};
const std::vector<std::string> kWelcomeOptions = {"InstallDifferentApp", "ChangedMind", "SomethingElse"};
// This is a copy taken during static initialization. It depends on kWelcomeSsoOptions being
// defined earlier in this file, because namespace-scope objects of one file initialize in
// definition order.
const std::vector<std::string> kSignInOptions = kWelcomeSsoOptions;
const std::vector<std::string> kInstallingOptions = {"InstallerStuck", "TakingTooLong", "ChangedMind",
                                                     "SomethingElse"};
const std::vector<std::string> kGdprOptions = {"NoDataCollected", "ChangedMind", "SomethingElse"};
const std::vector<std::string> kBeforeSignInOptions = {"InstallerStuck", "TakingTooLong", "InstallDifferentApp",
                                                       "ChangedMind", "SomethingElse"};

// Locales in which the install-complete widget is not shown.
bool isRestrictedLocale(const std::string& locale) { return locale == "zh_CN" || locale == "zh_TW"; }

// Turns a list into a JSON array in the same order; an empty list gives "[]", though the callers
// here skip empty fix lists.
Json::Value stringArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

// Writes the strings "true" and "false", which several page members take instead of JSON booleans.
const char* flagText(bool flag) { return flag ? "true" : "false"; }

}  // namespace

// All three flags start false. The page actions default to the system browser and the activity
// monitor.
ViewMediatorBase::ViewMediatorBase() {
  socialSignIn = false;
  ssoSignIn = false;
  elevationInfoShown = false;
  pageActions_.openUrl = [](const std::string& url, bool tracking) {
    return ZUVUUtils::openURLInDefaultBrowser(url, tracking);
  };
  pageActions_.openTaskManager = [] { return QevUtils::openActivityMonitor(); };
}

// Every JSON payload passes through here, so each one ends with the line feed that compactJson
// adds.
void ViewMediatorBase::sendJson(const std::string& name, const Json::Value& data) {
  sendMessageToView(name, compactJson(data));
}

// ---- Alert data ----

Json::Value ViewMediatorBase::getButtonsData(AlertButtonSet buttonSet) {
  // Starting from the quit-only row means an unlisted set still yields a quit button wired to
  // onQuit.
  const ButtonRow* row = &kQuitOnlyRow;
  for (const ButtonRow& candidate : kButtonRows)
    if (candidate.set == buttonSet) row = &candidate;

  std::string url;
  if (row->urlKey) {
    ApplicationContext* ctx = context();
    // For the system-requirements row, the product's own URL wins. An empty URL, or no context or
    // product data, falls back to the localized URL. Set 5 looks up "download.installer" directly.
    if (std::string_view(row->urlKey) == "systemRequirements" && ctx && ctx->productsData)
      url = ctx->productsData->getSystemRequirementUrl();
    if (url.empty()) url = getLocalizedUrl(row->urlKey);
  }

  Json::Value buttons(Json::objectValue);
  // Empty or null texts are left out entirely rather than sent as empty members.
  auto add = [&buttons](const char* member, const std::string& text) {
    if (!text.empty()) buttons[member] = text;
  };
  add("primaryButtonStr", row->primary ? row->primary : "");
  add("primaryButtonActionStr", row->primaryAction ? row->primaryAction : "");
  add("secondaryButtonStr", row->secondary ? row->secondary : "");
  add("secondaryButtonActionStr", row->secondaryAction ? row->secondaryAction : "");
  add("confirmActionAnalyticsDesc", row->analyticsDesc ? row->analyticsDesc : "");
  add("confirmActionUrl", url);
  // The only member always present, whatever the row.
  buttons["showQuitConfirm"] = row->showQuitConfirm;
  return buttons;
}

Json::Value ViewMediatorBase::getLctData(const std::string& errorCode) {
  ApplicationContext* ctx = context();
  const FeaturesData* features = ctx ? ctx->featuresData.get() : nullptr;
  Json::Value lct(Json::objectValue);
  // Without a context or feature data, log collection is off and its consent box defaults to
  // checked.
  lct["enableLct"] = features ? features->isErrorCodeInLctList(errorCode) : false;
  lct["lctConsentPrechecked"] = features ? features->precheckLctConsent : true;
  return lct;
}

// ---- Senders ----

void ViewMediatorBase::showSpinnerScreen(int kind) {
  // Any kind other than the three named ones shows the plain spinner.
  switch (kind) {
    case kReconnectScreen:
      sendMessageToView("showReconnectScreen", "");
      break;
    case kResumeScreen:
      sendMessageToView("showResumeScreen", "");
      break;
    case kQuittingScreen:
      sendMessageToView("showQuittingScreen", "");
      break;
    default:
      sendMessageToView("showSpinnerScreen", "");
      break;
  }
}

void ViewMediatorBase::showWelcomeScreen(bool showElevationInfo, bool showSSOInfo, bool showLoginItemInfo) {
  // WELCOME_SCREEN and the two flags stored here are what quitFeedbackOptions reads to pick the
  // welcome options. showLoginItemInfo only goes to the page.
  if (WorkflowManager* wm = workflow()) wm->setCurrentScreen(WELCOME_SCREEN);
  elevationInfoShown = showElevationInfo;
  ssoSignIn = showSSOInfo;
  Json::Value data(Json::objectValue);
  data["showElevationInfo"] = showElevationInfo;
  data["showSSOInfo"] = showSSOInfo;
  data["showLoginItemInfo"] = showLoginItemInfo;
  sendJson("showWelcomeScreen", data);
}

void ViewMediatorBase::showWebSSOPollingScreen() { sendMessageToView("showWebSSOPollingScreen", ""); }

void ViewMediatorBase::showMainScreen() {
  static const char* const kWindowLoadEvent = "bosk-window-load";
  if (WorkflowManager* wm = workflow()) wm->setCurrentScreen(MAIN_SCREEN);
  sendServiceEvent(kWindowLoadEvent);
  Ingest* ingest = Ingest::getInstance();
  // The window-load event name doubles as the analytics context id. The install workflow name,
  // empty without Ingest, is the subcategory.
  sendAnalytics(kWindowLoadEvent, ingest ? ingest->getInstallWorkflowName() : std::string(), "render", "screen", "");
  sendMessageToView("showMainScreen", "");
}

void ViewMediatorBase::showErrorAlert(const std::string& errorType, int buttonSet, const std::string& errorCode,
                                      const std::string& errorParam, const std::string& errorTitle,
                                      const std::string& moreInfoLink, bool appendParamsAtEnd,
                                      const std::vector<std::string>& errorFixes,
                                      const std::string& additionalErrorDescription) {
  Json::Value data(Json::objectValue);
  data["errorType"] = errorType;
  data["errorTitle"] = errorTitle;
  data["errorCode"] = errorCode;
  data["errorParam"] = errorParam;
  data["moreInfoLink"] = moreInfoLink;
  // Sent as text, while screens such as the welcome and GDPR ones receive real booleans.
  data["appendParamsAtEnd"] = flagText(appendParamsAtEnd);
  data["appendChatClientLink"] = "true";
  data["buttonsData"] = getButtonsData(buttonSet);
  // errorFixes and additionalErrorDescription are omitted when empty. The other members are always
  // present, even as empty strings.
  if (!errorFixes.empty()) data["errorFixes"] = stringArray(errorFixes);
  if (!additionalErrorDescription.empty()) data["additionalErrorDescription"] = additionalErrorDescription;
  data["lctData"] = getLctData(errorCode);
  sendJson(msg::kShowErrorAlert, data);
}

void ViewMediatorBase::showConfirmationAlert(const std::string& errorType, const std::string& errorTitle,
                                             const std::string& errorParam, int buttonSet) {
  Json::Value data(Json::objectValue);
  data["errorType"] = errorType;
  data["errorTitle"] = errorTitle;
  data["dialogType"] = "confirmation";
  data["buttonsData"] = getButtonsData(buttonSet);
  data["errorParam"] = errorParam;
  // The consent precheck still follows the feature data, but log collection is forced off for
  // confirmations.
  Json::Value lct = getLctData("");
  lct["enableLct"] = false;
  data["lctData"] = lct;
  sendJson(msg::kShowErrorAlert, data);
}

void ViewMediatorBase::showInformationAlert(const std::string& errorType, const std::string& errorTitle,
                                            int buttonSet) {
  Json::Value data(Json::objectValue);
  data["errorType"] = errorType;
  data["errorTitle"] = errorTitle;
  data["dialogType"] = "information";
  data["buttonsData"] = getButtonsData(buttonSet);
  // Information alerts never consult the feature data, so both LCT values are false.
  Json::Value lct(Json::objectValue);
  lct["enableLct"] = false;
  lct["lctConsentPrechecked"] = false;
  data["lctData"] = lct;
  sendJson(msg::kShowErrorAlert, data);
}

void ViewMediatorBase::showIncompatibilityAlert(const std::string& errorType, const std::string& errorTitle,
                                                const std::string& errorCode, int buttonSet,
                                                const std::vector<std::string>& errorFixes) {
  Json::Value data(Json::objectValue);
  data["errorType"] = errorType;
  data["errorTitle"] = errorTitle;
  data["errorCode"] = errorCode;
  data["showIncompatibilityDetails"] = "true";
  data["buttonsData"] = getButtonsData(buttonSet);
  data["lctData"] = getLctData(errorCode);
  if (!errorFixes.empty()) data["errorFixes"] = stringArray(errorFixes);
  sendJson(msg::kShowErrorAlert, data);
}

// Marks a dialog as shown in the workflow and reports proxy mode before sending the page message.
// It always returns true.
bool ViewMediatorBase::showProxyAlert() {
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "Inside showProxyAlert");
  setUIAction(kUIActionDialogShown);
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendProxyModeEvent();
  sendMessageToView(msg::kShowProxyAlert, "");
  return true;
}

// Progress numbers go out as decimal text with no JSON wrapping; for example, 42 is sent as "42".
void ViewMediatorBase::updateOLUInstallWeightage(int weight) {
  sendMessageToView(msg::kUpdateOLUInstallWeightage, std::to_string(weight));
}

// The JSON is forwarded untouched, so callers must supply text already in the page's format.
void ViewMediatorBase::updateInstallWeightage(const std::string& json) {
  sendMessageToView(msg::kUpdateInstallWeightage, json);
}

void ViewMediatorBase::updateOLUProgress(int percentage) {
  sendMessageToView(msg::kUpdateOLUProgress, std::to_string(percentage));
}

void ViewMediatorBase::updateVCRedistInitProgress() { sendMessageToView(msg::kUpdateVCRedistInitProgress, ""); }

void ViewMediatorBase::updateProductProgress(int percentage) {
  sendMessageToView(msg::kUpdateProductProgress, std::to_string(percentage));
}

void ViewMediatorBase::updateAsyncProgress(int percentage) {
  sendMessageToView(msg::kUpdateAsyncProgress, std::to_string(percentage));
}

void ViewMediatorBase::updateOdsInitProgress() { sendMessageToView(msg::kUpdateOdsInitProgress, ""); }

void ViewMediatorBase::updateProductExtractProgress() { sendMessageToView(msg::kUpdateProductExtractProgress, ""); }

std::vector<std::string> ViewMediatorBase::quitFeedbackOptions() const {
  WorkflowManager* wm = workflow();
  // With no workflow manager, the screen is NO_SCREEN and takes the default branch.
  const int32_t screen = wm ? wm->getWorkflowData().screen : NO_SCREEN;
  switch (screen) {
    case WELCOME_SCREEN:
      // Example: SSO info shown together with elevation info gives the list containing
      // DontKnowAdmin. SSO alone swaps that entry for ChangedMind.
      if (ssoSignIn && elevationInfoShown) return kWelcomeBothOptions;
      if (ssoSignIn) return kWelcomeSsoOptions;
      if (elevationInfoShown) return kWelcomeElevationOptions;
      return kWelcomeOptions;
    case ZUZU_SCREEN:
      return kSignInOptions;
    case GDPR_SCREEN:
      return kGdprOptions;
    case SPINNER_AFTER_ZUZU_TYPE3:
    case SPINNER_AFTER_ZUZU_SCREEN:
    case SPINNER_AFTER_WEBSSO_POLLING_SCREEN:
    case MAIN_SCREEN:
      return kInstallingOptions;
    // Relies on the numeric order of the screen constants. An unlisted screen at or below
    // MAIN_SCREEN gets the before-sign-in options.
    default:
      // Every later screen (launching and beyond) is one of the installing screens.
      return screen > MAIN_SCREEN ? kInstallingOptions : kBeforeSignInOptions;
  }
}

void ViewMediatorBase::showQuitConfirmation() {
  Json::Value data(Json::objectValue);
  data["isMessageFromNative"] = "true";
  data["showQuitConfirmationFeedback"] = true;
  data["feedbackOptions"] = stringArray(quitFeedbackOptions());
  // LCT availability is looked up for a fixed error code, the same way an error alert looks up its
  // own code.
  data["lctData"] = getLctData("715");
  // The analytics event goes out before the page message, with an empty context id.
  sendAnalytics("", workflowName(), "render", "feedback", "");
  sendJson(msg::kShowQuitConfirmation, data);
}

void ViewMediatorBase::showLaunchingScreen() {
  if (WorkflowManager* wm = workflow()) wm->setCurrentScreen(LAUNCH_SCREEN);
  sendMessageToView("showLaunchingScreen", "");
}

void ViewMediatorBase::loadSurvey(const std::string& json) { sendMessageToView("loadSurvey", json); }

void ViewMediatorBase::showInstallCompleteWidget(const std::string& data) {
  const std::string locale = ApplicationContext::getLocale();
  // The match is exact, so only "zh_CN" and "zh_TW" qualify. In those locales the widget is
  // replaced by sending survey data and moving the workflow straight to LAUNCH_LUD, and no render
  // analytics is sent.
  if (isRestrictedLocale(locale)) {
    qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr,
           "Inside showInstallCompleteWidget. Skip showing installCompleteWidget for restrictedLocales: %s",
           locale.c_str());
    ApplicationContext* ctx = context();
    if (ctx && ctx->surveyManager) ctx->surveyManager->sendSurveyData();
    setWorkflowState(LAUNCH_LUD);
    return;
  }
  sendMessageToView("showInstallComplete", data);
  sendAnalytics("", "UserSignals:LUD-Installed", "render", "modal", "");
}

void ViewMediatorBase::showZUZUScreen() { sendMessageToView("showZUZUScreen", ""); }

void ViewMediatorBase::showProgressScreen() { sendMessageToView("showProgressScreen", ""); }

void ViewMediatorBase::loadMessagingClient() { sendMessageToView("loadMessagingClient", ""); }

void ViewMediatorBase::initMessagingClient(bool consent) {
  ApplicationContext* ctx = context();
  MessagingClientData* clientData = ctx ? ctx->getMessagingClientData() : nullptr;
  // The payload is whatever setUserConsentFromSurface returns for the consent. Without a context
  // or client data, the page gets an empty payload.
  sendMessageToView("initMessagingClient", clientData ? clientData->setUserConsentFromSurface(consent) : "");
}

void ViewMediatorBase::reinitMessagingClient() {
  Json::Value data(Json::objectValue);
  // Re-initialisation always reports consent, as the string "true".
  data["userConsentFromSurface"] = "true";
  sendJson("reinitMessagingClient", data);
}

void ViewMediatorBase::showGDPRScreen(bool showPIINotice) {
  Json::Value data(Json::objectValue);
  data["showPIINotice"] = showPIINotice;
  sendJson("showGDPRScreen", data);
}

void ViewMediatorBase::updateUserProfile() {
  ApplicationContext* ctx = context();
  Json::Value data(Json::objectValue);
  // Email is empty without a context or profile; the message is sent either way.
  data["email"] = ctx && ctx->userProfile ? ctx->userProfile->email() : std::string();
  sendJson("updateUserProfile", data);
}

void ViewMediatorBase::loadOnboarding(const std::string& json) { sendMessageToView("loadOnboarding", json); }

void ViewMediatorBase::showOnboardingSpinner() { sendMessageToView("showOnboardingSpinner", ""); }

void ViewMediatorBase::showLCTProgress() { sendMessageToView("showLCTProgress", ""); }

void ViewMediatorBase::showLCTComplete() { sendMessageToView("showLCTComplete", ""); }

void ViewMediatorBase::showLCTQuitConfirm() { sendMessageToView("showLCTQuitConfirm", ""); }

void ViewMediatorBase::showSSOPollingScreen() {
  ApplicationContext* ctx = context();
  // Only when the config enables the sign-in-here option does the page get a payload. Otherwise
  // the message carries no data at all.
  if (ctx && ctx->configXml.isSigninHereEnabledMac()) {
    Json::Value data(Json::objectValue);
    data["showSigninHereOption"] = true;
    sendJson("showSSOPollingScreen", data);
  } else {
    sendMessageToView("showSSOPollingScreen", "");
  }
}

}  // namespace ui

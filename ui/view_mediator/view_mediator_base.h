// The part of the view mediator that is the same whatever the process shows: the senders
// that compose each native-to-page message once for both mediators, the alert button sets,
// and the common handler of page messages. The windowed and the silent mediator derive from
// it and differ only in where a message goes.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/collaborators/view_mediator_base.h"

class ApplicationContext;

namespace ui {

// The button sets of error and confirmation dialogs, chosen by the workflow's error table:
// 1 retry/quit, 2 continue/quit, 3 system requirements/quit, 4 quit/install, 5 download/quit,
// 6 continue only, 7 continue install/quit; any other value a single quit button.
using AlertButtonSet = int32_t;

// What the common handler asks of the machine for the page; tests replace them.
struct PageActions {
  // Opens an address with the default browser (with the tracking parameters when asked).
  std::function<bool(const std::string& url, bool tracking)> openUrl;
  // Opens the system's task manager.
  std::function<bool()> openTaskManager;
};

class ViewMediatorBase : public ::ViewMediatorBase {
 public:
  ViewMediatorBase();
  ~ViewMediatorBase() override = default;

  // ---- The common page-message handler ----

  // Turns a page message into a UI action, a workflow state, an analytics event, an address
  // to open or a call into the survey, onboarding or launch components. Main thread in a
  // windowed process; the gateway's reader thread in the elevated child.
  void handleMessageFromView(const std::string& name, const std::string& data) override;
  // Reads the log-collection consent of a quit confirmation; fills feedback with the
  // feedback text and, with consent, stores the collection's error code. The consent.
  bool handleLctConsent(const std::string& data, std::string& feedback, std::map<std::string, std::string>& fields);

  // ---- Alert data ----

  // The buttons of a dialog: texts and actions of the set, its analytics text and address
  // where it has them, and showQuitConfirm; empty texts are left out.
  Json::Value getButtonsData(AlertButtonSet buttonSet);
  // The log-collector offer of an error code: enableLct, lctConsentPrechecked.
  Json::Value getLctData(const std::string& errorCode);

  // ---- Senders: each composes one message and hands it to sendMessageToView ----

  void showSpinnerScreen(int kind) override;
  void showWelcomeScreen(bool showElevationInfo, bool showSSOInfo, bool showLoginItemInfo) override;
  void showWebSSOPollingScreen() override;
  void showMainScreen() override;
  void showErrorAlert(const std::string& errorType, int buttonSet, const std::string& errorCode,
                      const std::string& errorParam, const std::string& errorTitle, const std::string& moreInfoLink,
                      bool appendParamsAtEnd, const std::vector<std::string>& errorFixes,
                      const std::string& additionalErrorDescription) override;
  void showConfirmationAlert(const std::string& errorType, const std::string& errorTitle,
                             const std::string& errorParam, int buttonSet) override;
  void showInformationAlert(const std::string& errorType, const std::string& errorTitle, int buttonSet) override;
  void showIncompatibilityAlert(const std::string& errorType, const std::string& errorTitle,
                                const std::string& errorCode, int buttonSet,
                                const std::vector<std::string>& errorFixes) override;
  bool showProxyAlert() override;
  void updateOLUInstallWeightage(int weight) override;
  void updateInstallWeightage(const std::string& json) override;
  void updateOLUProgress(int percentage) override;
  void updateVCRedistInitProgress() override;
  void updateProductProgress(int percentage) override;
  void updateAsyncProgress(int percentage) override;
  void updateOdsInitProgress() override;
  void updateProductExtractProgress() override;
  void showQuitConfirmation() override;
  void showLaunchingScreen() override;
  void loadSurvey(const std::string& json) override;
  void showInstallCompleteWidget(const std::string& data) override;
  void showZUZUScreen() override;
  void showProgressScreen() override;
  void loadMessagingClient() override;
  void initMessagingClient(bool consent) override;
  void reinitMessagingClient() override;
  void showGDPRScreen(bool showPIINotice) override;
  void updateUserProfile() override;
  void loadOnboarding(const std::string& json) override;
  void showOnboardingSpinner() override;
  void showLCTProgress() override;
  void showLCTComplete() override;
  void showLCTQuitConfirm() override;
  void showSSOPollingScreen() override;

  // Replaces what the common handler asks of the machine (tests).
  void setPageActions(PageActions actions) { pageActions_ = std::move(actions); }

 protected:
  // Sends a built JSON object as a message's data.
  void sendJson(const std::string& name, const Json::Value& data);
  // The feedback options of the quit confirmation on the current screen.
  std::vector<std::string> quitFeedbackOptions() const;

 private:
  using Handler = void (ViewMediatorBase::*)(const std::string& data);
  static const std::map<std::string, Handler>& handlers();

  void onOpenUrl(const std::string& data);
  void onOpenFileUrl(const std::string& data);
  void onPiiLearnMore(const std::string& data);
  void onPiiAccountPreferences(const std::string& data);
  void onWelcomeContinue(const std::string& data);
  void onCancel(const std::string& data);
  void onQuitConfirmed(const std::string& data);
  void onQuitDeclined(const std::string& data);
  void onRetry(const std::string& data);
  void onProxyLogin(const std::string& data);
  void onOpenLUD(const std::string& data);
  void onSurveyRendered(const std::string& data);
  void onSurveyAction(const std::string& data);
  void onIgnoreProductInstall(const std::string& data);
  void onSurveyAllQuestionsAnswered(const std::string& data);
  void onHelpMenuOpened(const std::string& data);
  void onHelpMenuItem(const std::string& data);
  void onChatClientInitialized(const std::string& data);
  void onChatClientClicked(const std::string& data);
  void onGdprConfirmed(const std::string& data);
  void onDelayToastAction(const std::string& data);
  void onErrorLink(const std::string& data);
  void onSummaryContinue(const std::string& data);
  void onEditLocation(const std::string& data);
  void onOnboardingRendered(const std::string& data);
  void onOnboardingAction(const std::string& data);
  void onOpenTaskManager(const std::string& data);
  void onPostLctWorkflowQuit(const std::string& data);
  void onSigninHere(const std::string& data);

  // True when this process may open files and start programs for the page: never in the
  // elevated child, which runs as root.
  bool mayActForPage(const std::string& name) const;
  // Hands url to the page action that opens the browser when ServiceHosts::mayOpenInBrowser
  // takes it; false, with nothing opened, otherwise.
  bool openInBrowser(const std::string& url, bool tracking);
  // The carousel on an in-app installer once the summary or the survey is done.
  void showOnboardingIfInApp();

  PageActions pageActions_;
};

}  // namespace ui

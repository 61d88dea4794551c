// Stands between the workflow and the HTML view (windowed or silent).
// The real ones live above this library and are installed through CollaboratorFactories;
// the operations default to doing nothing, as the silent mediator does.
#pragma once

#include <atomic>
#include <string>
#include <vector>

class ViewMediatorBase {
 public:
  virtual ~ViewMediatorBase() = default;

  // The windowed mediator hands the thread to the UI loop and returns its result when the
  // application ends; the others return 0 at once.
  virtual int runUI() { return 0; }

  // Shows the spinner (0), reconnect (1), resume (2) or quitting (3) screen.
  virtual void showSpinnerScreen(int /*kind*/) {}
  // Shows the proxy credentials dialog and sets the workflow's UI action to 8; true.
  virtual bool showProxyAlert() { return true; }
  // Loads the sign-in page again.
  virtual void startSignIn() {}
  // Hands the proxy credentials to the view's network layer.
  virtual void setProxyCredentials(const std::string& /*userName*/, const std::string& /*password*/) {}
  // Shows the desktop application's install progress in percent.
  virtual void updateOLUProgress(int /*percentage*/) {}
  // Shows an error dialog: dialog key, button set (0 quit; 1 retry, quit; 2 continue, quit;
  // 3 system requirements, quit; 7 continue install, quit), displayed code, parameter, title
  // key, more-information link, where the parameters go, suggested fixes (left out when
  // empty) and an additional description (left out when empty).
  virtual void showErrorAlert(const std::string& /*dialogKey*/, int /*buttonsKind*/, const std::string& /*codeText*/,
                              const std::string& /*errorParam*/, const std::string& /*titleKey*/,
                              const std::string& /*moreInfoLink*/, bool /*appendParamsAtEnd*/,
                              const std::vector<std::string>& /*fixes*/,
                              const std::string& /*additionalDescription*/) {}
  // Shows a confirmation-type dialog.
  virtual void showConfirmationAlert(const std::string& /*dialogKey*/, const std::string& /*titleKey*/,
                                     const std::string& /*errorParam*/, int /*buttonsKind*/) {}
  // Asks the user to confirm quitting.
  virtual void showQuitConfirmation() {}
  // Asks the user to confirm quitting while the log collector runs.
  virtual void showLCTQuitConfirm() {}

  // Asks the page to load its messaging client.
  virtual void loadMessagingClient() {}
  // Initialises the page's messaging client with the user's consent.
  virtual void initMessagingClient(bool /*consent*/) {}
  // Re-initialises the page's messaging client with the user's consent.
  virtual void reinitMessagingClient() {}
  // Sets the workflow's screen to WELCOME_SCREEN and shows the welcome page.
  virtual void showWelcomeScreen(bool /*showElevationInfo*/, bool /*showSSOInfo*/, bool /*showLoginItemInfo*/) {}
  // Sends the signed-in user's e-mail address to the page.
  virtual void updateUserProfile() {}
  // Shows the personal-data notice page.
  virtual void showGDPRScreen(bool /*showPIINotice*/) {}
  // Sets the workflow's screen to MAIN_SCREEN and shows the main page.
  virtual void showMainScreen() {}
  // Shows the progress page.
  virtual void showProgressScreen() {}
  // The page translation of key in the current locale; empty in the silent mediator.
  virtual std::string getLocalizedString(const std::string& /*key*/) { return {}; }
  // Shows an information-type dialog.
  virtual void showInformationAlert(const std::string& /*dialogKey*/, const std::string& /*titleKey*/,
                                    int /*buttonsKind*/) {}
  // Shows the product-incompatibility dialog with its fixes.
  virtual void showIncompatibilityAlert(const std::string& /*dialogKey*/, const std::string& /*titleKey*/,
                                        const std::string& /*codeText*/, int /*buttonsKind*/,
                                        const std::vector<std::string>& /*fixes*/) {}
  // Handles a URL loaded by the sign-in view; the sign-in intercept address with "?code="
  // and a code completes sign-in and writes SIGNIN_COMPLETE.
  virtual void handleLoadComplete(const std::string& /*url*/, bool /*flag*/) {}
  // The address that ends a sign-in workflow.
  virtual std::string signInInterceptUrl() const { return {}; }

  // The desktop application's share of the progress bar, and the JSON of every phase's share.
  virtual void updateOLUInstallWeightage(int /*weightage*/) {}
  virtual void updateInstallWeightage(const std::string& /*json*/) {}
  // Tells the page that the desktop service starts.
  virtual void updateOdsInitProgress() {}
  // Shows the requested product's install progress in percent.
  virtual void updateProductProgress(int /*percentage*/) {}
  // Shows the install-complete widget (nothing for the locales zh_CN and zh_TW).
  virtual void showInstallCompleteWidget(const std::string& /*data*/) {}
  // Sets the workflow's screen to LAUNCH_SCREEN and shows the launching page.
  virtual void showLaunchingScreen() {}
  // Hides the application's Dock icon.
  virtual void hideDockIcon() {}
  // Hides the window; ends the application (windowed mediator).
  virtual void hideWindow() {}
  virtual void terminateUI() {}

  // A message from the page (or relayed from the other process's page): the windowed
  // mediator handles the window's own ones and passes the rest to the common handler.
  virtual void handleMessageFromView(const std::string& /*name*/, const std::string& /*data*/) {}
  // Sends one native-to-page message; the elevated child's silent mediator relays it to the
  // parent.
  virtual void sendMessageToView(const std::string& /*name*/, const std::string& /*data*/) {}
  // Brings the application and its main window to the front.
  virtual void bringApplicationToFront() {}
  // The window-dimensions argument ("--dims=" and the window's frame) handed to the desktop
  // application; empty without a window.
  virtual std::string getWindowDimsArgument() { return {}; }
  // Enables or disables the close button of the main window.
  virtual void setCloseButtonEnabled(bool /*enabled*/) {}

  // Shows the spinner screen of a browser sign-in.
  virtual void showWebSSOPollingScreen() {}
  // Shows the embedded sign-in page.
  virtual void showZUZUScreen() {}
  // Shows the browser sign-in polling page, with or without its sign-in-here option.
  virtual void showSSOPollingScreen() {}
  // Progress of the runtime preparation, the async products (percent) and the product's
  // extraction.
  virtual void updateVCRedistInitProgress() {}
  virtual void updateAsyncProgress(int /*percentage*/) {}
  virtual void updateProductExtractProgress() {}
  // Hands the page the post-install survey or the onboarding carousel (JSON text), or the
  // carousel's spinner while it is fetched.
  virtual void loadSurvey(const std::string& /*json*/) {}
  virtual void loadOnboarding(const std::string& /*json*/) {}
  virtual void showOnboardingSpinner() {}
  // The log collector's progress and completion pages.
  virtual void showLCTProgress() {}
  virtual void showLCTComplete() {}
  // The localised address of a key ("lui.url." + key); empty in the silent mediator.
  virtual std::string getLocalizedUrl(const std::string& /*key*/) { return {}; }
  // Shows the main window with this title.
  virtual void showWindow(const std::string& /*title*/) {}

  // Written on the workflow thread and the main thread, read on both.
  // The last sign-in started from a social provider ("social-zuzu" flow names).
  std::atomic<bool> socialSignIn{false};
  // The sign-in runs through the system browser ("SSO" flow names, browser delegation).
  std::atomic<bool> ssoSignIn{false};
  // The welcome screen told the user that administrator rights will be asked for.
  std::atomic<bool> elevationInfoShown{false};
};

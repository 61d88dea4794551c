// Stands between the workflow and the HTML view (windowed or silent).
// The real ones live above this library and are installed through CollaboratorFactories;
// the operations default to doing nothing, as the silent mediator does.
#pragma once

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
};

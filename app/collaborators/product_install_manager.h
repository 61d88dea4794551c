// Installs the requested product through the desktop application's apps back end.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

#include <string>
#include <vector>

class ProductInstallManager {
 public:
  virtual ~ProductInstallManager() = default;
  // Sends a product action request to the desktop application: 0 install, 1 launch, 2 cancel.
  virtual void productPerformAction(int /*action*/) {}
  // Shows the product error dialog for the code (405: no product data).
  virtual void handleProductError(int /*code*/, const std::vector<std::string>& /*details*/) {}
  // Sets the page's cancel button state.
  virtual void updateCancelButtonState(bool /*state*/) {}
  // Registers with the desktop application's apps back end for status messages.
  virtual void registerWithAppBL() {}
  // Restarts the time-out that waits for the apps back end's answers.
  virtual void resetAppsBLTimer() {}
  // A message of the apps back end: kind 0 registration acknowledged, 1 status (its data).
  virtual void processAppsBLMsg(int /*kind*/, const std::string& /*data*/) {}
  // True while a product error dialog or a confirmation question is shown.
  virtual bool isErrorOrConfirmationShown() const { return false; }
};

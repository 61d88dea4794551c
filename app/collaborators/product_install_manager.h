// Installs the requested product through the desktop application's apps back end.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

class ProductInstallManager {
 public:
  virtual ~ProductInstallManager() = default;
  // Sends a product action request to the desktop application: 0 install, 1 launch, 2 cancel.
  virtual void productPerformAction(int /*action*/) {}
};

// Launches the installed desktop application and its desktop service.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

class LUDManager {
 public:
  virtual ~LUDManager() = default;
  // Launches the installed desktop application with these settings; true when launched.
  virtual bool launchOLU(bool /*waitForUILoadComplete*/, bool /*reinitInstallHelper*/, bool /*launchInSilentMode*/,
                         bool /*isNeedToSendProductInfoXMLPath*/) {
    return false;
  }
};

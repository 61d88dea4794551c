// Launches the installed desktop application and its desktop service.
// The real one lives above this library and is installed through CollaboratorFactories;
// the application core only owns it, so the operations default to doing nothing.
#pragma once

#include <string>

#include "foundation/files/file_utils.h"

class LUDManager {
 public:
  virtual ~LUDManager() = default;
  // The installed desktop application's executable: where the package installation puts it and
  // the hand-over starts it.
  static std::string applicationExecutable() {
    std::string path;
    FileUtils::getFolderPath(folder_type::kDazuzUdurodApp, path);
    FileUtils::appendPathComponent(path, "OLU");
    FileUtils::appendPathComponent(path, "Lumora.app/Contents/MacOS/Lumora");
    return path;
  }
  // Launches the installed desktop application with these settings; true when launched.
  virtual bool launchOLU(bool /*waitForUILoadComplete*/, bool /*reinitInstallHelper*/, bool /*launchInSilentMode*/,
                         bool /*isNeedToSendProductInfoXMLPath*/) {
    return false;
  }
  // launchOLU with the workflow's settings; true.
  virtual bool launchOLUForWorkflow() { return true; }
  // Launches the desktop service and starts the thread that waits for it; true when launched.
  virtual bool launchODS() { return false; }
  // Set once the product-information arguments were added to a desktop-application launch;
  // cleared when the desktop service could not be launched.
  virtual bool getOdsLaunchFlag() const { return false; }
  // Restarts the time-out of the thread that waits for the desktop service's progress.
  virtual void resetODSTimer() {}
  // The desktop application reported that its apps are loaded.
  virtual void handleAppsLoadedMessage() {}
};

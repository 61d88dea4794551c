// Starts the two processes the installer hands over to: the desktop service, which installs
// the async products and the requested product for the installer, and the desktop
// application. Builds their command lines, watches the desktop service's progress with a
// time-out that each progress message restarts, and waits for the desktop application's
// apps-loaded message before showing it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/collaborators/lud_manager.h"
#include "foundation/threads/thread.h"

struct ZUVU_Event_t;

namespace install {

class LUDManager : public ::LUDManager {
 public:
  LUDManager();
  // Wakes the wait thread and joins it (without cancelling it).
  ~LUDManager() override;
  LUDManager(const LUDManager&) = delete;
  LUDManager& operator=(const LUDManager&) = delete;

  // Appends the arguments both processes get: mode, sub-mode of an in-app installer, the two
  // workflow ids and whether the desktop application skips its own update.
  void getLudArguments(std::vector<std::string>& arguments);
  // Appends one "--key=value" per deep-link parameter (value percent-decoded when it can be);
  // keys that could replace an option set here are dropped.
  void addDeepLinkParams(std::vector<std::string>& arguments);
  // Writes the product-information file and appends its three arguments; false (nothing
  // appended) when the file cannot be written.
  bool getProductXMLArguments(std::vector<std::string>& arguments, bool inAppInstaller);
  // Launches the desktop service once (later calls return true at once) with a re-initialised
  // install helper, and starts the thread that waits for its progress. False when the helper
  // cannot be re-initialised, the launch fails or the thread cannot start. False, with nothing
  // written or started, in the elevated child, for a service that does not exist and, in a root
  // process, for one that someone other than root can change.
  bool launchODS() override;
  // Restarts the wait thread's time-out; nothing between two waits.
  void resetODSTimer() override;
  // True while the workflow state is LAUNCH_ODS, INSTALL_ASYNC_PRODUCT or
  // INSTALLING_ASYNC_PRODUCT.
  static bool isAsyncInstallState();
  // Launches the desktop application. With waitForUILoadComplete, waits up to 20 s for its
  // apps-loaded message, then launches it again visibly. True, except that it refuses, with
  // nothing written or started, as launchODS does.
  bool launchOLU(bool waitForUILoadComplete, bool reinitInstallHelper, bool launchInSilentMode,
                 bool isNeedToSendProductInfoXMLPath) override;
  // launchOLU with the flags the workflow state calls for; its answer.
  bool launchOLUForWorkflow() override;
  // Wakes a waiting launch; else, outside PRODUCT_INSTALL_ERROR, ends the installer.
  void handleAppsLoadedMessage() override;
  bool getOdsLaunchFlag() const override { return odsLaunchFlag.load(); }

  // The desktop service's and the desktop application's executables.
  static std::string odsPath();
  static std::string oluPath();

  // Tests follow the waits through these: how many waits each thread has begun.
  int odsWaitsBegun() const;
  int appsLoadedWaitsBegun() const;
  bool isOdsLaunched() const { return odsLaunched.load(); }
  std::string getHelperBridgeName() const;

  // Where the product-information file is written: "/tmp/productInfo.xml", except that a root
  // process writes it, at its first use, into a new private folder below "/tmp".
  std::string productInfoPath;

 private:
  static std::string sharedProductInfoPath();
  // The product file's path to write now: productInfoPath, first moved into a new private
  // folder when root would write the shared name; false when that folder cannot be made.
  bool productInfoPathToWrite(std::string& path);
  std::mutex productInfoMutex;
  static void* odsWaitingThreadProc(void* self);
  void runOdsWait();
  // Makes a new GUID and asks the install helper to re-initialise on a pipe of that name; true
  // when the request went out.
  static bool reinitInstallHelper(std::string& guid);

  std::atomic<bool> odsLaunched{false};
  // Set by the destructor: the wait thread ends whatever the workflow state.
  std::atomic<bool> stopping{false};
  std::atomic<bool> odsLaunchFlag{false};
  // Guards the two event handles, the bridge name and the wait counters: a handle is read,
  // signalled, replaced and destroyed only under it.
  mutable std::mutex eventMutex;
  std::string helperBridgeName;
  ZUVU_Event_t* odsWaitEvent = nullptr;
  ZUVU_Event_t* appsLoadedEvent = nullptr;
  int odsWaits = 0;
  int appsLoadedWaits = 0;
  ZUVUUtils::Thread odsWaitThread{false};
};

}  // namespace install

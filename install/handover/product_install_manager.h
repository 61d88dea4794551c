// In an in-app installer the requested product is installed by the desktop application's
// apps back end, which runs in the desktop service; the installer registers for its status
// messages, asks it to install, cancel or launch the product or to answer a question, and
// applies each status message to its screens and workflow. Two time-outs guard the
// conversation: 5 s for each registration's acknowledgement (resent up to 24 times) and 200 s
// without a status message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/collaborators/product_install_manager.h"
#include "foundation/threads/thread.h"

struct ZUVU_Event_t;

namespace install {

// Values of /response/status/status.
enum ProductInstallStatus : int32_t {
  kStatusWaiting = 0,
  kStatusExtracting = 1,
  kStatusFailed = 2,
  kStatusCancelling = 3,
  kStatusCancelled = 4,
  kStatusInProgress = 5,
  kStatusFinishing = 6,
  kStatusCompleted = 7,
  kStatusNeedConfirmation = 8,
  kStatusAlreadyInstalled = 9,
};

// Kinds of the apps back end's messages handed to processAppsBLMsg.
enum AppsBLMessageKind : int {
  kAppsBLRegistrationAck = 0,  // "registrationAck"
  kAppsBLStatus = 1,           // "status"
};

// Product actions of productPerformAction.
enum ProductAction : int {
  kProductInstall = 0,
  kProductLaunch = 1,
  kProductCancel = 2,
};

// One status message.
struct StatusMsg {
  int32_t type = kStatusWaiting;
  bool cancelable = true;
  int32_t errorCode = 0;
  std::string errorParam;
  int32_t progress = -1;  // none given
};

// One row of the product error table.
struct ProductErrorRow {
  std::string errorType;
  std::string title;
  int buttons = 1;
  std::vector<std::string> fixes;
  std::string additionalDescription;
};

class ProductInstallManager : public ::ProductInstallManager {
 public:
  ProductInstallManager();
  // Wakes both time-out threads and joins them (without cancelling them).
  ~ProductInstallManager() override;
  ProductInstallManager(const ProductInstallManager&) = delete;
  ProductInstallManager& operator=(const ProductInstallManager&) = delete;

  // Starts the acknowledgement thread and sends the registration.
  void registerWithAppBL() override;
  void deregisterFromAppBL();
  // Sends the install (answering a pending question instead), launch or cancel request.
  void productPerformAction(int action) override;
  void processAppsBLMsg(int kind, const std::string& data) override;
  // Reads a status message for this product's "install" command; false (logged) when it is
  // dropped.
  bool parseStatusMsg(const std::string& text, StatusMsg& message);
  // Reads a question's details; false when no button continues.
  bool parseConfirmationMsg(const std::string& text, StatusMsg& message);
  void handleInstallStatusMsg(const StatusMsg& message);
  // Shows the product error dialog of the code, with the parameter.
  void handleProductError(int code, const std::string& parameter);
  // The workflow's form: the first detail, if any, is the parameter.
  void handleProductError(int code, const std::vector<std::string>& details) override;
  // Restarts the 200 s time-out.
  void resetAppsBLTimer() override;
  // Starts the response thread unless it runs.
  void startAppsBLResponseThread();
  // Enables or disables the close button of the installer's main window.
  void updateCancelButtonState(bool enabled) override;
  // True while the workflow state is INSTALLING_ASYNC_PRODUCT, INSTALL_PRODUCT or
  // INSTALLING_PRODUCT.
  static bool isProductInstallState();
  bool isErrorOrConfirmationShown() const override { return errorShown || confirmationPending; }
  // The row of the product error table for a code.
  static ProductErrorRow errorRowFor(int code);

  // Tests follow the waits through these: how many waits each thread has begun.
  int ackWaitsBegun() const;
  int responseWaitsBegun() const;
  bool isResponseThreadRunning() const { return responseThreadRunning; }

 private:
  static void* ackThreadProc(void* self);
  static void* responseThreadProc(void* self);
  void appsBLAckWaitingThreadProc();
  void appsBLResponseWaitingThreadProc();
  // Creates an event, publishes it in slot with its deadline and counts the wait.
  ZUVU_Event_t* beginWait(ZUVU_Event_t*& slot, int& counter, int timeoutMs,
                          std::chrono::steady_clock::time_point& deadline);
  void endWait(ZUVU_Event_t*& slot, ZUVU_Event_t* event);
  void signal(ZUVU_Event_t* const& slot);
  void send(const std::string& name, const std::string& data);
  void showConfirmation(StatusMsg& message);

  // Guards both event handles and the wait counters: a handle is read, signalled, replaced and
  // destroyed only under it.
  mutable std::mutex eventMutex;
  ZUVU_Event_t* responseEvent = nullptr;
  ZUVU_Event_t* ackEvent = nullptr;
  int ackWaits = 0;
  int responseWaits = 0;
  // An acknowledgement arrived since the last registration; one that comes between two waits
  // still ends the acknowledgement thread.
  bool ackReceived = false;
  // Guards the thread handles: the response thread may be started from the library's thread
  // and from the workflow thread.
  std::mutex threadMutex;
  ZUVUUtils::Thread responseThread{false};
  ZUVUUtils::Thread ackThread{false};
  const std::unordered_map<std::string, int32_t> statusCodes;
  // Shared with the library's thread and the time-out threads.
  std::atomic<bool> responseThreadRunning{false};
  std::atomic<bool> errorShown{false};
  std::atomic<bool> confirmationPending{false};
  std::atomic<bool> stopping{false};
  // The last question, written and read on the library's thread and the workflow thread.
  std::mutex confirmationMutex;
  std::string confirmationID;
  std::string confirmationVersion;
  std::string confirmationType;
  std::string continueButtonID;
};

}  // namespace install

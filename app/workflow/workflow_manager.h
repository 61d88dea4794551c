// The installer's main loop: a state machine that drives one installation from taking the
// machine-wide locks to the hand-over, run alike by the non-elevated parent and the elevated
// child. The two processes send each other the workflow record whenever it changes, so a
// state written by one is run by whichever process may run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/config/olu_application.h"
#include "app/workflow/workflow_data.h"
#include "app/workflow/workflow_state.h"
#include "app/qir/qir_library.h"
#include "foundation/threads/thread.h"

class ApplicationContext;
class CommBridge;

namespace ZUVUUtils {
class SemaphoreLock;
class SystemLevelMutex;
}  // namespace ZUVUUtils

// Gateway packet types of the two records.
inline constexpr int32_t kWorkflowDataPacketType = 6;
inline constexpr int32_t kProgressDataPacketType = 8;

// Outcome of the last lock acquisition.
enum LockResult : int32_t {
  kLockResultReset = 0,              // reset by a retry
  kLockResultBootstrapperBusy = 2,   // the bootstrapper lock stayed busy
  kLockResultInstallerBusy = 3,      // the installer lock is busy
  kLockResultDovanRunning = 4,       // a Dovan workflow runs
  kLockResultSkarnRunning = 5,       // a Skarn workflow runs (also with a Dovan workflow)
  kLockResultVeskRunning = 6,        // a Vesk workflow runs
  kLockResultAcquired = 7,           // all locks taken and no other workflow runs
  kLockResultReleased = 8,           // the locks were released
};

// The ids of the machine-wide locks. Other programs of the family use the same ids, so the
// defaults are a protocol; tests give their own.
struct WorkflowLockIds {
  int bootstrapper = 36875944;
  int installer = 1133816989;
  int dovanWorkflow = 2097308744;
  int skarnWorkflow = 1724655217;
  int veskWorkflow = 8744545;
  int oluInstallation = 19791198;
};

// The checks of the temporary folder that an error dialog consults; tests replace them.
struct TmpFolderChecks {
  std::function<bool()> isAccessible;
  std::function<bool(std::string&)> privateTmpPermission;
  std::function<bool(std::string&)> tmpPermission;
};

class WorkflowManager {
 public:
  // Builds the tables and the records; the state stays STATE_NONE until StartWorkflow.
  WorkflowManager();
  // Joins the library-download, install and worker threads, unloads the library.
  virtual ~WorkflowManager();
  // Stops the workflow, library-download and install threads and waits for them to end.
  void stopThreads();
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // ---- The machine ----

  // Writes the initial state (SHOW_WELCOME_SCREEN in the TEST workflow, else ACQUIRE_LOCKS)
  // and starts the worker thread; true when it runs or already ran.
  virtual bool StartWorkflow();
  // Joins the worker thread when one was started; returns the record's error code.
  int32_t waitForWorkflowThread();
  // One step: the pending UI action, then the current state's handler, as the state's flags
  // allow in this process. Only the worker thread (and tests) call it.
  void runWorkflowLoop();
  // Stores the pending UI action; the next step runs it. A cancel from another thread while the
  // running step finishes first (FinishingStep) is asked at once: the confirmation shows now and
  // its answer is the pending action the step after it runs.
  void setCurrentUIAction(int32_t action);
  // A termination signal asked for a quit (worker thread, which checks before each step): the
  // installation is marked cancelled and the confirmed quit is the next step.
  void quitOnTerminationSignal();
  // True once StartWorkflow has started the worker thread. Only the thread that starts the
  // workflow asks (a window's main thread, which may start it for a signal's quit).
  bool workflowStarted() const { return workflowThread.hasHandle(); }
  // The name the log prints for a state key or a screen; empty when unknown.
  std::string stateName(int32_t key) const;
  std::string screenName(int32_t screen) const;
  // True when the state has a handler.
  bool hasStateHandler(int32_t key) const;
  // Stores path as the application-information XML and reads the desktop application's
  // version and platform from it; false for an empty path or an unreadable file.
  bool initializeApplicationXML(const std::string& path);

  // ---- The records (guarded by one lock; any thread may call these) ----

  // A copy of the current record.
  WorkflowData getWorkflowData() const;
  // Runs edit on the current record under the record's lock; edit must not call back here.
  void updateWorkflowData(const std::function<void(WorkflowData&)>& edit);
  int32_t getCurrentState() const;
  // Writes the state key; the next step runs the new state.
  void setCurrentState(int32_t key);
  // Writes `to` only while the state is still `from`, in one go; false when another thread (a
  // quit, say) moved the workflow meanwhile.
  bool moveState(int32_t from, int32_t to);
  int32_t getCurrentUIAction() const;
  int32_t getSubAction() const;
  void setSubAction(int32_t subAction);
  // Stores the current time as the context's screen time and writes the screen.
  void setCurrentScreen(int32_t screen);
  // Writes the progress; shows it on the page when it is above the last value sent.
  void setProgress(int32_t percentage);
  ProgressData getProgressData() const;
  void setProgressData(const ProgressData& progress);

  // ---- Parent/child synchronisation ----

  // Sends the current record to the other process when it changed since the last send or
  // receipt (a change of progress alone does not count).
  void syncWorkflowData();
  // Sends the progress record when it changed since the last send or receipt.
  void syncProgressData();
  // Takes over a received workflow-data payload; false (logged, nothing changed) when it
  // does not decode to a whole record.
  bool applyWorkflowDataFromOtherProcess(const std::string& payload);
  // Takes over a received progress payload; false (logged, nothing changed) when it does not
  // decode to exactly one progress record.
  bool applyProgressDataFromOtherProcess(const std::string& payload);

  // ---- UI actions ----

  // Runs the pending UI action; true when the current state's handler may run in this step.
  bool executeUIAction();
  // Asked over and over by a state's handler that waits on the network (the package
  // downloads' polls), during which no step runs: on the thread that runs the handler it runs a
  // pending cancel and a confirmed or declined quit as a step would, so the confirmation shows
  // and its answer is taken. True once the wait is to be given up because a quit was confirmed.
  bool serviceQuitWhileWaiting();
  // Clears the error texts (and a waiting dialog's UI action); the code and flag stay.
  void clearErrorInfo();
  // The retry behaviour of the current state.
  void handleRetryAction();
  // A cancel request: asks for a quit confirmation first while the error is not final.
  void handleCancelAction();
  // Quits the workflow; true only while the desktop application is being installed.
  bool handleQuitAction();

  // ---- Errors ----

  // Records an error code and its flag (the dialog's button set) and shows its dialog.
  void setWorkflowError(int code, bool flag);
  // Shows one error dialog; in silent mode prints the code and ends the workflow instead;
  // while logs are collected shows nothing.
  void showErrorAlert(const std::string& dialogKey, int buttonsKind, const std::string& codeText,
                      const std::string& errorParam, const std::string& titleKey, const std::string& moreInfoLink,
                      bool appendParamsAtEnd, const std::vector<std::string>& fixes, int errorClass,
                      const std::string& additionalDescription);
  // Shows a confirmation-type dialog of a product error; nothing in silent mode.
  void showProductErrorAlert(const std::string& dialogKey, const std::string& titleKey, const std::string& codeText,
                             int errorClass, const std::string& errorParam, int buttonsKind);
  // Chooses the network dialog key by the last known state of the content network and
  // appends its fixes; shows nothing.
  void showNetworkErrorAlert(std::string& dialogKey, std::vector<std::string>& fixes);
  // Write the error texts of the current record (fixed texts cut to keep a terminating zero).
  void setErrorDescription(const std::string& text);
  void setErrorCodeText(const std::string& text);
  void setErrorDetail(const std::string& text);

  // ---- Product checks after sign-in ----

  // True when the products feed has a version of the product; otherwise shows product
  // error 405.
  bool ensureProductDataAvailable();
  // True (and a dialog is up) when the product would run translated.
  bool checkTranslatedVersion();
  // Runs the compatibility check and reports it; true when the product can be installed
  // without a dialog.
  bool handleCompatibilityResult();
  // The dialog that asks for a product update; nothing in silent mode.
  void showCompatibilityErrorAlert(const std::string& codeText, const std::vector<std::string>& fixes);
  // An information-type dialog; nothing in silent mode.
  void showCompatibilityInformationAlert(const std::string& dialogKey, const std::string& titleKey, int buttonsKind);

  // ---- Privacy notice ----

  // The personal-data notice was accepted on this machine by the console user.
  bool isPiiNoticeShown();
  // Records the acceptance in the console user's preferences file.
  void writePiiNoticePrefs();

  // ---- Installed product, connection failures, launch agent ----

  // True when the product is installed and should be launched instead of installed.
  bool detectInstalledProduct();
  // Records where an app-store copy of the product lives, and reports it.
  void findAppStoreInstalledProduct();
  // A network request failed: on the sign-in screens restarts sign-in twice, then (and on
  // every other screen) shows the network dialog (error 206).
  void handleNetworkFailure(const std::string& detail);
  // The desktop service gave no progress for a product install.
  void handleODSConnectionError(const std::string& detail);
  // Loads the desktop application's launch agent for the console user.
  void loadLaunchAgent();

  // The path of an app-store copy of the product's executable; empty when none was found.
  std::string getAppStoreProductPath() const { return appStoreProductPath; }
  // The install helper's channel once its handshake opened it, else null; the hand-over
  // re-initialises the helper on it.
  CommBridge* getInstallHelperChannel() const { return installHelperChannel.get(); }

  // Network failures on the sign-in screens since the last network dialog.
  std::atomic<int32_t> networkRetryCount{0};
  // SHOW_MAIN_SCREEN sent its one-time event and started its managers.
  std::atomic<bool> mainScreenSendersDone{false};

  // ---- Package-installation library and install thread ----

  // Library-download thread entry: runs handleDownloadQIRState of the context's manager.
  static void* downloadQirThreadProc(void* unused);
  // One attempt at finding, checking and loading the library; on success moves the workflow
  // to INSTALL_OLU (unless the log collector runs).
  void handleDownloadQIRState();
  // Chooses the shipped, machine or downloaded copy, checks that the maker signed it and
  // loads that checked copy; false (the installer error set) on failure.
  bool downloadAndValidateQir();
  // Install thread entry: runs the installation through the library and writes the next state.
  static void* InstallThreadProc(void* unused);
  // The library's progress callback (a QirCallbackAnswer); -1 without a record.
  static int32_t updateProgressCallbackProc(QirProgressInfo* info);
  // Whole seconds (or their milliseconds) since the install start for
  // "OLUC_BOOTSTRAP_INSTALL_END", else since the download start; empty when unknown.
  std::string getEventElapsedTime(const std::string& eventName, bool inMilliseconds) const;
  // Sends the progress-bar shares of the desktop application, async products and product.
  void updateInstallWeightage(int64_t oluSize);

  // The exact signing identity the library's signing certificate must carry.
  std::string qirSignerIdentity = kQirSignerIdentity;

  // ---- Relaunch from a temporary copy ----

  // Copies the bundle to a new folder under /tmp and starts the copy in clean-up mode.
  void relaunchFromTempLocation();
  // Appends "--volumeName=", "--parentPID=" and (normal runs with a known disk image)
  // "--deleteDmgPath="; false, nothing appended, without a mount path.
  bool buildTempRelaunchArguments(std::vector<std::string>& arguments);
  // Copies the running bundle into a new GUID folder under /tmp; the copy's executable, or
  // empty on failure.
  std::string copyAppToTempLocation();

  // ---- Machine-wide locks ----

  // Takes the bootstrapper and installer locks and tests the other workflows; true when the
  // workflow may go on, else lockResult says why.
  bool acquireBoskLock();
  // One attempt at the bootstrapper lock.
  bool acquireBootstrapperLock();
  // acquireBootstrapperLock with 1 s pauses: 4 attempts, or 8 after a retry asked for a long
  // wait; lockResult 2 when all fail.
  bool retryBootstrapperLock();
  // Takes the desktop-application installation lock; true when taken.
  bool acquireOluInstallationLock();
  // Releases the bootstrapper and installer locks, and the installation lock unless kept;
  // always true.
  bool releaseLocks(bool keepInstallationLock);

  // Outcome of the last lock acquisition (LockResult).
  std::atomic<int32_t> lockResult{0};
  // Cleared by a retry after a busy bootstrapper lock, so the next attempt waits longer.
  std::atomic<bool> bootstrapperLockShortRetry{true};
  // The log collector runs: no per-step log line, no error dialogs.
  std::atomic<bool> collectingLogs{false};
  // The error code the log collector reports ("715", "716" or the current error's code), set
  // when the user agrees to log collection on quitting; main thread or the child's gateway
  // reader writes it, the collector's thread reads it.
  void setLctErrorCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(lctErrorCodeMutex_);
    lctErrorCode_ = code;
  }
  std::string getLctErrorCode() const {
    std::lock_guard<std::mutex> lock(lctErrorCodeMutex_);
    return lctErrorCode_;
  }
  // Set by LAUNCH_LUD: the terminate handler relaunches from a temporary copy.
  std::atomic<bool> relaunchOnTerminate{false};
  // Set by SHOW_WELCOME_SCREEN, read by START_SIGNIN_WORKFLOW.
  std::atomic<bool> alreadySignedIn{false};

  // Test seams: the lock ids and the temporary-folder checks.
  WorkflowLockIds lockIds;
  TmpFolderChecks tmpFolderChecks;

 protected:
  using StateHandler = void (WorkflowManager::*)();

  // The published application context; null while there is none.
  static ApplicationContext* context();

  // Held by a handler for work that is not broken off once started: a cancel meanwhile gets its
  // confirmation at once instead of when the step ends (setCurrentUIAction).
  class FinishingStep {
   public:
    explicit FinishingStep(WorkflowManager& manager) : manager_(manager) { manager_.stepFinishesFirst_ = true; }
    ~FinishingStep() { manager_.stepFinishesFirst_ = false; }
    FinishingStep(const FinishingStep&) = delete;
    FinishingStep& operator=(const FinishingStep&) = delete;

   private:
    WorkflowManager& manager_;
  };

  // The handlers of the states, one per state that has one.
  void processAcquireLocksState();
  void processCheckGeneralSystemRequirementsState();
  void processCheckForProxyState();
  void processNetworkCheckState();
  void processCheckAlreadyInstalledProductState();
  void processShowWelcomeScreenState();
  void processStartSigninWorkflowState();
  void processSsoPollingState();
  void processSigninCompleteState();
  void processCheckForPlatformCompatibilityAuthState();
  void processCheckProductSystemRequirementsAuthState();
  void processShowGdprScreenState();
  void processGdprScreenShownState();
  void processShowMainScreenState();
  void processDownloadOluApplicationXmlState();
  void processDownloadAndLoadQirState();
  void StartInstallWorkflow();
  void processPostOLUAdminState();
  void processPostOluInstallParentState();
  void processLaunchOdsState();
  void processInstallAsyncProductState();
  void processInstallProductState();
  void processPostProductInstallState();
  void processLaunchLudState();
  void processLaunchAlreadyInstalledProductState();
  void processTerminateState();

  // The install thread's work, and its answer to one progress record.
  void runInstallation();
  int32_t answerProgress(QirProgressInfo& info);

  // Logs, once per state, that the state's handler is not built into this installer yet; the
  // state is left as it is.
  void stateHandlerNotBuilt(const char* handler);

  std::string applicationXmlPath;
  OluApplication applicationInfo;
  QirLibrary qirLibrary;
  std::unique_ptr<CommBridge> installHelperChannel;
  int64_t downloadStartTime = 0;
  int64_t installStartTime = 0;
  std::string appStoreProductPath;
  std::unique_ptr<ZUVUUtils::SystemLevelMutex> bootstrapperLock;
  std::unique_ptr<ZUVUUtils::SemaphoreLock> installerLock;
  std::unique_ptr<ZUVUUtils::SemaphoreLock> oluInstallationLock;
  ZUVUUtils::Thread workflowThread{false};
  ZUVUUtils::Thread installThread{false};
  ZUVUUtils::Thread qirDownloadThread{false};

 private:
  static void* workflowThreadProc(void* self);
  void initStateTables();
  void initScreenTable();
  bool isTmpAccessible() const;

  // Guards both workflow records and both progress records.
  mutable std::mutex dataMutex_;
  WorkflowData workflowData_;
  WorkflowData lastSentWorkflowData_;
  ProgressData progressData_;
  ProgressData lastSentProgressData_;
  // Count receipts, so that a send racing a receipt does not mark the older record as sent.
  uint64_t workflowReceipts_ = 0;
  uint64_t progressReceipts_ = 0;
  // Serialises sends, so the last-sent copies follow the order of the packets.
  std::mutex sendMutex_;

  std::map<int32_t, std::string> stateNames;
  std::map<int32_t, std::string> screenNames;
  std::unordered_map<int32_t, StateHandler> stateHandlers;

  // The handler last reported as not built, so the log says it once.
  std::atomic<int32_t> unbuiltStateReported_{-1};
  mutable std::mutex lctErrorCodeMutex_;
  std::string lctErrorCode_;
  // Copies of the proxy credentials handed to the package-installation library with a retry
  // answer: it reads them after the callback returns (install thread only).
  std::string retryProxyUserName_;
  std::string retryProxyPassword_;
  // Set by the destructor so the worker thread also ends when the context lives on.
  std::atomic<bool> stopping_{false};
  // The thread running a state's handler while it runs (see serviceQuitWhileWaiting).
  std::atomic<std::thread::id> handlerThread_{};
  // Set while a state's handler runs work that is not broken off once started and holds the
  // workflow thread for seconds (the products' installation).
  std::atomic<bool> stepFinishesFirst_{false};
  // A confirmed quit moved the workflow to its end; a wait anywhere gives up.
  std::atomic<bool> quitConfirmed_{false};
  // Runs the pending UI action; with quitRequestsOnly, only a cancel or a quit's answer, and
  // any other action stays pending for the next step.
  bool runUIAction(bool quitRequestsOnly);
};

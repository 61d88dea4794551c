// The states of the installer's workflow, the screens the UI shows, the pending UI actions
// and the answers the workflow gives the package-installation library.
#pragma once

#include <cstdint>

// A workflow state: the state's index in bits 8 to 15, its flags (below) in bits 0 to 7.
enum WorkflowStateKey : int32_t {
  STATE_NONE = 0x0000,
  ACQUIRE_LOCKS = 0x0101,
  CHECK_GENERAL_SYSTEM_REQUIREMENTS = 0x0201,
  CHECK_FOR_PROXY = 0x0301,
  CHECK_FOR_NETWORK = 0x0401,
  CHECK_ALREADY_INSTALLED_PRODUCT = 0x0501,
  SHOW_WELCOME_SCREEN = 0x0701,
  SHOWING_WELCOME_SCREEN = 0x0805,
  START_SIGNIN_WORKFLOW = 0x0901,
  SHOWING_SIGNIN_SCREEN = 0x0A05,
  SSO_POLLING_STATE = 0x0B01,
  SHOWING_TYPE3_SIGNIN_SCREEN = 0x0C05,
  SIGNIN_COMPLETE = 0x0D01,
  CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH = 0x0E01,
  CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH = 0x0F01,
  SHOW_GDPR_SCREEN = 0x1001,
  SHOWING_GDPR_SCREEN = 0x1105,
  GDPR_SCREEN_SHOWN = 0x1201,
  SHOW_MAIN_SCREEN = 0x1301,
  DOWNLOAD_OLU_APPLICATION_XML = 0x1402,
  DOWNLOAD_AND_LOAD_QIR = 0x1502,
  DOWNLOADING_QIR = 0x1606,
  INSTALL_OLU = 0x1702,
  INSTALLING_OLU = 0x1806,
  POST_OLU_INSTALL_ADMIN = 0x1902,
  POST_OLU_INSTALL_PARENT = 0x1A01,
  LAUNCH_ODS = 0x1B01,
  INSTALL_ASYNC_PRODUCT = 0x1C01,
  INSTALLING_ASYNC_PRODUCT = 0x1D05,
  INSTALL_PRODUCT = 0x1E01,
  INSTALLING_PRODUCT = 0x1F05,
  POST_PRODUCT_INSTALL = 0x2001,
  WAITING_TO_LAUNCH_LUD = 0x2104,
  LAUNCH_LUD = 0x2201,
  PRODUCT_INSTALL_ERROR = 0x2305,
  LAUNCH_ALREADY_INSTALLED_PRODUCT = 0x2401,
  FATAL_ERROR_STATE = 0x2500,
  TERMINATE_BOSK = 0x2600,
};

// Flag bits of a state key.
inline constexpr int32_t kStateParentOnly = 0x01;  // runs only in the non-elevated parent
inline constexpr int32_t kStateAdminOnly = 0x02;   // runs only as root; others wait for the root process
inline constexpr int32_t kStateWaiting = 0x04;     // has no handler; only UI actions run

// The screen the UI shows.
enum WorkflowScreen : int32_t {
  NO_SCREEN = 0,
  SPINNER_BEFORE_WELCOME_SCREEN = 1,
  WELCOME_SCREEN = 2,
  SPINNER_BETWEEN_WELCOME_ZUZU = 3,
  ZUZU_SCREEN = 4,
  SPINNER_BEFORE_ZUZU_TYPE3 = 5,
  SPINNER_AFTER_ZUZU_TYPE3 = 6,
  SPINNER_AFTER_ZUZU_SCREEN = 7,
  SPINNER_BEFORE_WEBSSO_POLLING_SCREEN = 8,
  SPINNER_AFTER_WEBSSO_POLLING_SCREEN = 9,
  GDPR_SCREEN = 10,
  MAIN_SCREEN = 11,
  LAUNCH_SCREEN = 12,
};

// The pending UI action, set by the page's buttons and run by the next workflow step.
enum UIAction : int32_t {
  kUIActionNone = 0,              // nothing pending; the state's handler runs
  kUIActionProxyCredentials = 1,  // the proxy credentials were submitted: pass them on, then retry
  kUIActionRetry = 3,             // retry in an error dialog
  kUIActionCancel = 4,            // cancel: ask for a quit confirmation first
  kUIActionQuitWithLogs = 5,      // quitting confirmed, logs may be sent
  kUIActionQuit = 6,              // quitting confirmed
  kUIActionResume = 7,            // the user declined to quit
  kUIActionDialogShown = 8,       // a dialog waits for the user; no handler runs
};

// The answer for the package-installation library while it installs.
enum WorkflowSubAction : int32_t {
  kSubActionWait = 2,    // a dialog is up
  kSubActionResume = 3,  // go on
  kSubActionCancel = 4,  // stop the installation
  kSubActionRetry = 5,   // try the failed step again
};

// The spinner screens of the view mediator's showSpinnerScreen.
enum SpinnerScreenKind : int32_t {
  kSpinnerScreen = 0,
  kReconnectScreen = 1,
  kResumeScreen = 2,
  kQuittingScreen = 3,
};

// Flag tests of a state key.
inline constexpr bool isParentOnlyState(int32_t key) { return (key & kStateParentOnly) != 0; }
inline constexpr bool isAdminOnlyState(int32_t key) { return (key & kStateAdminOnly) != 0; }
inline constexpr bool isWaitingState(int32_t key) { return (key & kStateWaiting) != 0; }

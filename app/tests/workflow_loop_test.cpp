// The state machine: its tables, its start, and what one step runs in which process.

#include "app/tests/workflow_test_support.h"

namespace {

using wftest::WorkflowTest;

// Every state key the workflow knows, used to check both tables entry by entry; a state missing
// here goes unchecked.
constexpr int32_t kAllStates[] = {
    STATE_NONE, ACQUIRE_LOCKS, CHECK_GENERAL_SYSTEM_REQUIREMENTS, CHECK_FOR_PROXY, CHECK_FOR_NETWORK,
    CHECK_ALREADY_INSTALLED_PRODUCT, SHOW_WELCOME_SCREEN, SHOWING_WELCOME_SCREEN, START_SIGNIN_WORKFLOW,
    SHOWING_SIGNIN_SCREEN, SSO_POLLING_STATE, SHOWING_TYPE3_SIGNIN_SCREEN, SIGNIN_COMPLETE,
    CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH, CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH, SHOW_GDPR_SCREEN,
    SHOWING_GDPR_SCREEN, GDPR_SCREEN_SHOWN, SHOW_MAIN_SCREEN, DOWNLOAD_OLU_APPLICATION_XML, DOWNLOAD_AND_LOAD_QIR,
    DOWNLOADING_QIR, INSTALL_OLU, INSTALLING_OLU, POST_OLU_INSTALL_ADMIN, POST_OLU_INSTALL_PARENT, LAUNCH_ODS,
    INSTALL_ASYNC_PRODUCT, INSTALLING_ASYNC_PRODUCT, INSTALL_PRODUCT, INSTALLING_PRODUCT, POST_PRODUCT_INSTALL,
    WAITING_TO_LAUNCH_LUD, LAUNCH_LUD, PRODUCT_INSTALL_ERROR, LAUNCH_ALREADY_INSTALLED_PRODUCT, FATAL_ERROR_STATE,
    TERMINATE_BOSK,
};

// Every state must have a name. A handler exists for each state except STATE_NONE and the waiting
// states, which run only the pending UI action.
TEST_F(WorkflowTest, EveryStateHasItsNameAndEveryNonWaitingStateAHandler) {
  for (int32_t key : kAllStates) {
    // Printed in hex on failure, the form the keys are written in below.
    EXPECT_FALSE(wm_->stateName(key).empty()) << std::hex << key;
    const bool expectHandler = key != STATE_NONE && !isWaitingState(key);
    EXPECT_EQ(wm_->hasStateHandler(key), expectHandler) << wm_->stateName(key);
  }
  EXPECT_EQ(wm_->stateName(0x0A05), "SHOWING_SIGNIN_SCREEN");
  EXPECT_EQ(wm_->stateName(0x2600), "TERMINATE_BOSK");
  // A key in no table gives an empty name rather than an error; likewise screen 13, one past
  // LAUNCH_SCREEN at 12.
  EXPECT_EQ(wm_->stateName(0x0601), "");
  EXPECT_EQ(wm_->screenName(0), "NO_SCREEN");
  EXPECT_EQ(wm_->screenName(3), "SPINNER_BETWEEN_WELCOME_ZUZU");
  EXPECT_EQ(wm_->screenName(12), "LAUNCH_SCREEN");
  EXPECT_EQ(wm_->screenName(13), "");
}

// StartWorkflow writes ACQUIRE_LOCKS only on the first call; a second call logs a warning and
// leaves the state alone. The thread ends once the context is shutting down, and
// waitForWorkflowThread returns the workflow data's error code.
TEST_F(WorkflowTest, StartWorkflowWritesTheFirstStateOnceAndTheThreadEndsWithTheContext) {
  apptest::CallbackCapture capture;
  ASSERT_TRUE(wm_->StartWorkflow());
  EXPECT_EQ(wm_->getCurrentState(), ACQUIRE_LOCKS);

  wm_->setCurrentState(SHOWING_WELCOME_SCREEN);
  EXPECT_TRUE(wm_->StartWorkflow());
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_WELCOME_SCREEN) << "a second start changed the state";
  EXPECT_TRUE(capture.contains("is already running", zuvu::LOG_LEVEL_WARN));

  // Set before shutdown, so the 215 returned below can only come from the workflow data.
  wm_->updateWorkflowData([](WorkflowData& d) { d.errorCode = 215; });
  ctx_->shuttingDown = true;
  EXPECT_EQ(wm_->waitForWorkflowThread(), 215);
  EXPECT_TRUE(capture.contains("Waiting for workflowThread to terminate.", zuvu::LOG_LEVEL_DEBUG));
}

// With testWorkflow set, the first state written is SHOW_WELCOME_SCREEN instead of ACQUIRE_LOCKS.
TEST_F(WorkflowTest, TestWorkflowStartsAtTheWelcomeScreen) {
  ctx_->testWorkflow = true;
  ctx_->shuttingDown = true;  // the thread ends at once; only the first state matters here
  ASSERT_TRUE(wm_->StartWorkflow());
  EXPECT_EQ(wm_->getCurrentState(), SHOW_WELCOME_SCREEN);
  // Joined so the thread does not outlive the fixture.
  wm_->waitForWorkflowThread();
}

// In a child process a parent-only state such as ACQUIRE_LOCKS is skipped whole: neither its
// handler nor the pending retry runs, so the action is still there afterwards.
TEST_F(WorkflowTest, ChildSkipsParentOnlyStatesEvenWithAnActionPending) {
  ctx_->childProcess = true;
  wm_->setCurrentState(ACQUIRE_LOCKS);
  wm_->setCurrentUIAction(kUIActionRetry);
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry);
  EXPECT_FALSE(capture.contains("Performing operations"));

  // States without the parent-only flag run in the child.
  for (int32_t key : {TERMINATE_BOSK, FATAL_ERROR_STATE}) {
    // Each of these states has its handler run in the child, which the step line shows.
    wm_->setCurrentState(key);
    wm_->runWorkflowLoop();
    EXPECT_TRUE(capture.contains("Performing operations for state: " + wm_->stateName(key)));
  }
}

// A non-root process in an admin-only state asks the gateway. With state 0 the workflow goes to
// FATAL_ERROR_STATE, the description becomes "OtherProcessInactive" followed by the gateway's
// error text, and one generic alert with buttonsKind 0 and code P1 is shown.
TEST_F(WorkflowTest, AdminOnlyStateOfANonRootProcessWithAnInactiveGatewayIsFatal) {
  record_.gatewayState = 0;
  record_.gatewayError = "-commBridgeInitFailed-";
  wm_->setCurrentState(DOWNLOAD_AND_LOAD_QIR);
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  EXPECT_TRUE(capture.contains("Admin only state(DOWNLOAD_AND_LOAD_QIR) and otherProcessNotActive",
                               zuvu::LOG_LEVEL_ERROR));
  EXPECT_EQ(wm_->getCurrentState(), FATAL_ERROR_STATE);
  EXPECT_EQ(description(), "OtherProcessInactive-commBridgeInitFailed-");
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.init.generic");
  EXPECT_EQ(record_.alerts[0].buttonsKind, 0);
  EXPECT_EQ(codeText(), "P1");
}

TEST_F(WorkflowTest, AdminOnlyStateOfANonRootProcessIdlesWhileTheChildStartsOrRuns) {
  // Gateway states 1 and 2 both leave the parent idle: the state stays, the retry is left for the
  // child, no handler runs and no alert shows.
  for (int32_t gatewayState : {1, 2}) {
    record_.gatewayState = gatewayState;
    wm_->setCurrentState(INSTALL_OLU);
    wm_->setCurrentUIAction(kUIActionRetry);
    apptest::CallbackCapture capture;
    wm_->runWorkflowLoop();
    EXPECT_EQ(wm_->getCurrentState(), INSTALL_OLU);
    EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry) << "the action is the child's";
    EXPECT_FALSE(capture.contains("Performing operations"));
    EXPECT_TRUE(record_.alerts.empty());
  }
}

// The context's administrator flag decides, not the user id: a TEST workflow run by an
// ordinary user runs these states in its own process.
TEST_F(WorkflowTest, AnAdministratorContextRunsAdminOnlyStatesWithoutAskingTheGateway) {
  // The root override makes the process non-root, so only the context's isAdmin flag lets the
  // state run here, even with the gateway at 0.
  compat::Settings::instance().setRootOverride(false);
  ctx_->isAdmin = true;
  record_.gatewayState = 0;
  wm_->setCurrentState(POST_OLU_INSTALL_ADMIN);
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  EXPECT_TRUE(capture.contains("Performing operations for state: POST_OLU_INSTALL_ADMIN", zuvu::LOG_LEVEL_INFO));
  // The handler ran and handed the workflow on.
  EXPECT_EQ(wm_->getCurrentState(), POST_OLU_INSTALL_PARENT);
  EXPECT_TRUE(record_.alerts.empty());
}

// In a waiting state only the pending action runs: a retry on the sign-in screen shows spinner
// screen 1 and restarts sign-in, then clears the action; no handler runs.
TEST_F(WorkflowTest, WaitingStateRunsOnlyThePendingAction) {
  wm_->setCurrentState(SHOWING_SIGNIN_SCREEN);
  wm_->setCurrentUIAction(kUIActionRetry);
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
  EXPECT_TRUE(record_.called("showSpinnerScreen:1"));
  EXPECT_TRUE(record_.called("startSignIn"));
  EXPECT_FALSE(capture.contains("Performing operations"));
}

// A shown dialog keeps the action in place and keeps the handler from running. The UI packet goes
// out on the first step, is not sent again while nothing changed, and goes out again once the
// error detail changes.
TEST_F(WorkflowTest, WaitingDialogKeepsTheHandlerFromRunningAndSendsOnlyChanges) {
  wm_->setCurrentState(SHOW_MAIN_SCREEN);
  wm_->setCurrentUIAction(kUIActionDialogShown);
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  wm_->runWorkflowLoop();
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  EXPECT_FALSE(capture.contains("Performing operations"));
  EXPECT_EQ(packetCount(), 1u);
  wm_->setErrorDetail("changed");
  wm_->runWorkflowLoop();
  EXPECT_EQ(packetCount(), 2u);
}

// collectingLogs silences the step line, not the handler itself.
TEST_F(WorkflowTest, HandlerRunsWithoutTheStepLineWhileLogsAreCollected) {
  wm_->setCurrentState(SHOW_MAIN_SCREEN);
  wm_->collectingLogs = true;
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  EXPECT_FALSE(capture.contains("Performing operations"));
  // The handler ran: with no child process it reports the inactive gateway.
  EXPECT_TRUE(capture.contains("In parent process and otherProcessNotActive"));
}

// STATE_NONE has no handler, so each step logs the error line once, twice for the two steps here,
// and the state stays STATE_NONE.
TEST_F(WorkflowTest, StateWithoutHandlerIsReportedAtEveryStep) {
  apptest::CallbackCapture capture;
  wm_->runWorkflowLoop();
  wm_->runWorkflowLoop();
  int found = 0;
  for (const apptest::Line& line : capture.lines())
    if (line.message == "currState not found, error case") ++found;
  EXPECT_EQ(found, 2);
  EXPECT_EQ(wm_->getCurrentState(), STATE_NONE);
}

}  // namespace

// The UI actions: retry, cancel, quit, resume and proxy credentials.

#include "app/tests/workflow_test_support.h"

namespace {

using wftest::WorkflowTest;

// Drives executeUIAction directly with a chosen state and pending action, without running the
// state handlers.
class WorkflowUIActionTest : public WorkflowTest {
 protected:
  // Sets state and action, runs the action; returns whether the handler may run.
  bool run(int32_t state, int32_t action) {
    // The order matters: state first, then action. executeUIAction reads both, and its result says
    // whether the state's handler may run afterwards.
    wm_->setCurrentState(state);
    wm_->setCurrentUIAction(action);
    return wm_->executeUIAction();
  }
};

// No action lets the handler run. A shown dialog blocks it and stays pending. An unknown value
// such as 42 is cleared and changes nothing else.
TEST_F(WorkflowUIActionTest, NothingPendingRunsTheHandlerAndAWaitingDialogDoesNot) {
  EXPECT_TRUE(run(SHOW_MAIN_SCREEN, kUIActionNone));
  EXPECT_FALSE(run(SHOW_MAIN_SCREEN, kUIActionDialogShown));
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  // An unknown action is cleared and has no effect.
  EXPECT_TRUE(run(SHOW_MAIN_SCREEN, 42));
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
  EXPECT_EQ(wm_->getCurrentState(), SHOW_MAIN_SCREEN);
}

// A retry clears the three error texts and moves each state as listed, leaving SHOW_MAIN_SCREEN
// where it is. The numeric code and flag are not error texts, so 206 survives.
TEST_F(WorkflowUIActionTest, RetryClearsTheErrorTextsAndMovesTheStateAsTheTableSays) {
  struct Case {
    int32_t from;
    int32_t to;
  };
  for (const Case& c : {Case{CHECK_FOR_NETWORK, CHECK_ALREADY_INSTALLED_PRODUCT},
                        Case{CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH, CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH},
                        Case{CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH, SHOW_GDPR_SCREEN},
                        Case{DOWNLOADING_QIR, DOWNLOAD_AND_LOAD_QIR}, Case{SHOW_MAIN_SCREEN, SHOW_MAIN_SCREEN}}) {
    // Set again on every pass, because the previous retry cleared them.
    wm_->setErrorCodeText("P206");
    wm_->setErrorDescription("CDN_SERVER_ERROR");
    wm_->setErrorDetail("detail");
    wm_->updateWorkflowData([](WorkflowData& d) {
      d.errorCode = 206;
      d.errorFlag = 1;
    });
    EXPECT_TRUE(run(c.from, kUIActionRetry));
    EXPECT_EQ(wm_->getCurrentState(), c.to) << wm_->stateName(c.from);
    const WorkflowData d = data();
    EXPECT_EQ(workflowText(d.errorCodeText), "");
    EXPECT_EQ(workflowText(d.errorDescription), "");
    EXPECT_EQ(d.errorDetail, "");
    EXPECT_EQ(d.errorCode, 206) << "the code is not an error text";
  }
}

// A retry after the busy-bootstrapper result turns the short retry off, resets the result, stays
// in ACQUIRE_LOCKS and shows spinner 2. A different lock result such as Vesk running leaves the
// short retry on.
TEST_F(WorkflowUIActionTest, RetryAfterABusyBootstrapperLockAsksForTheLongWait) {
  wm_->lockResult = kLockResultBootstrapperBusy;
  EXPECT_TRUE(run(ACQUIRE_LOCKS, kUIActionRetry));
  EXPECT_FALSE(wm_->bootstrapperLockShortRetry);
  EXPECT_EQ(wm_->lockResult, kLockResultReset);
  EXPECT_EQ(wm_->getCurrentState(), ACQUIRE_LOCKS);
  EXPECT_TRUE(record_.called("showSpinnerScreen:2"));

  // Any other lock failure keeps the short wait.
  wm_->bootstrapperLockShortRetry = true;
  wm_->lockResult = kLockResultVeskRunning;
  run(ACQUIRE_LOCKS, kUIActionRetry);
  EXPECT_TRUE(wm_->bootstrapperLockShortRetry);
}

// Progress {1, 2, 37} and code 201 are set before the retry. The retry sets the Retry sub-action
// and sends a VOD retry event named after the code. It also sends one ingest error event whose
// event.value is the 37 taken from the progress data.
TEST_F(WorkflowUIActionTest, RetryWhileTheDesktopApplicationInstallsAnswersRetryAndReportsIt) {
  wm_->setProgressData({1, 2, 37});
  wm_->updateWorkflowData([](WorkflowData& d) { d.errorCode = 201; });
  Ingest::getInstance()->updateWorkflow = true;
  EXPECT_TRUE(run(INSTALLING_OLU, kUIActionRetry));
  EXPECT_EQ(wm_->getSubAction(), kSubActionRetry);
  EXPECT_TRUE(record_.called("vod.sendDownloadRetryEvent:QIR_STATUS_DOWNLOAD_ERROR"));
  ASSERT_EQ(record_.errorEvents.size(), 1u);
  const wftest::RetryEvent& e = record_.errorEvents[0];
  EXPECT_EQ(e.contextGuid, "OLUC_BOOTSTRAP_DL_RETRY");
  EXPECT_EQ(e.subcategory, "LUI Update");
  EXPECT_EQ(e.subtype, "retry");
  EXPECT_EQ(e.errorCode, 201);
  EXPECT_EQ(e.errorType, "download");
  EXPECT_EQ(e.description, "QIR_STATUS_DOWNLOAD_ERROR");
  EXPECT_EQ(e.fields.at("event.value"), "37");
}

// A retry while polling for sign-in shows spinner 1 and restarts sign-in. Each of the three
// product states asks the product manager for action 0.
TEST_F(WorkflowUIActionTest, RetryOnSignInOrProductStatesAsksTheirOwners) {
  run(SSO_POLLING_STATE, kUIActionRetry);
  EXPECT_TRUE(record_.called("showSpinnerScreen:1"));
  EXPECT_TRUE(record_.called("startSignIn"));
  for (int32_t state : {INSTALLING_ASYNC_PRODUCT, INSTALL_PRODUCT, INSTALLING_PRODUCT}) run(state, kUIActionRetry);
  EXPECT_EQ(record_.productActions, (std::vector<int>{0, 0, 0}));
}

// Credentials from the context go to the mediator, VOD, ingest, gateway and user profile. The
// network state then moves on as a retry would.
TEST_F(WorkflowUIActionTest, ProxyCredentialsGoToEveryTransportThenRetry) {
  ctx_->proxyUserName = "user";
  ctx_->proxyPassword = "secret";
  EXPECT_TRUE(run(CHECK_FOR_NETWORK, kUIActionProxyCredentials));
  for (const char* call : {"mediator.setProxyCredentials:user:secret", "vod.setProxyCredentials:user:secret",
                           "ingest.setProxyCredentials:user:secret", "sendProxyData", "userProfile.setProxyCredentials"})
    EXPECT_TRUE(record_.called(call)) << call;
  EXPECT_EQ(wm_->getCurrentState(), CHECK_ALREADY_INSTALLED_PRODUCT);
}

// In a child process the gateway still gets the proxy data, but the user profile does not. The
// downloading state goes back to download-and-load.
TEST_F(WorkflowUIActionTest, TheChildDoesNotHandTheProxyCredentialsToTheSignInClient) {
  ctx_->childProcess = true;
  run(DOWNLOADING_QIR, kUIActionProxyCredentials);
  EXPECT_TRUE(record_.called("sendProxyData"));
  EXPECT_FALSE(record_.called("userProfile.setProxyCredentials"));
  EXPECT_EQ(wm_->getCurrentState(), DOWNLOAD_AND_LOAD_QIR);
}

// The first cancel shows the quit confirmation and waits, marking it as shown. A second cancel
// while it is up becomes a quit, and running that quit terminates with code 215. The handler never
// runs.
TEST_F(WorkflowUIActionTest, CancelAsksForConfirmationFirstAndASecondCancelQuits) {
  EXPECT_FALSE(run(SHOW_MAIN_SCREEN, kUIActionCancel));
  EXPECT_TRUE(record_.called("showQuitConfirmation"));
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  EXPECT_EQ(wm_->getSubAction(), kSubActionWait);
  EXPECT_EQ(data().quitConfirmationShown, 1);

  // The page reports a second cancel while the confirmation is up.
  wm_->setCurrentUIAction(kUIActionCancel);
  EXPECT_FALSE(wm_->executeUIAction());
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionQuit);
  EXPECT_FALSE(wm_->executeUIAction());
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_EQ(data().errorCode, 215);
}

// With errorFlag 0, a cancel skips the confirmation and becomes a quit at once.
TEST_F(WorkflowUIActionTest, CancelOfAFinalErrorQuitsWithoutConfirmation) {
  wm_->updateWorkflowData([](WorkflowData& d) { d.errorFlag = 0; });
  EXPECT_FALSE(run(SHOW_MAIN_SCREEN, kUIActionCancel));
  EXPECT_FALSE(record_.called("showQuitConfirmation"));
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionQuit);
}

// While logs are collected, a cancel asks the log collector's confirmation instead, and the
// sub-action set to 0 here is left as it was.
TEST_F(WorkflowUIActionTest, CancelWhileCollectingLogsAsksTheCollectorsConfirmation) {
  wm_->collectingLogs = true;
  wm_->setSubAction(0);
  EXPECT_FALSE(run(SHOW_MAIN_SCREEN, kUIActionCancel));
  EXPECT_TRUE(record_.called("showLCTQuitConfirm"));
  EXPECT_FALSE(record_.called("showQuitConfirmation"));
  EXPECT_EQ(wm_->getSubAction(), 0);
}

// A quit from the main screen shows spinner 3, sends both quit events, and terminates with 215
// unless a code, here 81, is already recorded. In INSTALLING_OLU it only sets the Cancel
// sub-action and lets the handler run. In INSTALLING_PRODUCT it asks for product action 2, the
// only product action recorded in this test.
TEST_F(WorkflowUIActionTest, QuitEndsTheWorkflowUnlessTheDesktopApplicationInstalls) {
  EXPECT_FALSE(run(SHOW_MAIN_SCREEN, kUIActionQuit));
  EXPECT_TRUE(record_.called("showSpinnerScreen:3"));
  EXPECT_TRUE(record_.called("vod.sendQuitEvent"));
  EXPECT_TRUE(record_.called("ingest.sendQuitEvent"));
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_EQ(data().errorCode, 215);
  EXPECT_EQ(wm_->getSubAction(), kSubActionCancel);

  // An error already recorded stays the result.
  wm_->updateWorkflowData([](WorkflowData& d) { d.errorCode = 81; });
  run(SHOW_MAIN_SCREEN, kUIActionQuit);
  EXPECT_EQ(data().errorCode, 81);

  wm_->updateWorkflowData([](WorkflowData& d) { d.errorCode = 0; });
  EXPECT_TRUE(run(INSTALLING_OLU, kUIActionQuit));
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_OLU);
  EXPECT_EQ(wm_->getSubAction(), kSubActionCancel);
  EXPECT_EQ(data().errorCode, 0);

  run(INSTALLING_PRODUCT, kUIActionQuit);
  EXPECT_EQ(record_.productActions, (std::vector<int>{2}));
}

// A quit with logs also starts the log collector and clears the confirmation mark before
// terminating.
TEST_F(WorkflowUIActionTest, QuitWithLogsAlsoStartsTheLogCollector) {
  wm_->updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 1; });
  EXPECT_FALSE(run(SHOW_MAIN_SCREEN, kUIActionQuitWithLogs));
  EXPECT_TRUE(record_.called("sendStartLct"));
  EXPECT_EQ(data().quitConfirmationShown, 0);
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
}

// While logs are collected, a quit only ends the collection. The state stays, no quit events are
// sent, and the handler runs.
TEST_F(WorkflowUIActionTest, QuitWhileCollectingLogsOnlyStopsCollecting) {
  wm_->collectingLogs = true;
  EXPECT_TRUE(run(SHOW_MAIN_SCREEN, kUIActionQuit));
  EXPECT_FALSE(wm_->collectingLogs);
  EXPECT_EQ(wm_->getCurrentState(), SHOW_MAIN_SCREEN);
  EXPECT_FALSE(record_.called("vod.sendQuitEvent"));
}

// Declining to quit clears the confirmation mark and the code text. The sign-in screens then
// restart sign-in, the async product install carries on with its handler, and INSTALLING_OLU gets
// the Resume sub-action.
TEST_F(WorkflowUIActionTest, DecliningToQuitResumesAsTheStateRequires) {
  struct Case {
    int32_t state;
    bool handlerRuns;
    int32_t nextState;
    int32_t subAction;
  };
  for (const Case& c : {Case{SHOWING_SIGNIN_SCREEN, false, START_SIGNIN_WORKFLOW, 0},
                        Case{SHOWING_TYPE3_SIGNIN_SCREEN, false, START_SIGNIN_WORKFLOW, 0},
                        Case{INSTALLING_ASYNC_PRODUCT, true, INSTALLING_ASYNC_PRODUCT, 0},
                        Case{INSTALLING_OLU, false, INSTALLING_OLU, kSubActionResume}}) {
    // Each pass starts from sub-action 0, code text P201 and a shown confirmation, so each case
    // sees the same starting point.
    wm_->setSubAction(0);
    wm_->setErrorCodeText("P201");
    wm_->updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 1; });
    EXPECT_EQ(run(c.state, kUIActionResume), c.handlerRuns) << wm_->stateName(c.state);
    EXPECT_EQ(wm_->getCurrentState(), c.nextState);
    EXPECT_EQ(wm_->getSubAction(), c.subAction);
    EXPECT_EQ(data().quitConfirmationShown, 0);
    EXPECT_EQ(codeText(), "");
  }

  // While logs are collected the answer changes nothing else.
  wm_->collectingLogs = true;
  wm_->setErrorCodeText("P201");
  EXPECT_TRUE(run(SHOWING_SIGNIN_SCREEN, kUIActionResume));
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_SIGNIN_SCREEN);
  EXPECT_EQ(codeText(), "P201");
}

}  // namespace

// The install thread with the stand-in package-installation library, the progress callback's
// answers and the progress-bar shares.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/tests/install_test_support.h"
#include "app/workflow/installer_error_code.h"
#include "compat/platform/clock.h"

namespace {

using insttest::InstallTest;

std::string fakeLibraryPath() {
  const char* dir = std::getenv("TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/tools/lib/OrvixQIR.dylib";
}

class InstallThread : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    compat::Settings::instance().setRootOverride(true);
    ctx_->isAdmin = true;
    control_ = scratch_.sub("qir-control");
    callsLog_ = scratch_.sub("qir-calls");
    ::setenv("FAKE_QIR_CONTROL", control_.c_str(), 1);
    placeTheApplication();
  }
  void TearDown() override {
    ::unsetenv("FAKE_QIR_CONTROL");
    InstallTest::TearDown();
  }
  // Scripts the library, loads it and runs the install thread to its end.
  void install(const std::string& control) {
    std::ofstream(control_) << control << "\ncalls_log=" << callsLog_ << "\n";
    ASSERT_TRUE(exposed_->qirLibrary.load(fakeLibraryPath()));
    step(INSTALL_OLU);
    EXPECT_TRUE(exposed_->installThread.hasHandle());
    exposed_->installThread.join();
  }
  std::string calls() {
    std::ifstream in(callsLog_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  QirProgressInfo info(int32_t kind, float progress = 0, int32_t error = 0, bool retryable = false) {
    QirProgressInfo i{};
    i.kind = kind;
    i.progress = progress;
    i.errorCode = error;
    i.retryable = retryable ? 1 : 0;
    return i;
  }

  std::string control_;
  std::string callsLog_;
};

TEST_F(InstallThread, SuccessfulInstallReportsAndMovesToPostInstall) {
  install("progress=1,4:0,2,5:50,4:100");
  EXPECT_EQ(wm_->getCurrentState(), POST_OLU_INSTALL_ADMIN);
  EXPECT_EQ(data().errorCode, 0);
  EXPECT_EQ(data().oluInstallPerformed, 1);
  EXPECT_NE(calls().find("startWorkflow mode=0"), std::string::npos);
  EXPECT_NE(calls().find("getInstallStatus"), std::string::npos);
  EXPECT_NE(calls().find("freeString"), std::string::npos);
  EXPECT_TRUE(record_.called("vod.sendInstallEndEvent"));
  EXPECT_TRUE(hasAnalytics("LUI Install", "install", "end"));
  EXPECT_EQ(script_.analytics.back().fields.at("lui.result"), "<install_result/>");
  // Library progress 0, 50 and 100 show as 5, 52 and 100.
  EXPECT_EQ(record_.progressShown, (std::vector<int>{5, 52, 100}));
}

// The library says it installed, but no desktop application is where it goes: a failure, not
// a success.
TEST_F(InstallThread, AnInstallationThatPlacedNoApplicationFails) {
  std::filesystem::remove(LUDManager::applicationExecutable());
  install("progress=1,4:0,4:100");
  EXPECT_EQ(wm_->getCurrentState(), FATAL_ERROR_STATE);
  EXPECT_EQ(lastAlertCode(), std::to_string(kErrorFileNotFound));
  EXPECT_TRUE(record_.called("vod.sendInstallFatalErrorEvent:" + errorCodeToName(kErrorFileNotFound)));
  EXPECT_FALSE(hasAnalytics("LUI Install", "install", "end"));
  EXPECT_TRUE(recorder_.find("placed no desktop application at " + LUDManager::applicationExecutable()));
  EXPECT_FALSE(recorder_.find("OLU installation is completed successfully"));
}

TEST_F(InstallThread, StatusesMapToTheirNextStates) {
  struct Case {
    int32_t status;
    int32_t state;
    int32_t errorCode;  // a failure's code moves to the dialog
    std::string shownCode;
    uint8_t performed;
  } cases[] = {
      {6, POST_OLU_INSTALL_ADMIN, 0, "", 0},
      {215, TERMINATE_BOSK, 215, "", 1},
      {42, FATAL_ERROR_STATE, 0, "42", 1},
  };
  for (const Case& c : cases) {
    wm_->updateWorkflowData([](WorkflowData& d) { d.oluInstallPerformed = 1; });
    install("start_status=" + std::to_string(c.status) + "\nprogress=5:10\nresult_text=<install_result>x</install_result>");
    EXPECT_EQ(wm_->getCurrentState(), c.state) << c.status;
    EXPECT_EQ(data().errorCode, c.errorCode) << c.status;
    EXPECT_EQ(data().oluInstallPerformed, c.performed) << c.status;
    EXPECT_EQ(lastAlertCode(), c.shownCode) << c.status;
  }
  // The failure kept the library's result text and reported both events.
  EXPECT_EQ(VODWrapper::getInstance()->resultText, "<install_result>x</install_result>");
  EXPECT_TRUE(record_.called("vod.sendInstallFatalErrorEvent:" + errorCodeToName(42)));
  ASSERT_EQ(script_.errors.size(), 2u);
  EXPECT_EQ(script_.errors[0].subtype, "cancel");
  EXPECT_EQ(script_.errors[1].contextGuid, "OLUC_BOOTSTRAP_INSTALL_FATAL_ERROR");
}

// A quit taken after the installation's state was entered but before the thread reached the
// library: the library is not started at all, and the run ends as a quit one.
TEST_F(InstallThread, AQuitTakenBeforeTheLibraryStartsStartsNoInstallation) {
  wm_->updateWorkflowData([](WorkflowData& d) {
    d.installCancelled = 1;
    d.subAction = kSubActionCancel;
  });
  install("progress=1,4:0,2,5:50,4:100");
  EXPECT_EQ(calls().find("startWorkflow"), std::string::npos) << calls();
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_EQ(data().errorCode, kErrorDownloadCanceled);
  EXPECT_TRUE(recorder_.find("Installation of OLU is cancelled"));
}

// A failed installation raises its alert before the workflow moves to the state that ends the
// run: a step of the workflow's thread in between would run that end under the alert, hide the
// window and leave nobody to take the alert's answer or a termination signal's quit.
TEST_F(InstallThread, AFailedInstallationsAlertIsUpBeforeTheStateThatEndsTheRun) {
  install("start_status=42");
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_NE(record_.alerts[0].state, FATAL_ERROR_STATE);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  EXPECT_EQ(wm_->getCurrentState(), FATAL_ERROR_STATE);
  // With the alert up, the workflow's step waits for its answer instead of ending the run.
  wm_->runWorkflowLoop();
  EXPECT_FALSE(ctx_->shuttingDown);
  EXPECT_FALSE(record_.called("terminateUI"));
}

TEST_F(InstallThread, SourcePathGoesToTheDataEntryOnlyInEsdModeWithAValue) {
  ctx_->installerMode = kInstallerModeEsd;
  install("");
  EXPECT_NE(calls().find("startWorkflow mode=1 data=(null)"), std::string::npos);

  const char* argv[] = {"Install", "--sourcePath=/Volumes/Kit"};
  ASSERT_TRUE(ctx_->commandLine.parse(2, argv));
  install("");
  EXPECT_NE(calls().find("startWorkflowWithData mode=1 data=<?xml version=\"1.0\"?><data><sourcePath>/Volumes/Kit</sourcePath></data>"),
            std::string::npos)
      << calls();
}

TEST_F(InstallThread, LibraryWithoutStartEntryFailsAsInvalid) {
  step(INSTALL_OLU);
  exposed_->installThread.join();
  EXPECT_EQ(description(), "InvalidQIR");
  EXPECT_EQ(wm_->getCurrentState(), FATAL_ERROR_STATE);
  EXPECT_EQ(lastAlertCode(), "1");
}

TEST_F(InstallThread, CallbackAnswersFollowThePendingSubAction) {
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(nullptr), -1);

  // A dialog is up: progress is still shown, everything else waits.
  wm_->setSubAction(kSubActionWait);
  QirProgressInfo progress = info(kQirProgress, 20);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&progress), 0);
  QirProgressInfo other = info(kQirDownloadEnded);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&other), 2);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&other), 2);

  // A cancel is delivered once, on the first record of another kind than progress.
  wm_->setSubAction(kSubActionCancel);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&progress), 0);
  QirProgressInfo started = info(kQirInstallStarted, 30);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&started), 4);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&started), 0);

  wm_->setSubAction(kSubActionResume);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&progress), 3);
  EXPECT_EQ(wm_->getSubAction(), 0);
}

TEST_F(InstallThread, RetryFillsProxyCredentialsOnlyForProxyAuthentication) {
  ctx_->proxyUserName = "proxy-user";
  ctx_->proxyPassword = "proxy-secret";
  for (int32_t error : {212, 206}) {
    wm_->setSubAction(kSubActionRetry);
    QirProgressInfo failed = info(kQirProgress, 0, error, true);
    EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&failed), 5);
    EXPECT_EQ(failed.proxyUserName ? std::string(failed.proxyUserName) : "", error == 212 ? "proxy-user" : "");
    EXPECT_EQ(failed.proxyPassword ? std::string(failed.proxyPassword) : "", error == 212 ? "proxy-secret" : "");
  }
}

TEST_F(InstallThread, ErrorsShowTheDialogAndWaitOrCancel) {
  QirProgressInfo retryable = info(kQirProgress, 0, 207, true);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&retryable), 2);
  EXPECT_EQ(wm_->getSubAction(), kSubActionWait);
  EXPECT_EQ(lastAlertCode(), "207");
  wm_->setSubAction(0);
  QirProgressInfo fatal = info(kQirProgress, 0, 204, false);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&fatal), 4);
  EXPECT_EQ(lastAlertCode(), "204");
}

TEST_F(InstallThread, DownloadTimingsAreWholeSecondsAndEmptyWithinOneSecond) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  QirProgressInfo start = info(kQirDownloadStarted);
  QirProgressInfo end = info(kQirDownloadEnded);
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&start), 0);
  EXPECT_EQ(wm_->getSubAction(), 1);
  // Start and end in the same second give no quantity.
  exposed_->downloadStartTime = std::chrono::duration_cast<std::chrono::seconds>(
                                    clock.wallNow().time_since_epoch()).count();
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&end), 0);
  EXPECT_EQ(wm_->getSubAction(), 6);
  EXPECT_EQ(script_.analytics.back().subtype, "end");
  EXPECT_EQ(script_.analytics.back().fields.at("trn.quantity"), "");
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&end), 0);
  EXPECT_EQ(script_.analytics.back().fields.at("trn.quantity"), "3000");
  EXPECT_EQ(wm_->getEventElapsedTime("", false), "3");
  // The install end is timed from the install start, which has not happened.
  EXPECT_EQ(wm_->getEventElapsedTime("OLUC_BOOTSTRAP_INSTALL_END", true), "");

  QirProgressInfo failed = info(kQirDownloadFailed, 0, 215);
  failed.subErrorCode = 208;
  EXPECT_EQ(WorkflowManager::updateProgressCallbackProc(&failed), 0);
  ASSERT_FALSE(script_.errors.empty());
  EXPECT_EQ(script_.errors.back().subtype, "cancel");
  EXPECT_EQ(script_.errors.back().subErrorCode, 208);
  EXPECT_TRUE(record_.called("vod.sendDownloadFatalErrorEvent:" + errorCodeToName(215) + ":" + errorCodeToName(208) +
                             ":1"));
}

TEST_F(InstallThread, ProgressBarSharesByInstallKind) {
  ctx_->configXml.setValue("isInAppInstaller", "true");
  ctx_->configXml.setValue("productSize", "1355000000");
  wm_->updateInstallWeightage(500000000);
  ctx_->configXml.setValue("isInAppInstaller", "false");
  script_.asyncSupported = true;
  wm_->updateInstallWeightage(500000000);
  script_.asyncSupported = false;
  wm_->updateInstallWeightage(500000000);
  EXPECT_EQ(script_.weightages,
            (std::vector<std::string>{R"({"oluWeightage":"25","asyncWeightage":"7","productWeightage":"68"})",
                                      R"({"oluWeightage":"100","asyncWeightage":"0","productWeightage":"0"})"}));
  EXPECT_TRUE(recorder_.find("Inside updateInstallWeightage, installWeightage is default"));
}

}  // namespace

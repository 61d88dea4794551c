// The installation and hand-over states, driven one step at a time with the fakes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/collaborators/brakt_exec_interface.h"
#include "app/workflow/installer_error_code.h"
#include "app/context/termination_request.h"
#include "app/tests/install_test_support.h"
#include "compat/platform/clock.h"

namespace {

using insttest::InstallTest;

std::string applicationsXml(int applications) {
  auto app = [](const std::string& name, const std::string& size, const std::string& extra) {
    return "<application><name>" + name + "</name>" + extra + "<packageSets><packageSet><packages><package><assetSize>" +
           size + "</assetSize><version>3.1.0</version><manifestUrl>/m.xml</manifestUrl></package></packages>"
           "</packageSet></packageSets></application>";
  };
  std::string body = "<cdn><secure>https://cdn.example.test</secure></cdn>" + app("LUBOSK", "10", "");
  if (applications > 1) body += app("Lumora", "500000000", "<version>6.4.0</version><platform>osx10</platform>");
  return "<applications>" + body + "</applications>";
}

class InstallStates : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    compat::Settings::instance().setRootOverride(true);
    ctx_->isAdmin = true;
  }
  // The downloader "downloads" text as the application-information XML.
  void serveApplicationsXml(const std::string& text) {
    const std::string path = scratch_.write("applications.xml", text);
    script_.downloadApplicationsXml = [path](std::string& out) {
      out = path;
      return true;
    };
  }
};

TEST_F(InstallStates, ShippedPackagesSkipTheDownloadAndShrinkTheApplicationsShare) {
  ctx_->installerMode = kInstallerModeOemEsd;
  script_.shippedProducts = 3;
  bool downloaded = false;
  script_.downloadApplicationsXml = [&downloaded](std::string&) { return downloaded = true; };
  step(DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_TRUE(record_.called("updateOLUInstallWeightage:70"));
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(wm_->getCurrentState(), DOWNLOAD_AND_LOAD_QIR);
}

TEST_F(InstallStates, FailedApplicationsXmlDownloadLeavesTheState) {
  step(DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_EQ(wm_->getCurrentState(), DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_TRUE(recorder_.find("Failed in  downloading application xml at path"));
}

TEST_F(InstallStates, ReadApplicationsXmlSendsVersionAndWeights) {
  ctx_->configXml.setValue("manifestUrl", "https://packages.example.test/m.xml");
  serveApplicationsXml(applicationsXml(2));
  step(DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_EQ(wm_->getCurrentState(), DOWNLOAD_AND_LOAD_QIR);
  EXPECT_EQ(data().errorCode, 0);
  // Not in-app and no async products: the desktop application takes the whole bar.
  ASSERT_EQ(script_.weightages.size(), 1u);
  EXPECT_EQ(script_.weightages[0], R"({"oluWeightage":"100","asyncWeightage":"0","productWeightage":"0"})");
}

// In silent mode an error ends the workflow; whether the state is written before or after the
// error decides whether the run goes on.
TEST_F(InstallStates, UnreadableApplicationsXmlEndsASilentRunButABadApplicationCountGoesOn) {
  ctx_->silentMode = true;
  struct Case {
    std::string text;
    int32_t state;
  } cases[] = {
      {applicationsXml(1), DOWNLOAD_AND_LOAD_QIR},
      {"<applications><broken>", TERMINATE_BOSK},
  };
  for (const Case& c : cases) {
    serveApplicationsXml(c.text);
    testing::internal::CaptureStdout();
    step(DOWNLOAD_OLU_APPLICATION_XML);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(wm_->getCurrentState(), c.state) << c.text;
    EXPECT_EQ(data().errorCode, kErrorCorruptedApplicationXml) << c.text;
  }
}

TEST_F(InstallStates, ChildHandsPostInstallToTheParentThenEndsItself) {
  ctx_->childProcess = true;
  ctx_->installerMode = kInstallerModeEsd;
  ctx_->installHelperPipeName = "helper-pipe";
  script_.helperLaunched = false;
  step(POST_OLU_INSTALL_ADMIN);
  EXPECT_TRUE(record_.called("launchInstallHelper:helper-pipe"));
  EXPECT_TRUE(record_.called("installAsyncProducts"));
  EXPECT_EQ(data().installHelperLaunched, 0);
  EXPECT_EQ(data().progress, 100);
  EXPECT_TRUE(recorder_.find("Failed to launch Install Helper"));
  // The parent was sent POST_OLU_INSTALL_PARENT; the child itself terminates.
  EXPECT_EQ(lastSentState(), POST_OLU_INSTALL_PARENT);
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
}

// A termination signal's quit pending when the installed desktop application's state comes: the
// install helper and the products' installation (long waits on programs) are not started, and
// the workflow goes on to the state where it takes the quit.
TEST_F(InstallStates, ATerminationSignalStartsNeitherTheHelperNorTheProducts) {
  ctx_->installerMode = kInstallerModeEsd;
  ctx_->installHelperPipeName = "helper-pipe";
  app::TerminationRequest::record(SIGTERM);
  step(POST_OLU_INSTALL_ADMIN);
  app::TerminationRequest::resetForTesting();
  EXPECT_FALSE(record_.called("launchInstallHelper:helper-pipe"));
  EXPECT_FALSE(record_.called("installAsyncProducts"));
  EXPECT_EQ(wm_->getCurrentState(), POST_OLU_INSTALL_PARENT);
  EXPECT_TRUE(recorder_.find("A termination signal ends the run"));
}

// The products on the media install for seconds and are not broken off once started: a cancel
// from the page meanwhile gets its confirmation at once, and the answer given while the step
// still runs is taken by the step after it.
TEST_F(InstallStates, ACancelWhileTheProductsInstallIsAskedAtOnceAndAnsweredAfterTheStep) {
  struct Case {
    const char* answer;
    int32_t action;
    int32_t stateAfter;
    int32_t errorCode;
  };
  for (const Case& c : {Case{"quit", kUIActionQuit, TERMINATE_BOSK, kErrorDownloadCanceled},
                        Case{"go on", kUIActionResume, POST_OLU_INSTALL_PARENT, kErrorNone}}) {
    SCOPED_TRACE(c.answer);
    ctx_->installerMode = kInstallerModeEsd;
    wm_->updateWorkflowData([](WorkflowData& d) {
      d = WorkflowData();
      d.errorFlag = 1;
    });
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.calls.clear();
    }
    bool askedDuringTheStep = false;
    int32_t actionWhileAsked = kUIActionNone;
    script_.duringProductsInstall = [&] {
      // The page's thread, while the workflow thread is held in the products' installation.
      std::thread page([&] {
        wm_->setCurrentUIAction(kUIActionCancel);
        askedDuringTheStep = record_.called("showQuitConfirmation");
        actionWhileAsked = wm_->getCurrentUIAction();
        wm_->setCurrentUIAction(c.action);
      });
      page.join();
    };
    step(POST_OLU_INSTALL_ADMIN);
    script_.duringProductsInstall = nullptr;
    EXPECT_TRUE(askedDuringTheStep) << "the confirmation waited for the step";
    EXPECT_EQ(actionWhileAsked, kUIActionDialogShown);
    EXPECT_EQ(data().quitConfirmationShown, 1);
    // The step itself ran to its end.
    EXPECT_EQ(wm_->getCurrentState(), POST_OLU_INSTALL_PARENT);
    EXPECT_EQ(data().progress, 100);

    wm_->runWorkflowLoop();
    EXPECT_EQ(wm_->getCurrentState(), c.stateAfter);
    EXPECT_EQ(data().errorCode, c.errorCode);
    EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
    EXPECT_FALSE(record_.called("reBless")) << "the answer is taken before the next state's work";
  }
}

TEST_F(InstallStates, ShippedProductsAreReadBeforeTheirInstallOnlyInASilentRun) {
  ctx_->installerMode = kInstallerModeEsd;
  for (const bool silent : {false, true}) {
    ctx_->silentMode = silent;
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      record_.calls.clear();
    }
    step(POST_OLU_INSTALL_ADMIN);
    std::vector<std::string> calls;
    {
      std::lock_guard<std::mutex> lock(record_.mutex);
      calls = record_.calls;
    }
    const auto read = std::find(calls.begin(), calls.end(), "readProductsXml");
    const auto install = std::find(calls.begin(), calls.end(), "installAsyncProducts");
    ASSERT_NE(install, calls.end()) << silent;
    // The windowed road has read the list in its own state already.
    EXPECT_EQ(read != calls.end(), silent);
    if (silent) {
      EXPECT_LT(read, install);
    }
  }
}

TEST_F(InstallStates, SilentParentReportsSuccessAndTerminates) {
  compat::Settings::instance().setRootOverride(false);
  ctx_->isAdmin = false;
  ctx_->silentMode = true;
  testing::internal::CaptureStdout();
  step(POST_OLU_INSTALL_PARENT);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation successful.\n");
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_TRUE(hasAnalytics("LUI Install", "success", "install"));
  EXPECT_FALSE(record_.called("performHandshake:"));
}

TEST_F(InstallStates, WindowedParentHandshakesAndGoesOnDespiteFailures) {
  compat::Settings::instance().setRootOverride(false);
  ctx_->isAdmin = false;
  ctx_->installHelperPipeName = "pipe-1";
  script_.handshake = false;
  script_.reBless = kReBlessHelperUnavailable;
  step(POST_OLU_INSTALL_PARENT);
  EXPECT_TRUE(record_.called("reBless"));
  EXPECT_TRUE(recorder_.find("Failed to bless helper tool using Bosk"));
  EXPECT_TRUE(record_.called("performHandshake:pipe-1"));
  EXPECT_TRUE(recorder_.find("Failed to handshake with Install Helper"));
  EXPECT_TRUE(record_.called("userProfile.setProxyCredentials"));
  EXPECT_EQ(wm_->getCurrentState(), LAUNCH_ODS);
}

TEST_F(InstallStates, LaunchOdsChoosesByAsyncSupportInstallAndServiceLaunch) {
  compat::Settings::instance().setRootOverride(false);
  ctx_->isAdmin = false;
  struct Case {
    bool async, performed, ferrow, launched;
    int32_t state;
    const char* line;
  } cases[] = {
      {true, true, true, true, INSTALL_ASYNC_PRODUCT, "Launched ODS to install Async products."},
      // No update was installed and the run is not in-app: straight to the end.
      {true, false, true, true, POST_PRODUCT_INSTALL, nullptr},
      {false, true, true, true, POST_PRODUCT_INSTALL, nullptr},
      // Not in-app, so the connection error ends at POST_PRODUCT_INSTALL too.
      {true, true, true, false, POST_PRODUCT_INSTALL, "Failed to launch ODS. Launching LUD."},
      {true, true, false, true, POST_PRODUCT_INSTALL, "Failed to initialize vivuzoziduzez. Launching LUD."},
  };
  for (const Case& c : cases) {
    recorder_.clear();
    script_.asyncSupported = c.async;
    script_.ferrowReady = c.ferrow;
    script_.odsLaunched = c.launched;
    wm_->updateWorkflowData([&c](WorkflowData& d) { d.oluInstallPerformed = c.performed ? 1 : 0; });
    step(LAUNCH_ODS);
    EXPECT_EQ(wm_->getCurrentState(), c.state) << c.line;
    if (c.line) {
      EXPECT_TRUE(recorder_.find(c.line)) << c.line;
    }
  }
  EXPECT_TRUE(record_.called("updateOdsInitProgress"));
}

TEST_F(InstallStates, ProductStatesFollowAsyncSupportInAppInstallAndSurvey) {
  compat::Settings::instance().setRootOverride(false);
  ctx_->isAdmin = false;
  script_.asyncSupported = true;
  step(INSTALL_ASYNC_PRODUCT);
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_ASYNC_PRODUCT);
  script_.asyncSupported = false;
  step(INSTALL_ASYNC_PRODUCT);
  EXPECT_EQ(wm_->getCurrentState(), INSTALL_PRODUCT);
  step(INSTALL_PRODUCT);
  EXPECT_EQ(wm_->getCurrentState(), POST_PRODUCT_INSTALL);

  step(POST_PRODUCT_INSTALL);
  EXPECT_TRUE(record_.called("updateProductProgress:100"));
  EXPECT_EQ(wm_->getCurrentState(), LAUNCH_LUD);
  script_.surveyUnavailable = false;
  step(POST_PRODUCT_INSTALL);
  EXPECT_EQ(wm_->getCurrentState(), WAITING_TO_LAUNCH_LUD);
  EXPECT_TRUE(record_.called("showInstallCompleteWidget:"));

  step(LAUNCH_LUD);
  EXPECT_TRUE(record_.called("showLaunchingScreen"));
  EXPECT_TRUE(record_.called("launchOLUForWorkflow"));
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_TRUE(wm_->relaunchOnTerminate);
}

TEST_F(InstallStates, AppProvisioningProductIsLaunchedByItsSetupProgram) {
  compat::Settings::instance().setRootOverride(false);
  ctx_->isAdmin = false;
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  struct Setup : BraktExecInterface {
    bool launchApp(const std::string& code) override { return code == "BRAKT"; }
  };
  BraktExecInterface::setInstance(std::make_unique<Setup>());
  ctx_->configXml.setValue("sapCode", "brakt");
  step(LAUNCH_ALREADY_INSTALLED_PRODUCT);
  BraktExecInterface::setInstance(nullptr);
  EXPECT_TRUE(hasAnalytics("Boot Strap", "launch", "app"));
  EXPECT_EQ(script_.analytics.back().value, "app-store");
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
}

TEST_F(InstallStates, TerminateWaitsForTheLogCollectorInTheParentOnly) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  wm_->collectingLogs = true;
  step(TERMINATE_BOSK);
  EXPECT_FALSE(ctx_->shuttingDown);
  EXPECT_FALSE(record_.called("terminateUI"));

  ctx_->childProcess = true;
  step(TERMINATE_BOSK);
  EXPECT_TRUE(ctx_->shuttingDown);
  EXPECT_TRUE(record_.called("hideWindow"));
  EXPECT_TRUE(record_.called("terminateUI"));
  // The child sends no survey.
  EXPECT_FALSE(record_.called("sendSurveyData"));
}

TEST_F(InstallStates, TerminateOfAWindowedParentSendsTheSurveyAndTriesTheRelaunch) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  wm_->relaunchOnTerminate = true;
  step(FATAL_ERROR_STATE);
  EXPECT_TRUE(record_.called("hideDockIcon"));
  EXPECT_TRUE(record_.called("sendSurveyData"));
  // Not started from a mounted volume: nothing is copied or launched.
  EXPECT_TRUE(recorder_.find("Could not get mount path for unmounting"));
  EXPECT_TRUE(ctx_->shuttingDown);
  // The window's loop ends on the terminate state only: a final error's end moves there too, or
  // the window would stay with the workflow gone.
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
}

}  // namespace

// Installer error codes, their dialogs, and silent termination.

#include "app/tests/workflow_test_support.h"
#include "app/workflow/installer_error_code.h"

namespace {

using wftest::WorkflowTest;

using Fixes = std::vector<std::string>;

// One table row: the code and flag passed to setWorkflowError, then the dialog key, title key and
// fix list the alert must carry. An empty titleKey or fixes means the alert carries none.
struct DialogCase {
  int code;
  bool flag;
  std::string dialogKey;
  std::string titleKey;
  Fixes fixes;
};

// Title shared by the init-generic, extraction, backup and download-status rows, and by the K702
// test below.
const std::string kGenericTitle = "lui.error.info.generic.title";
// Codes 42 and 49 share both this fix list and the extraction dialog.
const Fixes kExtractionFixes = {"disableAntivirus", "quitAndRestart"};

// Several codes share a dialog: 4, 72 and 214 all use the download-failure key. Codes 2, 215, 999
// and -1 all get the generic dialog, so an unlisted or negative code still shows one alert.
TEST_F(WorkflowTest, EachCodeShowsItsDialogWithTheFlagAsButtonSet) {
  const std::vector<DialogCase> cases = {
      {1, false, "lui.error.init.generic", kGenericTitle, {}},
      {2, true, "lui.error.generic", "", {}},
      {4, false, kDownloadFailureDialogKey, "", {}},
      {21, false, "lui.error.init.compatibility.generic", "", {}},
      {22, false, "lui.error.init.caseSensitiveVolume", "", {}},
      {25, true, "lui.error.install.invalidArchitecture.mac", "lui.error.product.noProgress.title", {}},
      {42, true, "lui.error.install.fileExtraction", kGenericTitle, kExtractionFixes},
      {49, true, "lui.error.install.fileExtraction", kGenericTitle, kExtractionFixes},
      {61, true, "lui.error.install.fileBackup", kGenericTitle, {}},
      {72, false, kDownloadFailureDialogKey, "", {}},
      {81, false, "lui.error.init.anotherInstallerRunning", "lui.error.anotherInstallerRunning.title",
       {"mac.openActivityMonitor", "restartMachine"}},
      {87, false, "lui.error.init.anotherMSIRunning", "lui.error.init.anotherMSIRunning.title",
       {"mac.openActivityMonitor", "restartMachine"}},
      {201, true, "lui.error.install.downloadStatus", kGenericTitle, {}},
      {209, true, "lui.error.download.permision", "", {}},
      {212, false, "lui.error.download.proxy", "", {}},
      {214, true, kDownloadFailureDialogKey, "", {}},
      {215, false, "lui.error.generic", "", {}},
      {999, true, "lui.error.generic", "", {}},
      {-1, false, "lui.error.generic", "", {}},
  };
  // Clearing the alerts and resetting the UI action first means the size check and the final
  // UI-action check see only this code's effects, not those left by earlier rows.
  for (const DialogCase& c : cases) {
    record_.alerts.clear();
    wm_->setCurrentUIAction(kUIActionNone);
    wm_->setWorkflowError(c.code, c.flag);
    ASSERT_EQ(record_.alerts.size(), 1u) << c.code;
    const wftest::ErrorAlert& a = record_.alerts[0];
    EXPECT_EQ(a.dialogKey, c.dialogKey) << c.code;
    EXPECT_EQ(a.titleKey, c.titleKey) << c.code;
    EXPECT_EQ(a.fixes, c.fixes) << c.code;
    // The flag picks the button set: true gives kind 1 and false gives kind 0.
    EXPECT_EQ(a.buttonsKind, c.flag ? 1 : 0) << c.code;
    // The alert carries the bare number, while the displayed text gets a "P" prefix, e.g. 201
    // shows as "201" in the alert and "P201" on screen.
    EXPECT_EQ(a.codeText, std::to_string(c.code));
    // After the dialog the code lives on only as the displayed text.
    EXPECT_EQ(codeText(), "P" + std::to_string(c.code));
    // The stored code is cleared once the dialog is up, but errorFlag keeps the flag as 1 or 0.
    EXPECT_EQ(data().errorCode, 0);
    EXPECT_EQ(data().errorFlag, c.flag ? 1 : 0);
    EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  }
}

TEST_F(WorkflowTest, NetworkErrorWithAReachableContentNetworkBlamesTheServer) {
  // With this network state, code 206 gets the server-unreachable dialog and its firewall and
  // antivirus fixes.
  record_.cdnState = 1;
  wm_->setWorkflowError(206, true);
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.generic.serverUnreachable");
  EXPECT_EQ(record_.alerts[0].titleKey, "lui.error.generic.serverUnreachable.title");
  EXPECT_EQ(record_.alerts[0].fixes, (Fixes{"checkFirewall", "disableAntivirus"}));
  EXPECT_EQ(record_.alerts[0].buttonsKind, 1);
  EXPECT_EQ(codeText(), "P206");
  EXPECT_EQ(data().errorCode, 0);
  EXPECT_EQ(data().errorFlag, 1);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  EXPECT_EQ(packetCount(), 1u) << "the dialog's record is sent to the other process";
}

// Alerts are not cleared between the two calls, so back() reads the newest one. The STG
// environment puts "checkVPN" first, and network state 3 replaces the whole dialog with
// network-unavailable and a single "checkNetwork" fix.
TEST_F(WorkflowTest, NetworkErrorFixesFollowTheEnvironmentAndTheNetworkState) {
  ctx_->configXml.setEnvironment("STG");
  wm_->setWorkflowError(206, true);
  EXPECT_EQ(record_.alerts.back().fixes, (Fixes{"checkVPN", "checkFirewall", "disableAntivirus"}));

  record_.cdnState = 3;
  wm_->setWorkflowError(206, false);
  EXPECT_EQ(record_.alerts.back().dialogKey, "lui.error.generic.networkUnavailable");
  EXPECT_EQ(record_.alerts.back().titleKey, "lui.error.generic.networkUnavailable.title");
  EXPECT_EQ(record_.alerts.back().fixes, (Fixes{"checkNetwork"}));
}

TEST_F(WorkflowTest, UnusableTemporaryFolderTurnsCodesOneAndEightyOneIntoK702) {
  // The three temporary-folder checks are replaced by lambdas: the folder reports inaccessible,
  // and each permission reader fills its string and reports success.
  wm_->tmpFolderChecks.isAccessible = [] { return false; };
  wm_->tmpFolderChecks.privateTmpPermission = [](std::string& out) {
    out = "511";
    return true;
  };
  wm_->tmpFolderChecks.tmpPermission = [](std::string& out) {
    out = "493";
    return true;
  };
  // Codes 1 and 81 both become 702, shown with a "K" prefix. The description joins the two
  // permission strings as "privateTmp:511||tmp:493".
  for (int code : {1, 81}) {
    record_.alerts.clear();
    wm_->setWorkflowError(code, false);
    ASSERT_EQ(record_.alerts.size(), 1u);
    EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.install.fileExtraction");
    EXPECT_EQ(record_.alerts[0].titleKey, kGenericTitle);
    EXPECT_EQ(record_.alerts[0].fixes, (Fixes{"runDiskUtility", "restartMachine"}));
    EXPECT_EQ(record_.alerts[0].codeText, "702");
    EXPECT_EQ(codeText(), "K702");
    EXPECT_EQ(description(), "privateTmp:511||tmp:493");
  }
}

TEST_F(WorkflowTest, ProxyAuthenticationWithRetryPromptsForCredentialsInsteadOfADialog) {
  // The capture must exist before the call to see its log line.
  apptest::CallbackCapture capture;
  // With the flag set, 212 opens the proxy alert instead of an error dialog. Unlike the dialog
  // path, the code stays stored as 212, and the sub-action waits for the credentials.
  wm_->setWorkflowError(212, true);
  EXPECT_TRUE(capture.contains("Prompting for proxy credentials", zuvu::LOG_LEVEL_INFO));
  EXPECT_TRUE(record_.called("showProxyAlert"));
  EXPECT_TRUE(record_.alerts.empty());
  EXPECT_EQ(wm_->getSubAction(), kSubActionWait);
  EXPECT_EQ(data().errorCode, 212);
  EXPECT_EQ(packetCount(), 1u);
}

TEST_F(WorkflowTest, SilentModePrintsTheCodeAndEndsTheWorkflow) {
  // In a silent run the code goes to stdout and the state jumps to TERMINATE_BOSK. No alert or
  // packet is produced, and the UI action stays untouched.
  ctx_->silentMode = true;
  wm_->setCurrentState(CHECK_FOR_NETWORK);
  apptest::CallbackCapture capture;
  // Stdout capture starts before the call so the printed line is caught.
  testing::internal::CaptureStdout();
  wm_->setWorkflowError(206, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: 206\n");
  EXPECT_TRUE(capture.contains("as installer is running in silent mode", zuvu::LOG_LEVEL_INFO));
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_TRUE(record_.alerts.empty());
  EXPECT_EQ(packetCount(), 0u);
  // The code stays the run's result.
  EXPECT_EQ(data().errorCode, 206);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
}

TEST_F(WorkflowTest, IncompatibleOSOfADesktopApplicationOnlyESDRunNamesTheVersion) {
  // A local subclass exposes the protected applicationInfo, so this test drives its own manager
  // rather than wm_.
  struct Exposed : WorkflowManager {
    using WorkflowManager::applicationInfo;
  } manager;
  // The temporary-folder check reports accessible here, so the run takes the ESD compatibility
  // branch asserted below.
  manager.tmpFolderChecks.isAccessible = [] { return true; };
  manager.applicationInfo.applicationVersion = "6.4.1";
  // ESD mode together with ignored product install sends code 21 to the ESD compatibility dialog,
  // with the application version as its parameter.
  ctx_->installerMode = kInstallerModeEsd;
  ctx_->configXml.setIgnoreProductInstall();
  manager.setWorkflowError(21, false);
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.init.compatibility.esd");
  EXPECT_EQ(record_.alerts[0].errorParam, "6.4.1");

  // Silent runs print no code for it.
  ctx_->silentMode = true;
  testing::internal::CaptureStdout();
  manager.setWorkflowError(21, false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Installation failed with error code: \n");
}

TEST_F(WorkflowTest, WhileLogsAreCollectedAnErrorIsRecordedButNotShown) {
  // While logs are collected the code is stored with flag 0 but no alert appears, and the existing
  // quit action is kept.
  wm_->collectingLogs = true;
  wm_->setCurrentUIAction(kUIActionQuit);
  apptest::CallbackCapture capture;
  wm_->setWorkflowError(201, false);
  EXPECT_TRUE(capture.contains("as installer is collecting logs"));
  EXPECT_TRUE(record_.alerts.empty());
  EXPECT_EQ(data().errorCode, 201);
  EXPECT_EQ(data().errorFlag, 0);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionQuit);
}

TEST_F(WorkflowTest, CodeZeroRecordsThatThereIsNoError) {
  // Code 0 raises nothing: no alert, flag 0, UI action unchanged.
  wm_->setWorkflowError(0, false);
  EXPECT_TRUE(record_.alerts.empty());
  EXPECT_EQ(data().errorFlag, 0);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
}

TEST_F(WorkflowTest, ProductErrorsShowAConfirmationDialogOutsideSilentMode) {
  // Outside silent mode a product error opens a confirmation alert and shows its code with a "C"
  // prefix, e.g. "405" becomes "C405".
  wm_->showProductErrorAlert("lui.error.product.generic", "title", "405", 2, "", 1);
  EXPECT_TRUE(record_.called("showConfirmationAlert:lui.error.product.generic"));
  EXPECT_EQ(codeText(), "C405");
  EXPECT_EQ(data().errorFlag, 1);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);

  // Calls and the UI action are reset so the silent call is checked on its own.
  record_.calls.clear();
  wm_->setCurrentUIAction(kUIActionNone);
  ctx_->silentMode = true;
  wm_->showProductErrorAlert("lui.error.product.generic", "title", "405", 2, "", 1);
  EXPECT_FALSE(record_.called("showConfirmationAlert:lui.error.product.generic"));
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
}

// Only codes in the status table get a name, e.g. 81 or 215. Any other code, even one with its own
// dialog such as 61, comes back as its decimal text, negatives included.
TEST_F(WorkflowTest, ErrorNamesComeFromTheStatusTableOrTheNumber) {
  EXPECT_EQ(errorCodeToName(0), "QIR_STATUS_SUCCESS");
  EXPECT_EQ(errorCodeToName(215), "QIR_STATUS_DOWNLOAD_CANCELED");
  EXPECT_EQ(errorCodeToName(81), "QIR_STATUS_ORVIX_INSTALLER_RUNNING");
  EXPECT_EQ(errorCodeToName(4), "QIR_STATUS_PACKAGE_AUTHENTICITY_FAILURE");
  EXPECT_EQ(errorCodeToName(61), "61");
  EXPECT_EQ(errorCodeToName(999), "999");
  EXPECT_EQ(errorCodeToName(-1), "-1");
}

}  // namespace

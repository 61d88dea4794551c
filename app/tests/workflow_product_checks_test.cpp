// Compatibility outcomes after sign-in, the privacy-notice preferences, installed-product
// detection, connection failures and the launch agent.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/collaborators/brakt_exec_interface.h"
#include "app/context/termination_request.h"
#include "app/tests/states_test_support.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/tests/support/process_watch.h"
#include "foundation/xml/xml_document.h"

namespace {

using statetest::StatesTest;

// Marks the configuration as an in-app installer for DAVAZ; without the first value the
// compatibility check is skipped, as OnlyInAppInstallersRunTheCheck shows.
class ProductChecksTest : public StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    ctx_->configXml.setValue("isInAppInstaller", "true");
    ctx_->configXml.setValue("sapCode", "DAVAZ");
  }
};

// Each compatibility result maps to one system event and value, one description, and either no
// dialog, a recorded information alert or an alert with buttonsKind 2. Only results 0 and 7 move
// on to SHOW_GDPR_SCREEN; the others stay in the check with a dialog shown.
TEST_F(ProductChecksTest, CompatibilityOutcomeTable) {
  struct Case {
    int32_t result;
    const char* event;
    const char* value;
    const char* description;
    const char* dialog;  // a recorded call or an alert key; empty: none
    // True when the workflow moves on to SHOW_GDPR_SCREEN.
    bool goesOn;
  } cases[] = {
      {0, "bosk-compatibility-check-pass", "current-version-compatible", "", "", true},
      {7, "bosk-compatibility-check-pass", "current-version-compatible", "", "", true},
      {2, "bosk-compatibility-check-old-version", "older-version-compatible", "older-version-compatible",
       "lui.error.init.compatibility.product.olderVersionAvailable", false},
      {3, "bosk-compatibility-check-permissive", "partially-compatible", "permissive-compatible",
       "showInformationAlert:lui.error.init.compatibility.product.permissive:"
       "lui.error.init.compatibility.product.permissive.title:7",
       false},
      {4, "bosk-compatibility-check-old-version-permissive", "older-version-partially-compatible",
       "older-version-permissive-compatible",
       "showInformationAlert:lui.error.init.compatibility.product.olderVersionPermissive:"
       "lui.error.init.compatibility.product.olderVersionAvailable.title:7",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    // Script, alerts, calls and workflow data are reset for each case, so one result's events or
    // UI action cannot leak into the next.
    script_ = {};
    record_.alerts.clear();
    record_.calls.clear();
    wm_->updateWorkflowData([](WorkflowData& d) { d.reset(); d.uiAction = 0; });
    script_.compatibility = c.result;
    run(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    EXPECT_EQ(data().state, c.goesOn ? SHOW_GDPR_SCREEN : CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
    ASSERT_EQ(script_.events.size(), 1u);
    EXPECT_EQ(script_.events[0].contextGuid, c.event);
    EXPECT_EQ(script_.events[0].subtype, "system");
    EXPECT_EQ(script_.events[0].value, c.value);
    EXPECT_TRUE(serviceEvent(c.event));
    EXPECT_EQ(description(), c.description);
    const std::string dialog = c.dialog;
    // A dialog text that starts with "show" is a recorded UI call and also sets errorFlag to 1;
    // any other non-empty text is an alert key with buttonsKind 2.
    if (dialog.rfind("show", 0) == 0) {
      EXPECT_TRUE(record_.called(dialog));
      EXPECT_EQ(data().errorFlag, 1);
    } else if (!dialog.empty()) {
      ASSERT_EQ(record_.alerts.size(), 1u);
      EXPECT_EQ(record_.alerts[0].dialogKey, dialog);
      EXPECT_EQ(record_.alerts[0].buttonsKind, 2);
    }
    // A shown dialog leaves kUIActionDialogShown, which keeps the check's handler from running
    // again until the action changes.
    EXPECT_EQ(data().uiAction, c.goesOn ? kUIActionNone : kUIActionDialogShown);
  }
}

// Result 1 picks among three not-compatible dialogs, each with code P21 but its own description.
TEST_F(ProductChecksTest, NotCompatibleVariants) {
  // A named requirement wins over the minimum OS.
  script_.compatibility = 1;
  // The named requirements, cpu and gpu, end the recorded call, and the minOS set on the next line
  // is not used.
  script_.failure = {0, {"cpu", "gpu"}};
  script_.minOS = "14.0";
  run(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
  EXPECT_TRUE(record_.called("showIncompatibilityAlert:lui.error.product.updateRequired:"
                             "lui.error.product.updateRequired.title:21:3:cpu:gpu"));
  EXPECT_EQ(codeText(), "P21");
  EXPECT_EQ(description(), "not-compatible");

  // No requirement and no minimum: the generic dialog with the system-requirements button.
  wm_->setCurrentUIAction(kUIActionNone);
  // Clearing both the failure and minOS is what selects the generic branch. With only minOS set
  // the minOS branch is taken, and with only a requirement set the requirement branch wins.
  script_.failure = {};
  script_.minOS.clear();
  run(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.init.compatibility.product.generic");
  EXPECT_EQ(record_.alerts[0].buttonsKind, 3);
  EXPECT_EQ(record_.alerts[0].fixes, std::vector<std::string>{"product.generic"});
  EXPECT_EQ(codeText(), "P21");
  EXPECT_EQ(description(), "not-compatible-generic");

  // A minimum OS: one fix, the translated details with both placeholders filled.
  wm_->setCurrentUIAction(kUIActionNone);
  record_.calls.clear();
  script_.minOS = "14.0";
  // {appName} and {minOS} are filled from the configuration's productName and the scripted minOS,
  // giving "Davaz needs macOS 14.0".
  script_.localized = "{appName} needs macOS {minOS}";
  ctx_->configXml.setValue("productName", "Davaz");
  run(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
  EXPECT_TRUE(record_.called("showIncompatibilityAlert:lui.error.product.updateRequired:"
                             "lui.error.product.updateRequired.title:21:3:Davaz needs macOS 14.0"));
  EXPECT_EQ(description(), "not-compatible-minOs");
}

// In silent mode result 3 still returns false and sets the description, but no information alert
// is shown and the UI action stays None.
TEST_F(ProductChecksTest, SilentRunsSkipTheDialogsButKeepTheDescription) {
  ctx_->silentMode = true;
  script_.compatibility = 3;
  EXPECT_FALSE(wm_->handleCompatibilityResult());
  EXPECT_EQ(description(), "permissive-compatible");
  EXPECT_EQ(data().uiAction, kUIActionNone);
  EXPECT_FALSE(record_.called("showInformationAlert:lui.error.init.compatibility.product.permissive:"
                              "lui.error.init.compatibility.product.permissive.title:7"));
}

// With isInAppInstaller false the check is skipped: the workflow goes straight to SHOW_GDPR_SCREEN
// even for result 1, and no event is sent.
TEST_F(ProductChecksTest, OnlyInAppInstallersRunTheCheck) {
  ctx_->configXml.setValue("isInAppInstaller", "false");
  script_.compatibility = 1;
  run(CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);
  EXPECT_EQ(data().state, SHOW_GDPR_SCREEN);
  EXPECT_TRUE(script_.events.empty());
}

// ---- Privacy notice ----

class PiiNoticeTest : public StatesTest {
 protected:
  // The prefs file lies under the test's home_, so each test reads and writes its own copy.
  std::string prefsPath() const { return home_ + "/Library/Application Support/Orvix/PII/com.orvix.pii.prefs"; }
  void writePrefs(const std::string& text) {
    // Parent folders are created first, since the stream alone would not create them.
    std::filesystem::create_directories(std::filesystem::path(prefsPath()).parent_path());
    std::ofstream(prefsPath()) << text;
  }
};

// With no file the notice counts as not shown. Only the piiNoticeShown property decides, with its
// value compared without regard to case; other values, other properties or text that is not XML
// read as not accepted.
TEST_F(PiiNoticeTest, AcceptanceIsReadFromTheShownEntryInAnyCaseOrOrder) {
  EXPECT_FALSE(wm_->isPiiNoticeShown());
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"<prefs><property key='piiNoticeShown'>yes</property></prefs>", true},
      {"<prefs><property key='x'>1</property><property key='piiNoticeShown'>YES</property></prefs>", true},
      {"<prefs><property key='piiNoticeShown'>NO</property></prefs>", false},
      {"<prefs><property key='piiNoticeVersion'>2.0</property></prefs>", false},
      {"not xml", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writePrefs(c.text);
    EXPECT_EQ(wm_->isPiiNoticeShown(), c.accepted);
  }
}

TEST_F(PiiNoticeTest, WritingRecordsTheUserAndReplacesAFolderOrAnOldFile) {
  // A folder where the file should be reads as not shown, and the read removes it, as the next
  // check shows.
  std::filesystem::create_directories(prefsPath() + "/inside");
  EXPECT_FALSE(wm_->isPiiNoticeShown());
  EXPECT_FALSE(std::filesystem::exists(prefsPath()));

  // Recreated so that writePiiNoticePrefs itself has to replace the folder with a file.
  std::filesystem::create_directories(prefsPath() + "/inside");
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  ctx_->locale = "de_DE";
  script_.localized = "Weiter";
  wm_->writePiiNoticePrefs();  // not signed in: empty user entries
  XmlDocument prefs;
  ASSERT_TRUE(prefs.loadFile(prefsPath()));
  // Missing keys read as "<absent>" so an empty value and a missing property can be told apart.
  auto value = [&prefs](const std::string& key) {
    std::string v = "<absent>";
    prefs.getValue("/prefs/property[@key='" + key + "']", v);
    return v;
  };
  EXPECT_EQ(value("piiNoticeShown"), "YES");
  EXPECT_EQ(value("piiNoticeVersion"), "2.0");
  EXPECT_EQ(value("locale"), "de_DE");
  EXPECT_EQ(value("consentButtonLabel"), "Weiter");
  EXPECT_EQ(value("orvixID"), "");
  int count = 0;
  // userGuid must appear exactly once even though it is empty when not signed in.
  EXPECT_EQ(prefs.selectNodes("/prefs/property[@key='userGuid']", &count).size(), 1u);
  const std::string firstStamp = value("timestamp");

  // Moved a day and more ahead, so the rewritten timestamp must differ from the first.
  clock.advance(std::chrono::hours(25));
  script_.email = "a@b.c";
  // The second write rewrites the existing file with the new timestamp and the signed-in email as
  // orvixID.
  wm_->writePiiNoticePrefs();
  ASSERT_TRUE(prefs.loadFile(prefsPath()));
  EXPECT_NE(value("timestamp"), firstStamp);
  EXPECT_EQ(value("orvixID"), "a@b.c");
  EXPECT_TRUE(wm_->isPiiNoticeShown());
}

// ---- Installed product, failures, launch agent ----

class InstalledProductTest : public StatesTest {
 protected:
  // Clears the injected runner so a fake set by one test does not answer for the next.
  void TearDown() override {
    BraktExecInterface::setInstance(nullptr);
    StatesTest::TearDown();
  }
};

// A runner that reports every app as already installed.
class InstalledRunner : public BraktExecInterface {
 public:
  bool isAppAlreadyInstalled(const std::string&) override { return true; }
};

// For BRAKT, an installed app alone is not detected: plan p1 is not in
// detectAndLaunchPlanCodeList. Once detectAndLaunchAllowed is set, the check goes to
// LAUNCH_ALREADY_INSTALLED_PRODUCT and reports non-lud-install as yes.
TEST_F(InstalledProductTest, ProvisioningProductIsDetectedOnlyForListedPlans) {
  BraktExecInterface::setInstance(std::make_unique<InstalledRunner>());
  ctx_->configXml.setValue("sapCode", "BRAKT");
  ctx_->configXml.setValue("planCodeList", "p1");
  ctx_->configXml.setValue("detectAndLaunchPlanCodeList", "p2");
  EXPECT_FALSE(wm_->detectInstalledProduct());
  // Only the configuration's own "skipped" report; the detection sends nothing.
  for (const statetest::Event& e : script_.events) EXPECT_EQ(e.value, "skipped");

  script_.events.clear();
  ctx_->configXml.detectAndLaunchAllowed = true;
  run(CHECK_ALREADY_INSTALLED_PRODUCT);
  EXPECT_EQ(data().state, LAUNCH_ALREADY_INSTALLED_PRODUCT);
  ASSERT_NE(event("non-lud-install"), nullptr);
  EXPECT_EQ(event("non-lud-install")->value, "yes");
}

// On the sign-in screen the first two network failures restart sign-in without a dialog. The third
// shows the alert, keeps the detail and sets networkRetryCount back to 0.
TEST_F(InstalledProductTest, SignInScreenFailuresRestartSignInTwiceThenShowTheDialog) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  wm_->updateWorkflowData([](WorkflowData& d) { d.screen = ZUZU_SCREEN; });
  for (int failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    record_.calls.clear();
    wm_->handleNetworkFailure("detail");
    if (failure < 3) {
      EXPECT_TRUE(record_.called("startSignIn"));
      EXPECT_TRUE(record_.alerts.empty());
    } else {
      EXPECT_FALSE(record_.called("startSignIn"));
      ASSERT_EQ(record_.alerts.size(), 1u);
      EXPECT_EQ(data().errorDetail, "detail");
      EXPECT_EQ(description(), "CDN_SERVER_SUCCESS");
      EXPECT_EQ(wm_->networkRetryCount, 0);
    }
  }
  // On the welcome screen the first failure shows the dialog.
  wm_->setCurrentUIAction(kUIActionNone);
  wm_->updateWorkflowData([](WorkflowData& d) { d.screen = WELCOME_SCREEN; });
  // The offline CDN state turns the description into CDN_SERVER_ERROR, where the script's default
  // state gave CDN_SERVER_SUCCESS.
  script_.cdnState = kNetworkOffline;
  wm_->handleNetworkFailure("x");
  EXPECT_EQ(record_.alerts.size(), 2u);
  EXPECT_EQ(description(), "CDN_SERVER_ERROR");
}

// Outside an in-app installer, a desktop-service connection error just moves on to
// POST_PRODUCT_INSTALL with no alert or error event. In one, it goes to PRODUCT_INSTALL_ERROR,
// updates the cancel button, shows the no-progress alert with two fixes and sends one error event.
TEST_F(InstalledProductTest, DesktopServiceFailure) {
  wm_->handleODSConnectionError("no-progress");
  EXPECT_EQ(data().state, POST_PRODUCT_INSTALL);
  EXPECT_TRUE(record_.alerts.empty());
  EXPECT_TRUE(script_.errorEvents.empty());

  ctx_->configXml.setValue("isInAppInstaller", "true");
  // The third progress value, 37, is what the error event reports as event.count; its value field
  // pairs code 711 with the detail.
  wm_->setProgressData({0, 0, 37});
  wm_->handleODSConnectionError("no-progress");
  EXPECT_EQ(data().state, PRODUCT_INSTALL_ERROR);
  EXPECT_TRUE(record_.called("updateCancelButtonState:1"));
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.product.noProgress");
  EXPECT_EQ(record_.alerts[0].fixes, (std::vector<std::string>{"product.openLUD", "product.quitLaunch"}));
  ASSERT_EQ(script_.errorEvents.size(), 1u);
  EXPECT_EQ(script_.errorEvents[0].value, "711:no-progress");
  EXPECT_EQ(script_.errorEvents[0].fields.at("event.count"), "37");
}

// The launch agent is loaded only when its plist exists and someone is at the console; the
// launchctl in the tools dir writes its uid and arguments to the file named by LAUNCHCTL_RECORD.
TEST_F(InstalledProductTest, LaunchAgentIsLoadedWithLaunchctlForTheConsoleUser) {
  const char* build = std::getenv("TEST_BINARY_DIR");
  ASSERT_NE(build, nullptr);
  auto& settings = compat::Settings::instance();
  settings.setToolsDir(std::string(build) + "/tools/bin");
  const std::string record = scratch_.sub("launchctl.log");
  ASSERT_EQ(setenv("LAUNCHCTL_RECORD", record.c_str(), 1), 0);

  // No agent file: nothing runs.
  settings.setConsoleUser(compat::ConsoleUser{"me", ::geteuid(), ::getegid(), home_});
  // No plist yet, so no launchctl runs and no record appears.
  wm_->loadLaunchAgent();
  EXPECT_FALSE(std::filesystem::exists(record));

  const std::string plist = root_ + "/Library/LaunchAgents/com.orvix.OrvixLumora.plist";
  std::filesystem::create_directories(std::filesystem::path(plist).parent_path());
  std::ofstream(plist) << "<plist/>";
  // Nobody at the console: nothing runs either.
  settings.setConsoleUser(std::nullopt);
  wm_->loadLaunchAgent();
  EXPECT_FALSE(std::filesystem::exists(record));

  settings.setConsoleUser(compat::ConsoleUser{"me", ::geteuid(), ::getegid(), home_});
  wm_->loadLaunchAgent();
  unsetenv("LAUNCHCTL_RECORD");
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  // The expected path keeps the "/../" between Application Support and LaunchAgents as passed,
  // without normalizing it.
  EXPECT_EQ(text.str(), "uid=" + std::to_string(::geteuid()) + " load -wF " + root_ +
                            "/Library/Application Support/../LaunchAgents/com.orvix.OrvixLumora.plist\n");
}

// The console user's launchctl (played by an ordinary user) that never ends, stopped: the end of
// the run waits for it only so long (here a test clock's), and not at all once a termination
// signal came; it is reaped whenever it ends.
TEST_F(InstalledProductTest, TheUsersLaunchctlThatNeverEndsHoldsTheRunOnlySoLong) {
  // Running launchctl as another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "plays root with an ordinary user at the console";
  auto& settings = compat::Settings::instance();
  settings.setRootOverride(true);
  // The scratch and tools folders are opened to 0755 so the other user can reach and run the
  // launchctl inside.
  std::filesystem::permissions(scratch_.path(), std::filesystem::perms(0755));
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
  const std::string tools = scratch_.sub("tools");
  std::filesystem::create_directories(tools);
  std::filesystem::permissions(tools, std::filesystem::perms(0755));
  const std::string launchctl = tools + "/launchctl";
  // This launchctl writes its pid to the file named by LAUNCHCTL_RECORD and never ends by itself.
  testwatch::writeStopper(launchctl, "LAUNCHCTL_RECORD");
  settings.setToolsDir(tools);
  const std::string record = home_ + "/launchctl.pid";
  ASSERT_EQ(setenv("LAUNCHCTL_RECORD", record.c_str(), 1), 0);
  const std::string plist = root_ + "/Library/LaunchAgents/com.orvix.OrvixLumora.plist";
  std::filesystem::create_directories(std::filesystem::path(plist).parent_path());
  std::ofstream(plist) << "<plist/>";

  struct Case {
    const char* what;
    bool signalled;
    const char* line;
  } cases[] = {
      {"the bound passes", false, "launchctl still runs; not waiting for it any longer"},
      {"a termination signal came", true, "launchctl still runs; not waiting for it as the run ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so an old pid file or an earlier signal cannot decide this one.
    std::filesystem::remove(record);
    app::TerminationRequest::resetForTesting();
    if (c.signalled) app::TerminationRequest::record(SIGTERM);
    // The signal's case on the real clock, whose bound it must not wait out.
    compat::FakeClock clock;
    std::optional<compat::ScopedClock> scoped;
    // Only the bounded case runs on the fake clock; the signalled case keeps the real clock, so a
    // wrong wait would show as a hang.
    if (!c.signalled) scoped.emplace(&clock);
    apptest::CallbackCapture log;
    pid_t pid = -1;
    const auto launched = [&] { return (pid = testwatch::stoppedPid(record)) > 0; };
    // If loadLaunchAgent does not return by itself, the second callback kills the launchctl to
    // unblock it and the case counts as a failure.
    const bool returned = testwatch::returnsByItself([&] { wm_->loadLaunchAgent(); },
                                                     [&] {
                                                       if (launched()) ::kill(pid, SIGKILL);
                                                     });
    if (!returned) {
      ADD_FAILURE() << "waited for the user's launchctl";
      continue;
    }
    EXPECT_TRUE(log.contains(c.line)) << log.dump();
    // The launchctl must still exist, stopped, after the run returned, so the run left it rather
    // than killing it; it is then killed here.
    ASSERT_TRUE(testwatch::eventually(launched)) << "launchctl is not there, stopped";
    ::kill(pid, SIGKILL);
    // A state of '\0' means the pid no longer exists, so the process was reaped and not left a
    // zombie.
    EXPECT_TRUE(testwatch::eventually([&] { return testwatch::stateOf(pid) == '\0'; })) << "left as a zombie";
  }
  // Cleared so the recorded SIGTERM does not reach later tests.
  app::TerminationRequest::resetForTesting();
  unsetenv("LAUNCHCTL_RECORD");
}

}  // namespace

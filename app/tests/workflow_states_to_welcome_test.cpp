// The states from the machine-wide locks to the welcome screen.
#include <filesystem>

#include "app/tests/states_test_support.h"
#include "compat/platform/clock.h"
#include "foundation/files/file_utils.h"
#include "foundation/threads/system_level_mutex.h"

namespace {

using statetest::StatesTest;

// Adds two helpers to the state tests: one sets the OS version facts the requirement checks are
// run against, the other gives a test its own lock ids.
class WelcomeStatesTest : public StatesTest {
 protected:
  // Writes into the process-wide compat::Settings facts, so the version stays set for every later
  // run in the same test until it is set again.
  void setOS(int64_t major, int64_t minor, int64_t patch) {
    auto& facts = compat::Settings::instance().mutableFacts();
    facts.osMajor = major;
    facts.osMinor = minor;
    facts.osPatch = patch;
  }
  // Lock ids of this file's own, apart from the lock tests', and a block of its own for each
  // test: the locks are machine-wide and tests run side by side.
  void useOwnLocks(int block) {
    // Blocks are 8 ids apart and use only base+1 to base+6, so no two blocks share an id. Block 0
    // gives 0x41 to 0x46 and block 1 gives 0x49 to 0x4E.
    const int base = 0x40 + block * 8;
    WorkflowLockIds ids;
    ids.bootstrapper = base + 1;
    ids.installer = base + 2;
    ids.dovanWorkflow = base + 3;
    ids.skarnWorkflow = base + 4;
    ids.veskWorkflow = base + 5;
    ids.oluInstallation = base + 6;
    // Set before the first run of ACQUIRE_LOCKS, so the state takes these ids rather than the
    // manager's own.
    wm_->lockIds = ids;
  }
};

// With no other holder, the lock state takes every lock and moves on to the system check, showing
// the spinner that comes before the welcome screen.
TEST_F(WelcomeStatesTest, LocksTakenMoveToTheSystemCheckOnTheSpinnerScreen) {
  useOwnLocks(0);
  run(ACQUIRE_LOCKS);
  EXPECT_EQ(data().state, CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(data().screen, SPINNER_BEFORE_WELCOME_SCREEN);
  // The locks are machine-wide, so they are given back here; otherwise they would stay held after
  // the test ends.
  wm_->releaseLocks(false);
}

// A second SystemLevelMutex takes the bootstrapper id first, so the workflow cannot get it. The
// ScopedClock installs the FakeClock until the end of the test.
TEST_F(WelcomeStatesTest, BusyBootstrapperWaitsForTheUserOrEndsASilentRunWith81) {
  useOwnLocks(1);
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  ZUVUUtils::SystemLevelMutex other(wm_->lockIds.bootstrapper);
  // This is an ASSERT because if something else already holds the id, the rest of the test would
  // not test anything.
  ASSERT_TRUE(other.tryLock());

  run(ACQUIRE_LOCKS);
  // In UI mode the state does not advance. It raises a dialog and waits for the user's answer.
  EXPECT_EQ(data().state, ACQUIRE_LOCKS);
  EXPECT_EQ(data().uiAction, kUIActionDialogShown);

  // Clearing the pending dialog lets the state run again. In silent mode nobody can answer, so the
  // run ends with code 81 and the description exactly as spelled here.
  wm_->setCurrentUIAction(kUIActionNone);
  ctx_->silentMode = true;
  run(ACQUIRE_LOCKS);
  EXPECT_EQ(data().errorCode, 81);
  EXPECT_EQ(description(), "BootsrapperLockAcquireFailed");
}

// Each case runs the requirement check on a clean workflow with one mode and OS version. Normal
// mode accepts 10.12.0 and 13.6.0 and rejects 10.11.6. ESD and OEM ESD accept 10.7.0, and ESD
// rejects 10.6.8.
TEST_F(WelcomeStatesTest, OsVersionAgainstTheMinimumOfEachMode) {
  struct Case {
    InstallerMode mode;
    int64_t major, minor, patch;
    bool passes;
  } cases[] = {
      {kInstallerModeNormal, 10, 12, 0, true},  {kInstallerModeNormal, 10, 11, 6, false},
      {kInstallerModeEsd, 10, 7, 0, true},      {kInstallerModeOemEsd, 10, 7, 0, true},
      {kInstallerModeEsd, 10, 6, 8, false},     {kInstallerModeNormal, 13, 6, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.major) + "." + std::to_string(c.minor));
    ctx_->installerMode = c.mode;
    setOS(c.major, c.minor, c.patch);
    // The reset and the two clears keep an earlier failing case's error fields, alert and
    // analytics event from being counted against this one.
    wm_->updateWorkflowData([](WorkflowData& d) { d.reset(); });
    record_.alerts.clear();
    script_.events.clear();
    run(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    if (c.passes) {
      EXPECT_EQ(data().state, CHECK_FOR_PROXY);
      continue;
    }
    // A rejected version leaves the state where it is. It raises exactly one alert with the
    // upgrade-OS keys, sets code text K21 and description older-os, and sends an "lu-installer"
    // event with the same value.
    EXPECT_EQ(data().state, CHECK_GENERAL_SYSTEM_REQUIREMENTS);
    ASSERT_EQ(record_.alerts.size(), 1u);
    EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.init.compatibility.osVersion.misMatch.upgradeOS");
    EXPECT_EQ(record_.alerts[0].titleKey, "lui.error.install.title");
    EXPECT_EQ(codeText(), "K21");
    EXPECT_EQ(description(), "older-os");
    ASSERT_NE(event("lu-installer"), nullptr);
    EXPECT_EQ(event("lu-installer")->value, "older-os");
    // Clears the dialog the failure left pending, so the next case's run is not held waiting for
    // it.
    wm_->setCurrentUIAction(kUIActionNone);
  }
}

// With the legacy engine marked available in the config, the 10.11.6 rejection uses the
// lodrinOneAvailable dialog with buttonsKind 5 instead of the upgrade dialog. A silent run ends
// with 21.
TEST_F(WelcomeStatesTest, OldOsWithTheLegacyEngineOffersItAndSilentRunsEndWith21) {
  setOS(10, 11, 6);
  ctx_->configXml.setValue("legacyLodrinAvailable", "true");
  run(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  ASSERT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(record_.alerts[0].dialogKey, "lui.error.init.compatibility.osVersion.misMatch.lodrinOneAvailable.mac");
  EXPECT_EQ(record_.alerts[0].buttonsKind, 5);

  wm_->setCurrentUIAction(kUIActionNone);
  ctx_->silentMode = true;
  run(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(data().errorCode, 21);
}

// The user folder is created before the check. With the volume fact set to case-sensitive, a
// silent run ends with 22, and the captured text contains the drive message.
TEST_F(WelcomeStatesTest, CaseSensitiveVolumeGives22BlamingTheDriveFirst) {
  std::string userFolder;
  ASSERT_TRUE(FileUtils::getFolderPath(folder_type::kZuvuUser, userFolder));
  std::filesystem::create_directories(userFolder);
  compat::Settings::instance().mutableFacts().caseSensitiveVolume = true;
  apptest::CallbackCapture capture;
  ctx_->silentMode = true;
  run(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(data().errorCode, 22);
  EXPECT_TRUE(capture.contains("Drive is Case sensitive. Cannot Install."));
}

// In ESD mode, machineArchitecture 2 fails with 25 and value 1 passes on to the proxy check.
TEST_F(WelcomeStatesTest, EsdOnAppleSiliconNeedsTheArmApplication) {
  ctx_->silentMode = true;
  ctx_->installerMode = kInstallerModeEsd;
  ctx_->machineArchitecture = 2;
  run(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(data().errorCode, 25);

  // The same run on an Intel Mac passes.
  wm_->updateWorkflowData([](WorkflowData& d) { d.errorCode = 0; });
  ctx_->machineArchitecture = 1;
  run(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  EXPECT_EQ(data().state, CHECK_FOR_PROXY);
}

// A stored proxy makes the proxy state start the wrapper, wait until it is ready, and pass
// credentials pu/pp to the user profile, mediator, VOD and ingest. UI mode continues to
// CHECK_FOR_NETWORK. Silent mode goes straight to DOWNLOAD_AND_LOAD_QIR.
TEST_F(WelcomeStatesTest, StoredProxyCredentialsAreHandedToEveryTransport) {
  script_.proxyStored = true;
  run(CHECK_FOR_PROXY);
  EXPECT_TRUE(record_.called("initializeZynWrapper"));
  EXPECT_TRUE(record_.called("waitForZynReady"));
  EXPECT_TRUE(record_.called("userProfile.setProxyCredentials"));
  EXPECT_TRUE(record_.called("mediator.setProxyCredentials:pu:pp"));
  EXPECT_TRUE(record_.called("vod.setProxyCredentials:pu:pp"));
  EXPECT_TRUE(record_.called("ingest.setProxyCredentials:pu:pp"));
  EXPECT_EQ(data().state, CHECK_FOR_NETWORK);

  ctx_->silentMode = true;
  run(CHECK_FOR_PROXY);
  EXPECT_EQ(data().state, DOWNLOAD_AND_LOAD_QIR);
}

// Three network answers are tested in turn. Proxy auth shows the proxy dialog and stays in the
// state. Offline with the CDN also offline raises one alert with CDN_SERVER_ERROR after a CDN
// check. Normal moves on once the pending dialog is cleared.
TEST_F(WelcomeStatesTest, NetworkStatesProxyDialogOfflineErrorOrOn) {
  script_.networkState = kNetworkProxyAuthRequired;
  run(CHECK_FOR_NETWORK);
  EXPECT_TRUE(record_.called("showProxyAlert"));
  EXPECT_EQ(data().state, CHECK_FOR_NETWORK);

  script_.networkState = kNetworkOffline;
  script_.cdnState = kNetworkOffline;
  run(CHECK_FOR_NETWORK);
  EXPECT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(description(), "CDN_SERVER_ERROR");
  EXPECT_TRUE(record_.called("getCDNNetworkState:check"));

  wm_->setCurrentUIAction(kUIActionNone);
  script_.networkState = kNetworkNormal;
  run(CHECK_FOR_NETWORK);
  EXPECT_EQ(data().state, CHECK_ALREADY_INSTALLED_PRODUCT);
}

// The network check's request refused by a proxy that wants credentials: the user is asked for
// them (the proxy dialog, not the offline alert), and the answer passes them on and goes on.
TEST_F(WelcomeStatesTest, NetworkCheckRefusedByAProxyAsksForItsCredentials) {
  script_.networkState = kNetworkOffline;
  script_.cdnState = kNetworkProxyAuthRequired;
  run(CHECK_FOR_NETWORK);
  EXPECT_TRUE(record_.called("getCDNNetworkState:check"));
  EXPECT_TRUE(record_.called("showProxyAlert"));
  EXPECT_TRUE(record_.alerts.empty());
  EXPECT_EQ(data().state, CHECK_FOR_NETWORK);
  // The wait sub-action keeps the state parked until the proxy dialog is answered.
  EXPECT_EQ(data().subAction, kSubActionWait);

  ctx_->proxyUserName = "pu";
  ctx_->proxyPassword = "pp";
  wm_->setCurrentUIAction(kUIActionProxyCredentials);
  // The loop, not a single state run, picks up the pending proxy-credentials action and hands the
  // names set above on.
  wm_->runWorkflowLoop();
  EXPECT_TRUE(record_.called("mediator.setProxyCredentials:pu:pp"));
  EXPECT_TRUE(record_.called("userProfile.setProxyCredentials"));
  // The check is not repeated: the workflow goes on to the product check.
  EXPECT_EQ(data().state, SHOW_WELCOME_SCREEN);
}

// With this sapCode in the config, the installed-product check is skipped and the welcome screen
// comes next.
TEST_F(WelcomeStatesTest, DesktopApplicationAloneSkipsTheProductCheck) {
  ctx_->configXml.setValue("sapCode", "KQRT");
  run(CHECK_ALREADY_INSTALLED_PRODUCT);
  EXPECT_EQ(data().state, SHOW_WELCOME_SCREEN);
}

// The welcome-screen decision: root or not, OS major, sign-in experience.
TEST_F(WelcomeStatesTest, WelcomeScreenDecisionTable) {
  struct Case {
    const char* name;
    bool root;
    int64_t major;
    bool webSso;
    const char* expected;  // a showWelcomeScreen call, or "skip"
  } cases[] = {
      {"root on 12 without sign-in experience skips", true, 12, false, "skip"},
      {"root on 13 shows the login-item note", true, 13, false, "showWelcomeScreen:001"},
      {"root with web sign-in shows it", true, 12, true, "showWelcomeScreen:010"},
      {"non-root always shows the elevation note", false, 11, false, "showWelcomeScreen:100"},
  };
  // Going by the case names, the three digits passed to showWelcomeScreen mark the elevation note,
  // the web sign-in and the login-item note, in that order. The messaging client loads in every
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_.calls.clear();
    ctx_->isAdmin = c.root;
    setOS(c.major, 0, 0);
    ctx_->configXml.setValue("enableWebSSOMac", c.webSso ? "true" : "false");
    run(SHOW_WELCOME_SCREEN);
    EXPECT_TRUE(record_.called("loadMessagingClient"));
    // When the screen is skipped, the message gateway is started at once and the workflow goes
    // straight to sign-in.
    if (std::string(c.expected) == "skip") {
      EXPECT_TRUE(record_.called("InitMessageGateway"));
      EXPECT_EQ(data().state, START_SIGNIN_WORKFLOW);
    } else {
      EXPECT_TRUE(record_.called(c.expected));
      EXPECT_EQ(data().state, SHOWING_WELCOME_SCREEN);
    }
  }
}

// A root silent run on OS 12 skips the welcome screen. A gateway that fails to start then ends the
// run with 1, and the description is OtherProcessInactive followed by the gateway error text set
// here.
TEST_F(WelcomeStatesTest, SkippedWelcomeWithAFailedGatewayIsError1) {
  ctx_->isAdmin = true;
  ctx_->silentMode = true;
  setOS(12, 0, 0);
  script_.gatewayInit = false;
  record_.gatewayError = "-commBridgeInitFailed-";
  run(SHOW_WELCOME_SCREEN);
  EXPECT_EQ(data().errorCode, 1);
  EXPECT_EQ(description(), "OtherProcessInactive-commBridgeInitFailed-");
}

// An existing sign-in is kept in alreadySignedIn for the sign-in state, and it is reported both as
// a service event and as signed-on-device "yes".
TEST_F(WelcomeStatesTest, SignInExperienceEvents) {
  // Signed in already: remembered for the sign-in state.
  script_.signedIn = true;
  run(SHOW_WELCOME_SCREEN);
  EXPECT_TRUE(wm_->alreadySignedIn);
  EXPECT_TRUE(serviceEvent("bosk-already-signed-in"));
  ASSERT_NE(event("signed-on-device"), nullptr);
  EXPECT_EQ(event("signed-on-device")->value, "yes");

  // A user GUID without web sign-in and without a usable browser skips the sign-in experience.
  script_ = {};
  // script_ was reset to its defaults, so signedIn is false again. The browser name matches no
  // installed browser, which turns the sign-in experience into a "skipped" event with error type
  // qev.
  ctx_->configXml.setValue("userGuid", "U1");
  script_.browser = "no-such-browser";
  run(SHOW_WELCOME_SCREEN);
  EXPECT_FALSE(wm_->alreadySignedIn);
  ASSERT_NE(event("sso-experience"), nullptr);
  EXPECT_EQ(event("sso-experience")->value, "skipped");
  EXPECT_EQ(event("sso-experience")->fields.at("event.error_type"), "qev");
  EXPECT_FALSE(event("sso-experience")->fields.at("event.error_desc").empty());
  EXPECT_EQ(event("signed-on-web")->value, "yes");
  EXPECT_TRUE(serviceEvent("bosk-webSSO-skipped"));
}

}  // namespace

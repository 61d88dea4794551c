// Launching the desktop service and the desktop application: their command lines (recorded by
// the stand-ins), the install helper's re-initialisation, the flags of each workflow state,
// the wait for the apps-loaded message and the desktop service's progress time-out on the
// injected clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/settings.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/strings/string_utils.h"
#include "install/handover/lud_manager.h"
#include "install/tests/channel_test_support.h"
#include "install/tests/handover_test_support.h"

namespace {

namespace fs = std::filesystem;
using handovertest::eventually;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LudManagerTest : public handovertest::HandOverTest {
 protected:
  void SetUp() override {
    HandOverTest::SetUp();
    auto wm = std::make_unique<handovertest::ChannelManager>();
    channelManager_ = wm.get();
    ctx_->workflowManager = std::move(wm);
    wm_ = channelManager_;
    control_ = scratch_.sub("standins");
    fs::create_directories(control_);
    ::setenv("DESKTOP_STANDIN_CONTROL", control_.c_str(), 1);
    for (const auto& [tool, path] : {std::pair{"desktop_service", install::LUDManager::odsPath()},
                                     std::pair{"desktop_app", install::LUDManager::oluPath()}}) {
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(channeltest::toolsDir() + "/" + tool, path);
    }
    // A root test process is root whatever the seam says: its programs start as the console
    // user, here root itself, in a session of their own.
    if (::geteuid() == 0) rootAtTheConsole();
    auto lud = std::make_unique<install::LUDManager>();
    lud_ = lud.get();
    lud_->productInfoPath = scratch_.sub("productInfo.xml");
    ctx_->ludManager = std::move(lud);
  }
  void TearDown() override {
    ::unsetenv("DESKTOP_STANDIN_CONTROL");
    if (helperSide_) helperSide_->closeBridge();
    HandOverTest::TearDown();
  }

  // Opens the workflow's install-helper channel with the test as the helper.
  void openHelperChannel() {
    std::string guid;
    StringUtils::createGUID(guid);
    const std::string pipe = channels_.add("lud" + guid.substr(1, 8));
    helperSide_ = std::make_unique<CommBridge>();
    std::thread helper([&] { helperSide_->initCommBridge(3, pipe, true, 10000, nullptr, nullptr); });
    auto ours = std::make_unique<CommBridge>();
    ASSERT_EQ(ours->initCommBridge(1, pipe, true, 10000, nullptr, nullptr), kCBOk);
    helper.join();
    channelManager_->installHelperChannel = std::move(ours);
  }
  // The pipe name of the next REINIT the helper side receives; empty when none comes.
  std::string nextReinit() {
    std::string payload;
    const bool got = eventually([&] {
      CommBridgePacket packet;
      if (helperSide_->readPacket(packet) != kCBOk) return false;
      payload = packet.payload;
      return true;
    });
    if (!got) return {};
    const auto begin = payload.find("<pipeName>"), end = payload.find("</pipeName>");
    EXPECT_NE(payload.find("<msgId>REINIT</msgId>"), std::string::npos) << payload;
    return begin == std::string::npos ? std::string() : payload.substr(begin + 10, end - begin - 10);
  }
  // The arguments of the n-th start of a stand-in ("service" or "app"), once it recorded them.
  std::vector<std::string> argsOf(const std::string& role, int n) {
    const std::string done = control_ + "/" + role + "." + std::to_string(n) + ".done";
    if (!eventually([&] { return fs::exists(done); })) return {"(not started)"};
    return lines(channeltest::readText(control_ + "/" + role + "." + std::to_string(n) + ".args"));
  }
  // The arguments of the hidden and then the shown application, started as the n-th and the
  // next: the installer starts the hidden one first, but on a loaded machine the two processes
  // may take their numbers in either order, so the hidden one is known by its argument.
  std::pair<std::vector<std::string>, std::vector<std::string>> hiddenAndShown(int n) {
    std::vector<std::string> first = argsOf("app", n), second = argsOf("app", n + 1);
    const auto hidden = [](const std::vector<std::string>& args) {
      return std::find(args.begin(), args.end(), "--showwindow=false") != args.end();
    };
    if (!hidden(first) && hidden(second)) std::swap(first, second);
    return {first, second};
  }
  bool started(const std::string& role, int n) {
    return fs::exists(control_ + "/" + role + "." + std::to_string(n) + ".args");
  }
  // After refusals: a permitted start of the application is the first and only start the
  // stand-ins record, so nothing refused was started meanwhile.
  void expectTheFirstAndOnlyStart() {
    EXPECT_TRUE(lud_->launchOLU(false, false, false, false));
    EXPECT_NE(argsOf("app", 1), std::vector<std::string>{"(not started)"});
    EXPECT_FALSE(started("app", 2));
    EXPECT_FALSE(started("service", 1));
  }

  // Root at the console: a root run's programs then run in root's own session.
  void rootAtTheConsole() {
    compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"root", 0, 0, scratch_.sub("home")});
  }
  // The ordinary user at the console (65534) may run the installed programs and write the
  // stand-ins' record.
  void letTheConsoleUserRun() {
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(control_.c_str(), 0777), 0);
  }

  handovertest::ChannelManager* channelManager_ = nullptr;
  install::LUDManager* lud_ = nullptr;
  std::unique_ptr<CommBridge> helperSide_;
  std::string control_;
  channeltest::ChannelFolders channels_;
};

TEST_F(LudManagerTest, TheServiceIsStartedOnceWithTheHandOverCommandLine) {
  openHelperChannel();
  ctx_->boskInstallerWorkflowId = "{GIVEN-1}";
  ctx_->configXml.setNamedParamsFromJson(
      "deepLinkParams",
      R"({"campaign":"spring%20sale","bad":"100%FF","mode":"LUDX","inputXmlPath":"/etc/x","HelperBridgeName":"y",)"
      R"("skipLUDUpdate":"false","--x":"1"})");
  wm_->setCurrentState(LAUNCH_ODS);
  ASSERT_TRUE(lud_->launchODS());
  const std::string bridge = nextReinit();
  ASSERT_FALSE(bridge.empty());
  EXPECT_EQ(lud_->getHelperBridgeName(), bridge);
  EXPECT_EQ(argsOf("service", 1),
            (std::vector<std::string>{"--mode=LUDI", "--subMode=singleApp", "--boskWorkflowID={STORED-0}",
                                      "--boskInstallerWorkflowID={GIVEN-1}", "--skipLUDUpdate=true",
                                      "--helperBridgeName=" + bridge, "--appletID=AppsPanel_BL",
                                      "--appletVersion=1.0", "--inputXmlPath=" + lud_->productInfoPath,
                                      "--bad=100%FF", "--campaign=spring sale"}));
  EXPECT_TRUE(fs::exists(lud_->productInfoPath));
  EXPECT_TRUE(lud_->getOdsLaunchFlag());
  EXPECT_TRUE(recorder_.find("Inside launchODS. Adding 7 deepLink params"));

  EXPECT_TRUE(lud_->launchODS());
  EXPECT_TRUE(recorder_.find("Doroz Edavovo Zadozaz is already launched"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(started("service", 2));

  // After the service, the application is told so and gets neither deep links nor a bridge.
  ctx_->workflowId = "{GIVEN-0}";
  wm_->setCurrentState(POST_PRODUCT_INSTALL);
  lud_->launchOLUForWorkflow();
  EXPECT_EQ(argsOf("app", 1),
            (std::vector<std::string>{"--mode=LUDI", "--subMode=singleApp", "--boskWorkflowID={GIVEN-0}",
                                      "--boskInstallerWorkflowID={GIVEN-1}", "--skipLUDUpdate=true",
                                      "--dims=10,20,800,600", "--appletID=AppsPanel_BL", "--appletVersion=1.0",
                                      "--inputXmlPath=" + lud_->productInfoPath, "--odsPrelaunched=true"}));
}

TEST_F(LudManagerTest, WithoutAReinitialisedHelperNoServiceStarts) {
  wm_->setCurrentState(LAUNCH_ODS);
  EXPECT_FALSE(lud_->launchODS());
  EXPECT_TRUE(recorder_.find("launchODS: Failed to reinit second Install Helper"));
  EXPECT_FALSE(lud_->isOdsLaunched());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(started("service", 1));

  // The application still starts, with a bridge name of its own, and outside the update
  // workflow of a full installer it skips its update; an update of a full installer does not.
  ctx_->configXml.setValue("isInAppInstaller", "false");
  ctx_->updateWorkflow = true;
  lud_->launchOLU(false, true, false, false);
  const std::vector<std::string> args = argsOf("app", 1);
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[3], "--skipLUDUpdate=false");
  EXPECT_EQ(args[5], "--odsPrelaunched=false");
  EXPECT_GT(args[6].size(), std::string("--helperBridgeName=").size()) << args[6];
  EXPECT_EQ(args[6].rfind("--helperBridgeName=", 0), 0u) << args[6];
  EXPECT_TRUE(recorder_.find("Failed to reinit second Install Helper"));
}

TEST_F(LudManagerTest, TheApplicationWaitsForItsAppsThenShowsItself) {
  // A full installer that launched the service waits for the apps in LAUNCH_LUD.
  openHelperChannel();
  useFakeClock();
  ctx_->configXml.setValue("isInAppInstaller", "false");
  wm_->setCurrentState(LAUNCH_ODS);
  ASSERT_TRUE(lud_->launchODS());
  wm_->setCurrentState(LAUNCH_LUD);
  std::thread launcher([&] { lud_->launchOLUForWorkflow(); });
  ASSERT_TRUE(eventually([&] { return lud_->appsLoadedWaitsBegun() == 1; }));
  lud_->handleAppsLoadedMessage();
  launcher.join();
  const auto [hidden, shown] = hiddenAndShown(1);
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "--showwindow=false"), hidden.end());
  EXPECT_NE(std::find(shown.begin(), shown.end(), "--dims=10,20,800,600"), shown.end());
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "--appletID=AppsPanel_BL"), shown.end());
  EXPECT_EQ(wm_->getCurrentState(), LAUNCH_LUD);

  // Without the message the launch goes on after 20 s.
  std::thread again([&] { lud_->launchOLUForWorkflow(); });
  ASSERT_TRUE(eventually([&] { return lud_->appsLoadedWaitsBegun() == 2; }));
  advance(20);
  again.join();
  EXPECT_TRUE(recorder_.find("Timeout while waiting for Apps loaded message."));
  // The four common arguments of a full installer, the window's dimensions, "--odsPrelaunched=true".
  EXPECT_EQ(hiddenAndShown(3).second.size(), 6u);

  // An in-app installer launches it silently, without waiting.
  ctx_->configXml.setValue("isInAppInstaller", "true");
  lud_->launchOLUForWorkflow();
  const std::vector<std::string> silent = argsOf("app", 5);
  EXPECT_NE(std::find(silent.begin(), silent.end(), "--showwindow=false"), silent.end());
  EXPECT_EQ(lud_->appsLoadedWaitsBegun(), 2);
}

TEST_F(LudManagerTest, AnUnawaitedAppsLoadedMessageEndsTheInstallerExceptAfterAProductError) {
  wm_->setCurrentState(PRODUCT_INSTALL_ERROR);
  lud_->handleAppsLoadedMessage();
  EXPECT_EQ(wm_->getCurrentState(), PRODUCT_INSTALL_ERROR);
  EXPECT_FALSE(wm_->relaunchOnTerminate);
  wm_->setCurrentState(INSTALLING_PRODUCT);
  lud_->handleAppsLoadedMessage();
  EXPECT_EQ(wm_->getCurrentState(), TERMINATE_BOSK);
  EXPECT_TRUE(wm_->relaunchOnTerminate);
  EXPECT_TRUE(recorder_.find("Apps laoded msg received, Terminating LUD Installer"));
}

TEST_F(LudManagerTest, ProgressKeepsTheAsyncInstallationGoingAndSilenceEndsIt) {
  openHelperChannel();
  useFakeClock();
  wm_->setCurrentState(LAUNCH_ODS);
  ASSERT_TRUE(lud_->launchODS());
  ASSERT_TRUE(eventually([&] { return lud_->odsWaitsBegun() == 1; }));
  // Outside INSTALLING_ASYNC_PRODUCT a time-out changes nothing.
  advance(120);
  ASSERT_TRUE(eventually([&] { return lud_->odsWaitsBegun() == 2; }));
  EXPECT_EQ(wm_->getCurrentState(), LAUNCH_ODS);

  wm_->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  for (int gap = 0; gap < 3; ++gap) {
    advance(100);
    lud_->resetODSTimer();
    ASSERT_TRUE(eventually([&] { return lud_->odsWaitsBegun() == 3 + gap; }));
  }
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_ASYNC_PRODUCT);
  advance(119);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_ASYNC_PRODUCT);
  advance(1);
  ASSERT_TRUE(eventually([&] { return wm_->getCurrentState() == INSTALL_PRODUCT; }));
  EXPECT_TRUE(recorder_.find("inside odsWaitingThreadProc, Async Progress waiting timeout."));
}

// The elevated child is root for whoever drives its parent (an ordinary user, 65534, at the
// console): no road of it starts the installed application or the service, and it writes no
// product file for them. The parent's own start of the same application is the first and only.
TEST_F(LudManagerTest, TheElevatedChildNeverHandsOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "root starts only what root alone can change";
  compat::Settings::instance().setRootOverride(true);
  compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", 65534, 65534, scratch_.sub("home")});
  ctx_->childProcess = true;
  for (int32_t state : {LAUNCH_LUD, PRODUCT_INSTALL_ERROR, INSTALL_PRODUCT}) {
    wm_->setCurrentState(state);
    EXPECT_FALSE(lud_->launchOLUForWorkflow()) << state;
  }
  EXPECT_FALSE(lud_->launchOLU(false, false, false, true));  // the installed application's start
  EXPECT_FALSE(lud_->launchODS());
  EXPECT_FALSE(fs::exists(lud_->productInfoPath));
  EXPECT_TRUE(recorder_.find("The elevated process does not hand over"));

  ctx_->childProcess = false;
  letTheConsoleUserRun();
  expectTheFirstAndOnlyStart();
}

// A root process (the silent job, a root parent) starts the application and the service only
// from where root alone can change them; an ordinary user (65534) owns their folders here.
TEST_F(LudManagerTest, RootStartsNoApplicationOrServiceAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder away";
  compat::Settings::instance().setRootOverride(true);
  rootAtTheConsole();
  const std::string app = fs::path(install::LUDManager::oluPath()).parent_path().string();
  const std::string service = fs::path(install::LUDManager::odsPath()).parent_path().string();
  for (const std::string& folder : {app, service}) ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(lud_->launchOLU(false, false, false, true));
  EXPECT_FALSE(lud_->launchODS());
  EXPECT_TRUE(recorder_.find("can be changed by another user; not starting it as root"));

  ASSERT_EQ(::chown(app.c_str(), 0, 0), 0);
  expectTheFirstAndOnlyStart();
}

// A program that is not there is refused as missing, not as one another user could change.
TEST_F(LudManagerTest, AMissingApplicationOrServiceIsRefusedAsMissing) {
  for (const bool root : {false, true}) {
    if (root && ::geteuid() != 0) continue;
    compat::Settings::instance().setRootOverride(root);
    if (root) rootAtTheConsole();
    for (const std::string& path : {install::LUDManager::oluPath(), install::LUDManager::odsPath()}) fs::remove(path);
    EXPECT_FALSE(lud_->launchOLU(false, false, false, true));
    EXPECT_FALSE(lud_->launchODS());
    EXPECT_TRUE(recorder_.find(install::LUDManager::oluPath() + " does not exist; not starting it")) << root;
    EXPECT_TRUE(recorder_.find(install::LUDManager::odsPath() + " does not exist; not starting it")) << root;
    EXPECT_FALSE(recorder_.find("can be changed by another user")) << root;
  }
  compat::Settings::instance().setRootOverride(false);
  EXPECT_FALSE(started("app", 1));
  EXPECT_FALSE(started("service", 1));
}

// A root run (the silent job, a root parent) hands over in the console user's session as that
// user: the application and the service run as the ordinary user at the console (65534), never
// as root, and the product file they are given is one that user's group can read.
TEST_F(LudManagerTest, RootStartsTheApplicationAndTheServiceAsTheConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  auto& settings = compat::Settings::instance();
  settings.setRootOverride(true);
  settings.setConsoleUser(compat::ConsoleUser{"nobody", 65534, 65534, scratch_.sub("home")});
  letTheConsoleUserRun();
  const std::string shared = install::LUDManager().productInfoPath;
  lud_->productInfoPath = shared;
  openHelperChannel();
  EXPECT_TRUE(lud_->launchODS());
  EXPECT_NE(nextReinit(), "");
  EXPECT_TRUE(lud_->launchOLU(false, false, false, true));
  for (const std::string role : {"service", "app"}) {
    ASSERT_NE(argsOf(role, 1), std::vector<std::string>{"(not started)"}) << role;
    struct stat st {};
    ASSERT_EQ(::stat((control_ + "/" + role + ".1.args").c_str(), &st), 0) << role;
    EXPECT_EQ(st.st_uid, 65534u) << role << " ran as " << st.st_uid;
  }
  const std::string written = lud_->productInfoPath;
  ASSERT_NE(written, shared);
  struct stat folder {};
  ASSERT_EQ(::lstat(fs::path(written).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, 65534u);
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  fs::remove_all(fs::path(written).parent_path());
}

// Nobody at the console: a root run starts nothing in a session, it leaves the start to them.
TEST_F(LudManagerTest, RootWithNobodyAtTheConsoleStartsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "root starts only what root alone can change";
  compat::Settings::instance().setRootOverride(true);
  compat::Settings::instance().setConsoleUser(std::nullopt);
  lud_->launchOLU(false, false, false, false);
  EXPECT_TRUE(recorder_.find("Nobody is at the console; not starting " + install::LUDManager::oluPath() + " as root"));
  EXPECT_FALSE(lud_->launchODS());
  compat::Settings::instance().setRootOverride(false);
  rootAtTheConsole();
  expectTheFirstAndOnlyStart();
}

// Root writes its product file into a new folder of its own, never by the shared fixed name.
TEST_F(LudManagerTest, RootWritesTheProductFileIntoAPrivateFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "root starts only what root alone can change";
  compat::Settings::instance().setRootOverride(true);
  rootAtTheConsole();
  const std::string shared = install::LUDManager().productInfoPath;
  const bool sharedExisted = fs::exists(fs::symlink_status(shared));
  lud_->productInfoPath = shared;
  EXPECT_TRUE(lud_->launchOLU(false, false, false, true));
  const std::string written = lud_->productInfoPath;
  ASSERT_NE(written, shared);
  const std::string folder = fs::path(written).parent_path().string();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(fs::exists(written));
  EXPECT_EQ(fs::exists(fs::symlink_status(shared)), sharedExisted);
  const std::vector<std::string> args = argsOf("app", 1);
  EXPECT_NE(std::find(args.begin(), args.end(), "--inputXmlPath=" + written), args.end());
  fs::remove_all(folder);
}

}  // namespace

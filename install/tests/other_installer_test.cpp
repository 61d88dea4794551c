// The second-installer channel: the listening time, the same-product hand-over between two
// handlers, another product's code (also a code that is not XML), no listener, and where the
// channel's files lie.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/workflow/installer_error_code.h"
#include "app/workflow/workflow_data.h"
#include "app/workflow/workflow_state.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/ipc/comm_bridge.h"
#include "install/other_installer/other_installer_handler.h"
#include "install/tests/channel_test_support.h"
#include "install/tests/install_test_support.h"

namespace {

using channeltest::eventually;
using channeltest::RecordingMediator;
using install::OtherInstallerHandler;


class OtherInstallerTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    auto mediator = std::make_unique<RecordingMediator>();
    mediator_ = mediator.get();
    ctx_->viewMediator = std::move(mediator);
    ctx_->configXml.setValue("sapCode", "prod");
    ctx_->configXml.setValue("installerWaitTime", "0x3C");
  }
  // The error 81 as the windowed workflow keeps it once its dialog is up: the code text.
  bool installerRunningShown() const {
    return workflowText(ctx_->workflowManager->getWorkflowData().errorCodeText) == "P81";
  }
  RecordingMediator* mediator_ = nullptr;
};

TEST_F(OtherInstallerTest, ListensForTheConfiguredTimeAtMostTenMinutes) {
  OtherInstallerHandler handler;
  struct Case {
    const char* seconds;
    int64_t ms;
  } cases[] = {{"300", 300000}, {"1200", 600000}, {"0x3C", 60000}};
  for (const Case& c : cases) {
    ctx_->configXml.setValue("installerWaitTime", c.seconds);
    EXPECT_EQ(handler.getListenTimeMs(), c.ms) << c.seconds;
  }
}

TEST_F(OtherInstallerTest, SameProductBringsTheFirstForwardAndEndsTheSecond) {
  auto first = std::make_unique<OtherInstallerHandler>();
  auto second = std::make_unique<OtherInstallerHandler>();
  first->start(OtherInstallerHandler::kRoleFirst);
  second->start(OtherInstallerHandler::kRoleSecond);
  ASSERT_TRUE(eventually([&] { return ctx_->workflowManager->getCurrentState() == TERMINATE_BOSK; }));
  ASSERT_TRUE(eventually([&] { return !mediator_->calls().empty(); }));
  EXPECT_EQ(mediator_->calls(), std::vector<std::string>{"toView:showSameInstallerAlreadyRunningExperience:"});
  EXPECT_TRUE(recorder_.contains("bringApplicationToFront"));
  EXPECT_EQ(ctx_->workflowManager->getWorkflowData().errorCode, 0);
  second.reset();
  first.reset();

  // The channel's folder is the user's own, below the home root, never the shared /tmp.
  const std::string folder = OtherInstallerHandler::channelFolderPath();
  EXPECT_EQ(folder.rfind(home_, 0), 0u) << folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(std::string("/tmp/kwz.CB.") + OtherInstallerHandler::kPipeName));
}

// A root windowed installation keeps the channel in the console user's home. The user renames
// the checked channel folder aside and puts a link to a root-only folder at its name: the
// channel is made in the folder that was checked, by the user, and nothing in the root folder.
TEST(OtherInstallerChannelFolder, ASwapAfterTheCheckLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace fs = std::filesystem;
  std::string pattern = (std::filesystem::temp_directory_path() / "channels-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string base = pattern;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const std::string home = base + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
  compat::Settings::instance().setHomeRoot(home);
  compat::test::RootOnlyPlace place(base + "/system");
  ASSERT_TRUE(place.ok());

  compat::nolinks::PrivateFolder folder = OtherInstallerHandler::channelFolder();
  ASSERT_TRUE(folder.valid());
  const std::string channels = OtherInstallerHandler::channelFolderPath();
  ASSERT_TRUE(compat::test::asOtherUser([&] {
    return ::rename(channels.c_str(), (channels + ".aside").c_str()) == 0 &&
           ::symlink(place.folder().c_str(), channels.c_str()) == 0;
  }));
  CommBridge bridge;
  bridge.setFolder(channels, std::move(folder));
  EXPECT_EQ(bridge.initCommBridge(1, OtherInstallerHandler::kPipeName, false, 0, nullptr, nullptr), kCBPeerMissing);
  EXPECT_TRUE(place.untouched());
  EXPECT_TRUE(fs::exists(channels + ".aside/kwz.CB." + OtherInstallerHandler::kPipeName));
  // The folders and FIFOs root made there are the user's because the user made them.
  EXPECT_EQ(compat::test::notTheUsers(home, true), std::vector<std::string>{});
  bridge.closeBridge();
  compat::Settings::instance().reset();
  fs::remove_all(base);
}

// A root installation whose home is its own (not the console user's) keeps the channel root's:
// the folder and FIFOs root makes there stay root's, none is given to the console user, and a
// channel folder of the user's found there is refused, nothing made in it.
TEST(OtherInstallerChannelFolder, InRootsOwnHomeTheChannelStaysRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  namespace fs = std::filesystem;
  std::string pattern = (std::filesystem::temp_directory_path() / "channels-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string base = pattern;
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  const std::string usersHome = base + "/home", rootsHome = base + "/root";
  ASSERT_EQ(::mkdir(usersHome.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rootsHome.c_str(), 0755), 0);
  ASSERT_TRUE(compat::test::makeOtherUsersHome(usersHome));
  compat::Settings::instance().setHomeRoot(rootsHome);
  const std::string channel = std::string("kwz.CB.") + OtherInstallerHandler::kPipeName;
  for (const bool leftOfTheUsers : {false, true}) {
    const std::string channels = OtherInstallerHandler::channelFolderPath();
    fs::remove_all(channels + "/" + channel);
    compat::nolinks::PrivateFolder folder = OtherInstallerHandler::channelFolder();
    ASSERT_TRUE(folder.valid());
    if (leftOfTheUsers) {
      const std::string left = channels + "/" + channel;
      ASSERT_EQ(::mkdir(left.c_str(), 0700), 0);
      ASSERT_EQ(::chown(left.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
    }
    CommBridge bridge;
    bridge.setFolder(channels, std::move(folder));
    const int rc = bridge.initCommBridge(1, OtherInstallerHandler::kPipeName, false, 0, nullptr, nullptr);
    bridge.closeBridge();
    if (leftOfTheUsers) {
      EXPECT_EQ(rc, kCBNotOpen);
      EXPECT_EQ(compat::test::namesIn(channels + "/" + channel), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(rc, kCBPeerMissing);
    for (const std::string& name : {channel, channel + "/" + OtherInstallerHandler::kPipeName + "_IN",
                                    channel + "/" + OtherInstallerHandler::kPipeName + "_OUT"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((channels + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, 0u) << name;
      EXPECT_EQ(st.st_mode & 077, 0u) << name;
    }
  }
  compat::Settings::instance().reset();
  fs::remove_all(base);
}

TEST_F(OtherInstallerTest, AnotherProductFailsWithInstallerRunning) {
  for (const std::string& answer : {std::string("ABCD"), std::string("<activeMsg><sapCode>OTHER</sapCode></activeMsg>")}) {
    ctx_->workflowManager->updateWorkflowData([](WorkflowData& d) { d = WorkflowData{}; });
    CommBridge firstInstaller;
    firstInstaller.setFolder(OtherInstallerHandler::channelFolderPath(), OtherInstallerHandler::channelFolder());
    std::thread opener([&] { firstInstaller.initCommBridge(1, OtherInstallerHandler::kPipeName, true, 5000, nullptr, nullptr); });
    OtherInstallerHandler second;
    second.start(OtherInstallerHandler::kRoleSecond);
    opener.join();
    ASSERT_TRUE(firstInstaller.pipesOpen());
    firstInstaller.writePacket(CommBridgePacket{1, kCommBridgeReserved, static_cast<int32_t>(answer.size() + 1), answer});
    ASSERT_TRUE(eventually([&] { return installerRunningShown(); }))
        << answer;
    EXPECT_EQ(ctx_->workflowManager->getWorkflowData().errorDescription, std::string("BootsrapperLockAcquireFailed"));
    EXPECT_TRUE(eventually([&] { return !second.readerRunning(); }));
    firstInstaller.closeBridge();
  }
}

TEST_F(OtherInstallerTest, NoListenerGivesUpAfterEightSeconds) {
  auto events = channeltest::recordEvents();
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  OtherInstallerHandler second;
  second.runningApplications = [] {
    return std::vector<std::string>{"Lumora Installer", "Terminal", "Orvix Updater", "Foo Set-Up"};
  };
  second.start(OtherInstallerHandler::kRoleSecond);
  ASSERT_TRUE(eventually([&] { return installerRunningShown(); }));
  EXPECT_TRUE(recorder_.contains("Error initializing OtherInstaller IPC"));
  // Its one-second attempts are one wait in the log: the missing peer is told once, not as an
  // error (the failure itself is the line above).
  int missingPeer = 0;
  for (const auto& line : recorder_.lines())
    missingPeer += line.level >= zuvu::LOG_LEVEL_INFO &&
                   line.message == "Opening write pipe failed. Errno couldn't be determined.";
  EXPECT_EQ(missingPeer, 1);
  EXPECT_FALSE(recorder_.contains("Opening write pipe failed. Errno couldn't be determined.", zuvu::LOG_LEVEL_ERROR));
  ASSERT_TRUE(eventually([&] { return !events->events().empty(); }));
  const channeltest::RecordedEvent event = events->events().back();
  EXPECT_EQ(event.value, "no-response");
  EXPECT_EQ(event.extra.at("event.error_code"), "81");
  EXPECT_EQ(event.extra.at("event.error_desc"), "commBridgeInitFailed");
  EXPECT_EQ(event.extra.at("lui.sub_error_code"), "4");
  EXPECT_EQ(event.extra.at("trn.quantity"), "0x3C");
  EXPECT_EQ(event.extra.at("trn.product"), "Lumora Installer | Orvix Updater | Foo Set-Up");
}

// The running programs are named from their own files; a read there that never ends (a FIFO, a
// slow disk) must not hold the quit of the installer-running alert, nor a termination signal's.
TEST_F(OtherInstallerTest, AQuitNeverWaitsOnTheRunningApplicationsBeingRead) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto second = std::make_unique<OtherInstallerHandler>();
  second->runningApplications = [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
    return std::vector<std::string>{"Lumora Installer"};
  };
  const auto release = [gate] {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  };
  second->start(OtherInstallerHandler::kRoleSecond);
  ASSERT_TRUE(eventually([&] { return installerRunningShown(); }));
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  // The quit ends the handler while the read still hangs; a watchdog frees the read so a broken
  // quit fails here instead of hanging.
  auto quit = std::async(std::launch::async, [&second] { second.reset(); });
  const bool ended = quit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release();
  quit.wait();
  EXPECT_TRUE(ended) << "the quit waited on the read of the running applications";
}

}  // namespace

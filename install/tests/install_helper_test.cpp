// The install-helper handshake: message checks, the proof tokens, and whole handshakes and a
// hand-over against the install-helper stand-in as a separate process.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "app/qir/qir_interface.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "foundation/files/file_utils.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"
#include "foundation/tests/support/process_watch.h"
#include "install/install_helper/install_helper_interface.h"
#include "install/tests/channel_test_support.h"
#include "install/tests/install_test_support.h"
#include "tools/codesign/tests/test_pki.h"

namespace {

using install::InstallHelperInterface;

TEST(InstallHelperMessages, SyncAndAuthResponseChecks) {
  EXPECT_TRUE(InstallHelperInterface::getMsgId("<msg><msgId>SYNC</msgId></msg>"));
  EXPECT_FALSE(InstallHelperInterface::getMsgId("<msg><msgId>sync</msgId></msg>"));
  EXPECT_FALSE(InstallHelperInterface::getMsgId("SYNC"));
  struct Case {
    const char* body;
    bool accepted;
  } cases[] = {
      {"<msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>true</signStatus>", true},
      {"<msgId>AUTH_RESP</msgId><eStatus>FALSE</eStatus><signStatus>0</signStatus>", true},
      {"<msgId>AUTH_RESP</msgId><eStatus>false</eStatus><signStatus>true</signStatus>", false},
      {"<msgId>AUTH_RESP</msgId><eStatus>true</eStatus><signStatus>false</signStatus>", false},
      {"<msgId>AUTH_RESP</msgId><signStatus>true</signStatus>", false},
      {"<msgId>AUTH_RESP</msgId><eStatus>true</eStatus>", false},
      {"<msgId>AUTH</msgId><eStatus>true</eStatus><signStatus>true</signStatus>", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InstallHelperInterface::parseAuthResponse(std::string("<msg>") + c.body + "</msg>"), c.accepted) << c.body;
}

TEST(InstallHelperMessages, TokensAreDigestsOfTheProofAndFollowTheMinute) {
  ::setenv("INSTALL_HELPER_PROOF_LEAD", "a", 1);
  ::setenv("INSTALL_HELPER_PROOF_TRAIL", "b", 1);
  std::string token, token2;
  InstallHelperInterface::tokensForTime("01022026:03:04", token, token2);
  EXPECT_EQ(token, "2c9170f163da0431e6a30ed25f4b3459");
  EXPECT_EQ(token2, "e22102c8db09e113ed740acccf0902d0099940e77e2d39b6ba9ab0a1b3c34de3");
  EXPECT_EQ(InstallHelperInterface::utcTimeString(0), "01011970:00:00");
  EXPECT_EQ(InstallHelperInterface::buildAuthXml(token, "77", ""),
            "<?xml version=\"1.0\"?><msg><msgId>AUTH</msgId><token>" + token + "</token><pid>77</pid></msg>");

  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  // Land at the start of a minute, so two calls a few seconds apart share it.
  std::string time;
  InstallHelperInterface::getUtcTimeString(time);
  for (std::string next = time; next == time; InstallHelperInterface::getUtcTimeString(next))
    fake.advance(std::chrono::seconds(1));
  std::string first, first2, same, same2, later, later2;
  InstallHelperInterface::generateTokens(first, first2);
  fake.advance(std::chrono::seconds(5));
  InstallHelperInterface::generateTokens(same, same2);
  fake.advance(std::chrono::seconds(60));
  InstallHelperInterface::generateTokens(later, later2);
  EXPECT_EQ(first, same);
  EXPECT_EQ(first2, same2);
  EXPECT_NE(first, later);
  EXPECT_NE(first2, later2);
  ::unsetenv("INSTALL_HELPER_PROOF_LEAD");
  ::unsetenv("INSTALL_HELPER_PROOF_TRAIL");
}

class InstallHelperTest : public installtest::InstallTest {
 protected:
  void TearDown() override {
    if (helperPid_ > 0) {
      ::kill(helperPid_, SIGKILL);
      zuvu::proc::waitExit(helperPid_);
    }
    ::unsetenv("INSTALL_HELPER_ELEVATED");
    InstallTest::TearDown();
  }
  std::string newPipe() {
    std::string guid;
    StringUtils::createGUID(guid);
    return channels_.add("ih" + guid);
  }
  // Starts the stand-in as this process (root here) on pipe; requester names the user its later
  // channels are handed over to; channelMs is its bound for a peer and for each message.
  void startStandIn(const std::string& pipe, bool elevated, const std::string& requester = "",
                    int channelMs = 15000) {
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
    // A helper whose peer never comes (a refusal broken) ends within seconds.
    options.extraEnv = {"INSTALL_HELPER_RECORD=" + record_, std::string("INSTALL_HELPER_ELEVATED=") + (elevated ? "1" : "0"),
                        "INSTALL_HELPER_CHANNEL_MS=" + std::to_string(channelMs)};
    if (!requester.empty()) options.extraEnv.push_back("PKEXEC_UID=" + requester);
    helperPid_ = zuvu::proc::spawnWith({channeltest::toolsDir() + "/Dizev Udororazu", "--pipename=" + pipe}, options);
    ASSERT_GT(helperPid_, 0);
  }
  int helperExit() {
    const int status = zuvu::proc::waitExit(helperPid_);
    helperPid_ = -1;
    return status;
  }
  static constexpr uid_t kUser = 65534;  // the ordinary user, "nobody"
  std::string record_ = scratch_.sub("helper-record");
  pid_t helperPid_ = -1;
  channeltest::ChannelFolders channels_;
};

TEST_F(InstallHelperTest, HandshakeThenHandOverToAnotherPipe) {
  const std::string first = newPipe(), second = newPipe();
  startStandIn(first, true);
  InstallHelperInterface helper;
  std::unique_ptr<CommBridge> childBridge;
  ASSERT_TRUE(helper.performHandshake(childBridge, first));
  EXPECT_FALSE(InstallHelperInterface::sendReinit(childBridge.get(), ""));
  EXPECT_TRUE(InstallHelperInterface::sendReinit(childBridge.get(), second));
  childBridge->closeBridge();

  std::unique_ptr<CommBridge> parentBridge;
  ASSERT_TRUE(helper.performHandshake(parentBridge, second));
  EXPECT_TRUE(parentBridge->pipesOpen());  // kept for later re-initialisations
  parentBridge->closeBridge();
  EXPECT_EQ(helperExit(), 0);
  EXPECT_EQ(channeltest::readText(record_),
            "open " + first + "\nauth ok\nreinit " + second + "\nopen " + second + "\nauth ok\nclosed\n");
}

// As root the helper takes its first channel as its root starter's alone, and one it is
// re-initialised on only as the user its starter named: a channel folder found there that is
// not that user's private folder is refused before anything is made in it, and the helper ends.
TEST_F(InstallHelperTest, AsRootItRefusesChannelsThatAreNotTheirOwnersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
  struct Case {
    const char* name;
    bool first;  // found at the first channel rather than at the re-initialisation's
    uid_t owner;
    mode_t mode;
    bool link;  // a link to such a folder stands at the channel's name
  } cases[] = {
      {"the first channel, the user's", true, kUser, 0700, false},
      {"root's", false, 0, 0700, false},
      {"another user's", false, kUser - 1, 0700, false},
      {"the user's, open to others", false, kUser, 0755, false},
      {"a link to the user's", false, kUser, 0700, true},
  };
  for (const Case& c : cases) {
    const std::string first = newPipe(), second = newPipe();
    const std::string at = "/tmp/kwz.CB." + (c.first ? first : second);
    const std::string folder = c.link ? scratch_.sub(std::string("linked-") + (c.first ? first : second)) : at;
    ASSERT_EQ(::mkdir(folder.c_str(), c.mode), 0) << c.name;
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(folder.c_str(), at.c_str()), 0);
    }
    startStandIn(first, true, std::to_string(kUser));
    if (!c.first) {
      InstallHelperInterface helper;
      std::unique_ptr<CommBridge> childBridge;
      ASSERT_TRUE(helper.performHandshake(childBridge, first)) << c.name;
      EXPECT_TRUE(InstallHelperInterface::sendReinit(childBridge.get(), second));
      childBridge->closeBridge();
    }
    EXPECT_EQ(helperExit(), 1) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << c.name;
    EXPECT_EQ(channeltest::readText(record_).find("open " + (c.first ? first : second)), std::string::npos) << c.name;
    std::filesystem::remove_all(folder);
  }
}

TEST_F(InstallHelperTest, HelperThatIsNotElevatedFailsTheHandshake) {
  const std::string pipe = newPipe();
  startStandIn(pipe, false);
  InstallHelperInterface helper;
  std::unique_ptr<CommBridge> bridge;
  EXPECT_FALSE(helper.performHandshake(bridge, pipe));
  EXPECT_FALSE(bridge->pipesOpen());
  EXPECT_TRUE(recorder_.contains("Install Helper is not elevated"));
}

TEST_F(InstallHelperTest, LaunchNeedsAGenuineHelperAtOneOfTheTwoPlaces) {
  InstallHelperInterface helper;
  std::unique_ptr<CommBridge> bridge;
  std::string common;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, common);
  const std::string second = common + "/ElevationManager/Dizev Udororazu";
  EXPECT_FALSE(helper.launchInstallHelper(bridge, newPipe()));
  EXPECT_TRUE(recorder_.contains("Install Helper does not exists at path '" + second + "'"));

  // Present but unsigned: it is never started as root.
  std::filesystem::create_directories(common + "/ElevationManager");
  std::filesystem::copy_file(channeltest::toolsDir() + "/Dizev Udororazu", second);
  const std::string pipe = newPipe();
  EXPECT_FALSE(helper.launchInstallHelper(bridge, pipe));
  EXPECT_TRUE(recorder_.contains("does not carry the maker's signature"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/kwz.CB." + pipe));
}

// A peer that keeps the helper's channel open and never finishes with it (no AUTH after the
// SYNC, no REINIT after the answer, or other messages instead of it) ends the helper at its
// bound: it does not hold a root process for as long as it likes.
TEST_F(InstallHelperTest, APeerThatKeepsTheChannelWithoutFinishingEndsTheHelper) {
  enum class Peer { kNoAuth, kNoReinit, kOtherMessages };
  struct Case {
    const char* name;
    Peer peer;
  } cases[] = {
      {"silent after the SYNC", Peer::kNoAuth},
      {"silent after the answer", Peer::kNoReinit},
      {"talking, never re-initialising", Peer::kOtherMessages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record_);
    const std::string pipe = newPipe();
    // A bound short enough for the end to come soon, long enough for the handshake's answer
    // under any load: the verdict is that the end comes, not when.
    startStandIn(pipe, true, "", 5000);
    std::unique_ptr<CommBridge> bridge;
    if (c.peer == Peer::kNoAuth) {
      bridge = std::make_unique<CommBridge>();
      if (::geteuid() == 0) bridge->setPeerUid(0);
      ASSERT_EQ(bridge->initCommBridge(1, pipe, true, 15000, nullptr, nullptr), kCBOk);
    } else {
      InstallHelperInterface helper;
      ASSERT_TRUE(helper.performHandshake(bridge, pipe));
    }
    std::atomic<bool> done{false};
    std::thread talker([&] {
      while (c.peer == Peer::kOtherMessages && !done) {
        const std::string text = "<?xml version=\"1.0\"?><msg><msgId>STATUS</msgId></msg>";
        bridge->writePacket(
            CommBridgePacket{CB_PktID_InstallHelper, kCommBridgeReserved, static_cast<int32_t>(text.size() + 1), text});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    int status = -1;
    bool signaled = false;
    // The minute is for a fault: a helper that never ends by itself.
    const auto end = zuvu::proc::waitWithin(helperPid_, 60000, nullptr, status, signaled);
    done = true;
    talker.join();
    bridge->closeBridge();
    EXPECT_EQ(end, zuvu::proc::WaitEnd::kEnded);
    if (end != zuvu::proc::WaitEnd::kEnded) {
      ::kill(helperPid_, SIGKILL);
      helperPid_ = -1;
      continue;
    }
    helperPid_ = -1;
    EXPECT_FALSE(signaled);
    EXPECT_EQ(status, 1);
    const std::string lines = channeltest::readText(record_);
    EXPECT_EQ(lines.substr(lines.rfind('\n', lines.size() - 2) + 1), "idle\n") << lines;
  }
}

// The install helpers this process started that are still there (running, or ended and not
// yet reaped).
int helpersOfOurs() {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == "Dizev Udororazu") ++count;
  }
  return count;
}

// The installer's start of the helper, from a thread that ends afterwards as a workflow step's
// may: a helper it gives up (a termination signal during the handshake) is ended, and the folder
// of the channel it named is removed; one that answered lives on past that thread to the
// channel it is handed, and the first channel's folder is removed all the same.
TEST_F(InstallHelperTest, TheInstallerEndsAHelperItGivesUpAndRemovesTheChannelItNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper starts as root";
  const std::string keys = scratch_.sub("keys"), tools = scratch_.sub("tools");
  std::filesystem::create_directories(keys);
  std::filesystem::create_directories(tools);
  const test_pki::Pki pki = test_pki::makePki(keys, kQirSignerIdentity, "Demo Other Company");
  std::filesystem::copy_file(channeltest::toolsDir() + "/codesign", tools + "/codesign");
  std::filesystem::copy_file(pki.caPem, tools + "/codesign-ca.pem");
  compat::Settings::instance().setToolsDir(tools);
  std::string common;
  FileUtils::getFolderPath(folder_type::kDidizIvorediRedira, common);
  const std::string helperAt = common + "/ElevationManager/Dizev Udororazu";
  std::filesystem::create_directories(common + "/ElevationManager");
  std::filesystem::copy_file(channeltest::toolsDir() + "/Dizev Udororazu", helperAt);
  std::string out;
  int signedWith = -1;
  ASSERT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot,
                                     test_pki::signCommand(channeltest::toolsDir() + "/codesign", pki.maker, helperAt),
                                     out, signedWith));
  ASSERT_EQ(signedWith, 0) << out;
  ::setenv("INSTALL_HELPER_RECORD", record_.c_str(), 1);
  ::setenv("INSTALL_HELPER_CHANNEL_MS", "15000", 1);

  for (const bool signalled : {true, false}) {
    SCOPED_TRACE(signalled ? "a termination signal during the handshake" : "the handshake answered");
    std::filesystem::remove(record_);
    recorder_.clear();
    const std::string handedTo = newPipe();
    InstallHelperInterface helper;
    std::unique_ptr<CommBridge> bridge;
    bool launched = !signalled;
    if (signalled) compat::termination::record(SIGTERM);
    std::thread([&] { launched = helper.launchInstallHelper(bridge, handedTo); }).join();
    compat::termination::resetForTesting();
    EXPECT_EQ(launched, !signalled);
    ASSERT_TRUE(bridge);
    const std::filesystem::path first = std::filesystem::path(bridge->basePath()).parent_path();
    channels_.add(bridge->basePath().substr(first.string().size() + 1));
    EXPECT_FALSE(std::filesystem::exists(first)) << first;
    if (signalled) {
      ASSERT_TRUE(recorder_.contains("Handshake with VeskHelper failed"));  // it had started one
      EXPECT_EQ(helpersOfOurs(), 0);
      continue;
    }
    std::unique_ptr<CommBridge> parent;
    bool handshook = false;
    // A helper killed with the thread would leave this handshake waiting for its SYNC: the
    // minute is for that fault, after which the wait is made to give way.
    EXPECT_TRUE(testwatch::returnsByItself([&] { handshook = helper.performHandshake(parent, handedTo); },
                                           [] { compat::termination::record(SIGTERM); }));
    compat::termination::resetForTesting();
    EXPECT_TRUE(handshook);
    if (parent) parent->closeBridge();
    EXPECT_TRUE(channeltest::eventually(
        [&] { return channeltest::readText(record_).find("closed") != std::string::npos; }))
        << channeltest::readText(record_);
  }
  ::unsetenv("INSTALL_HELPER_RECORD");
  ::unsetenv("INSTALL_HELPER_CHANNEL_MS");
}

}  // namespace

// The message gateway against a peer end of the pipe pair in the test (parent and child roles),
// its opening rules by role, the connection time-out on the fake clock, and the elevated launch
// with the pkexec stand-in and a scripted helper tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/collaborators/collaborator_factories.h"
#include "app/collaborators/lct_workflow_handler.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/features/features_data.h"
#include "app/workflow/workflow_data.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/strings/base64.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"
#include "foundation/strings/string_utils.h"
#include "install/gateway/message_gateway.h"
#include "install/gateway/message_gateway_mac.h"
#include "install/helper_tool/helper_tool_communicator.h"
#include "install/tests/channel_test_support.h"
#include "install/tests/install_test_support.h"

namespace {

using channeltest::eventually;
using channeltest::ScriptedService;
using channeltest::RecordingMediator;
using channeltest::ServiceAnswer;

std::string base64(const std::string& bytes) {
  std::string text;
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()), text);
  return text;
}

int sendTo(CommBridge& bridge, int32_t type, const std::string& payload) {
  return bridge.writePacket(CommBridgePacket{type, kCommBridgeReserved, static_cast<int32_t>(payload.size() + 1), payload});
}

// The next packet on the peer's end, waiting up to five seconds.
bool nextPacket(CommBridge& bridge, CommBridgePacket& packet) {
  for (int i = 0; i < 500; ++i) {
    if (bridge.readPacket(packet) == kCBOk) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}


class GatewayTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    auto mediator = std::make_unique<RecordingMediator>();
    mediator_ = mediator.get();
    ctx_->viewMediator = std::move(mediator);
    std::string guid;
    StringUtils::createGUID(guid);
    pipe_ = channels_.add("gw" + guid);
  }
  void TearDown() override {
    peer_.closeBridge();
    // The channel of a child the gateway named itself goes too.
    if (gateway_ && !gateway_->pipeName().empty()) channels_.add(gateway_->pipeName());
    gateway_.reset();
    ::unsetenv("PKEXEC_UID");
    ::unsetenv("PKEXEC_ANSWER");
    ::unsetenv("PKEXEC_RECORD");
    auto& tool = install::HelperToolCommunicator::getInstance();
    tool.disconnect();
    tool.socketPathOverride.clear();
    tool.toolPathOverride.clear();
    install::MessageGatewayMac::executableOverride.clear();
    InstallTest::TearDown();
  }
  void parseCommandLine(std::vector<std::string> args) {
    args.insert(args.begin(), "Install");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    ctx_->commandLine.parse(static_cast<int>(argv.size()), argv.data());
  }
  // A parent whose child launch only names the pipe; the test plays the child.
  void openParent() {
    ctx_->isAdmin = false;
    ctx_->childProcess = false;
    gateway_ = std::make_unique<install::MessageGateway>();
    gateway_->launchChild = [this](install::MessageGateway& g) {
      g.setPipeName(pipe_);
      return true;
    };
    ASSERT_TRUE(gateway_->InitMessageGateway(ctx_->commandLine));
    ASSERT_EQ(peer_.initCommBridge(3, pipe_, true, 5000, nullptr, nullptr), kCBOk);
    ASSERT_TRUE(eventually([&] { return gateway_->connectionState() == 2; }));
  }
  // The elevated child, connected to a parent's side of the bridge that the test plays.
  void connectChild() {
    ctx_->isAdmin = true;
    ctx_->childProcess = true;
    ::setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    parseCommandLine({"--pipename=" + pipe_, "--locale=en_US"});
    std::thread parentSide([&] { peer_.initCommBridge(1, pipe_, true, 5000, nullptr, nullptr); });
    gateway_ = std::make_unique<install::MessageGateway>();
    const bool initialised = gateway_->InitMessageGateway(ctx_->commandLine);
    parentSide.join();
    ASSERT_TRUE(initialised);
    ASSERT_TRUE(peer_.pipesOpen());
    ASSERT_TRUE(eventually([&] { return gateway_->connectionState() == 2; }));
  }

  RecordingMediator* mediator_ = nullptr;
  std::string pipe_;
  channeltest::ChannelFolders channels_;
  CommBridge peer_;
  std::unique_ptr<install::MessageGateway> gateway_;
};

TEST_F(GatewayTest, ParentSendsInitInTableOrderAndTakesTheChildsPackets) {
  ctx_->installHelperPipeName = "HELPER-PIPE";
  ctx_->sessionId = "SESSION";
  ctx_->kwzWorkflow = "false";
  ctx_->featuresData->enableLct = true;
  ctx_->featuresData->precheckLctConsent = false;
  ctx_->featuresData->lctErrorCodeList = "715|716";
  ctx_->featuresData->lctManifestUrl = "https://kept.example/m.xml";
  std::string created;
  const std::string guid = ctx_->configXml.getContextGuid(created);
  openParent();

  CommBridgePacket init;
  ASSERT_TRUE(nextPacket(peer_, init));
  EXPECT_EQ(init.packetType, 1);
  EXPECT_EQ(init.payload, "<?xml version=\"1.0\"?><init><tempLocation>" + ctx_->getTempExtractionPath() +
                              "</tempLocation><installHelperPipeName>HELPER-PIPE</installHelperPipeName>"
                              "<sessionId>SESSION</sessionId><isKWZWorkflow>false</isKWZWorkflow><userGuid></userGuid>"
                              "<userServiceLevel></userServiceLevel><userServiceCode></userServiceCode>"
                              "<countryCode></countryCode><contextGUID>" +
                              guid + "</contextGUID><contextInit>" + created + "</contextInit><enableLCT>true</enableLCT>"
                              "<precheckLctConsent>false</precheckLctConsent><lctErrorCodeList>715|716</lctErrorCodeList>"
                              "<vcRedistHandlingDisable>false</vcRedistHandlingDisable></init>");

  // oluVersion goes out only once a self-update version is known.
  EXPECT_EQ(gateway_->sendSelfUpdateVersion("5.1.0"), 0);
  CommBridgePacket version;
  ASSERT_TRUE(nextPacket(peer_, version));
  EXPECT_EQ(version.packetType, 9);
  gateway_->sendInitMessage();
  ASSERT_TRUE(nextPacket(peer_, init));
  EXPECT_NE(init.payload.find("</isKWZWorkflow><oluVersion>5.1.0</oluVersion><userGuid"), std::string::npos);

  // The child's packets: a long detail survives, short records, an empty 16 and type 12 change nothing.
  WorkflowData record;
  record.state = 0x1234;
  record.errorDetail = std::string(300, 'd');
  sendTo(peer_, 6, base64(std::string(10, 'x')));
  sendTo(peer_, 8, base64("abc"));
  sendTo(peer_, 16, "");
  sendTo(peer_, 12, "what");
  sendTo(peer_, 3, "<msg><message>updateProgress</message><data>{\"p\":\"40\"}</data></msg>");
  sendTo(peer_, 9, "");
  sendTo(peer_, 6, base64(workflowDataToImage(record)));
  ASSERT_TRUE(eventually([&] { return ctx_->workflowManager->getWorkflowData().errorDetail.size() == 300; }));
  EXPECT_EQ(ctx_->workflowManager->getWorkflowData().state, 0x1234);
  EXPECT_EQ(ctx_->workflowManager->getProgressData(), ProgressData{});
  EXPECT_EQ(ctx_->featuresData->lctManifestUrl, "https://kept.example/m.xml");
  EXPECT_TRUE(ctx_->selfUpdateVersion.empty());
  EXPECT_EQ(mediator_->calls(), std::vector<std::string>{"toView:updateProgress:{\"p\":\"40\"}"});
  EXPECT_TRUE(recorder_.contains("Unhandled IPC message: 12"));
  EXPECT_EQ(gateway_->connectionState(), 2);

  // The child goes away: the connection ends.
  peer_.closeBridge();
  ASSERT_TRUE(eventually([&] { return gateway_->connectionState() == 0; }));
  EXPECT_EQ(gateway_->lastErrorText(), "-commBridgeIPCFailed");
  EXPECT_TRUE(recorder_.contains("Error CB_PktID_Terminate"));
}

TEST_F(GatewayTest, ChildTakesTheSecondInitAndRelaysPageMessages) {
  ctx_->selfUpdateVersion = "9.9";
  ASSERT_NO_FATAL_FAILURE(connectChild());

  sendTo(peer_, 1, "<init><sessionId>FIRST</sessionId><enableLCT>true</enableLCT><oluVersion>1.0</oluVersion></init>");
  sendTo(peer_, 1, "<init><sessionId>SECOND</sessionId><enableLCT>TRUE</enableLCT><lctErrorCodeList>1</lctErrorCodeList></init>");
  sendTo(peer_, 7, "<proxydata><username>u</username><password>p</password><remember>True</remember></proxydata>");
  sendTo(peer_, 2, "<msg><message>retryClicked</message><data></data></msg>");
  ASSERT_TRUE(eventually([&] { return mediator_->calls().size() == 2; }));
  EXPECT_EQ(ctx_->sessionId, "SECOND");
  EXPECT_FALSE(ctx_->featuresData->enableLct);
  EXPECT_EQ(ctx_->featuresData->lctErrorCodeList, "1");
  EXPECT_EQ(ctx_->selfUpdateVersion, "1.0");  // the second init had none: the first one's stays
  EXPECT_EQ(ctx_->proxyUserName, "u");
  EXPECT_FALSE(ctx_->rememberProxyCredentials);
  EXPECT_EQ(mediator_->calls(), (std::vector<std::string>{"proxy:u", "fromView:retryClicked:"}));

  // The child's own messages go to the parent's view.
  gateway_->sendMessageToOtherViewMediator("updateProgress", "{}", false);
  CommBridgePacket relayed;
  ASSERT_TRUE(nextPacket(peer_, relayed));
  EXPECT_EQ(relayed.packetType, 3);
  EXPECT_EQ(relayed.payload, "<?xml version=\"1.0\"?><msg><message>updateProgress</message><data>{}</data></msg>");

  // The parent quits: the child's wait returns.
  sendTo(peer_, 5, "");
  gateway_->waitForIpcChannelToTerminate();
  EXPECT_EQ(gateway_->connectionState(), 0);
}

// The log collector is the parent's road: the elevated child, root, neither takes a manifest
// address the parent names (the user's own loopback server, say) nor starts a collector for it.
// Packets are handled in order, so the page message after them shows they were read.
TEST_F(GatewayTest, ChildTakesNoLogCollectorRoadFromTheParent) {
  struct CountingLct : LctWorkflowHandler {
    void startLctWorkflow(const std::string&) override { ++*starts; }
    std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  };
  auto starts = std::make_shared<std::atomic<int>>(0);
  app::collaboratorFactories().lctWorkflowHandler = [starts] {
    auto lct = std::make_unique<CountingLct>();
    lct->starts = starts;
    return std::unique_ptr<LctWorkflowHandler>(std::move(lct));
  };
  ctx_->featuresData->lctManifestUrl = "https://own.example/m.xml";
  ASSERT_NO_FATAL_FAILURE(connectChild());
  sendTo(peer_, 16, "http://127.0.0.1:1/users-own/manifest.xml");
  sendTo(peer_, 17, "");
  sendTo(peer_, 2, "<msg><message>retryClicked</message><data></data></msg>");
  ASSERT_TRUE(eventually([&] { return mediator_->calls().size() == 1; }));
  EXPECT_EQ(ctx_->featuresData->lctManifestUrl, "https://own.example/m.xml");
  EXPECT_EQ(starts->load(), 0);
  EXPECT_TRUE(recorder_.contains("Ignoring the log collector's packet 16 in the elevated process"));
  EXPECT_TRUE(recorder_.contains("Ignoring the log collector's packet 17 in the elevated process"));
}

// The channel thread writes the context's texts from the parent's messages while another
// thread reads them, as every analytics event and request does.
TEST_F(GatewayTest, ContextTextsFromTheParentAreReadWhileTheChannelWritesThem) {
  ASSERT_NO_FATAL_FAILURE(connectChild());

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string session = ctx_->sessionId;
      EXPECT_TRUE(session.empty() || session.rfind("session-", 0) == 0) << session;
      (void)ctx_->installHelperPipeName.get();
      (void)ctx_->kwzWorkflow.get();
      (void)ctx_->selfUpdateVersion.get();
      (void)ctx_->proxyUserName.get();
      (void)ctx_->proxyPassword.get();
    }
  });
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    sendTo(peer_, 1, "<init><installHelperPipeName>pipe-" + n + "</installHelperPipeName><sessionId>session-" + n +
                         "</sessionId><isKWZWorkflow>true</isKWZWorkflow><oluVersion>7." + n + "</oluVersion></init>");
    sendTo(peer_, 7, "<proxydata><username>user-" + n + "</username><password>pw-" + n + "</password></proxydata>");
  }
  ASSERT_TRUE(eventually([&] { return ctx_->proxyPassword == "pw-49"; }));
  stop = true;
  reader.join();
  EXPECT_EQ(ctx_->sessionId, "session-49");
  EXPECT_EQ(ctx_->installHelperPipeName, "pipe-49");
  EXPECT_EQ(ctx_->selfUpdateVersion, "7.49");
  EXPECT_EQ(ctx_->proxyUserName, "user-49");
  sendTo(peer_, 5, "");
  gateway_->waitForIpcChannelToTerminate();
}

TEST_F(GatewayTest, ChildRefusesChannelFilesOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  ctx_->isAdmin = true;
  ctx_->childProcess = true;
  ::setenv("PKEXEC_UID", "4242", 1);  // the one who asked; the files below belong to someone else
  parseCommandLine({"--pipename=" + pipe_});
  const std::string folder = "/tmp/kwz.CB." + pipe_;
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4343, 4343), 0);
  gateway_ = std::make_unique<install::MessageGateway>();
  gateway_->connectTimeoutMs = 1000;
  ASSERT_TRUE(gateway_->InitMessageGateway(ctx_->commandLine));
  gateway_->waitForIpcChannelToTerminate();
  EXPECT_EQ(gateway_->connectionState(), 0);
  EXPECT_EQ(gateway_->lastErrorText().rfind("-commBridgeInitFailed--4", 0), 0u) << gateway_->lastErrorText();
  ::rmdir(folder.c_str());
}

TEST_F(GatewayTest, RolesWithoutAChannel) {
  // A child without rights fails at once.
  ctx_->isAdmin = false;
  ctx_->childProcess = true;
  install::MessageGateway notAdminChild;
  EXPECT_FALSE(notAdminChild.InitMessageGateway(ctx_->commandLine));
  EXPECT_TRUE(recorder_.contains("Not admin and child process. Error case."));

  // A root installer that is not a child blesses the helper tool and opens nothing.
  ctx_->isAdmin = true;
  ctx_->childProcess = false;
  const std::string marker = scratch_.sub("blessed");
  const std::string tool = scratch_.sub("tool.sh");
  channeltest::writeScript(tool, "echo \"$@\" >> '" + marker + "'");
  install::HelperToolCommunicator::getInstance().toolPathOverride = tool;
  compat::Settings::instance().setRootOverride(true);
  install::MessageGateway root;
  EXPECT_TRUE(root.InitMessageGateway(ctx_->commandLine));
  EXPECT_EQ(channeltest::readText(marker), "--install\n");
  for (int type : {1, 6, 9}) EXPECT_EQ(root.sendPacket(type, "x"), -4);
  EXPECT_EQ(root.sendSelfUpdateVersion("1.2"), -4);
}

TEST_F(GatewayTest, NoChildWithinSixtySecondsEndsTheConnection) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  ctx_->isAdmin = false;
  ctx_->childProcess = false;
  gateway_ = std::make_unique<install::MessageGateway>();
  gateway_->launchChild = [this](install::MessageGateway& g) {
    g.setPipeName(pipe_);
    return true;
  };
  ASSERT_TRUE(gateway_->InitMessageGateway(ctx_->commandLine));
  EXPECT_TRUE(gateway_->InitMessageGateway(ctx_->commandLine));  // already initialised: no second child
  gateway_->waitForIpcChannelToTerminate();
  EXPECT_EQ(gateway_->connectionState(), 0);
  EXPECT_EQ(gateway_->lastErrorText().rfind("-commBridgeInitFailed-4", 0), 0u) << gateway_->lastErrorText();
}

TEST_F(GatewayTest, ChildArgumentsCarryOnlyPipeLocaleAndTest) {
  install::MessageGateway gateway;
  std::vector<std::string> args;
  install::MessageGatewayMac::buildChildArguments(gateway, args);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--pipename=" + gateway.pipeName());
  EXPECT_EQ(args[1], "--locale=en_US");
  const std::string first = gateway.pipeName();

  parseCommandLine({"--test=", "--mode=x", "--workflowId=w"});
  install::MessageGatewayMac::buildChildArguments(gateway, args);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2], "--test=");
  EXPECT_NE(gateway.pipeName(), first);  // every call makes a new pipe name
  EXPECT_EQ(gateway.pipeName().size(), 36u);
}

// The user is asked at most once for the blessing and once for the direct start; a prompt
// dismissed or refused ends the launch at once, reported with the "no" events, and the next
// call asks again.
TEST_F(GatewayTest, EachPromptIsAskedOnceAndARefusalEndsTheLaunch) {
  compat::Settings::instance().setToolsDir(channeltest::toolsDir());
  ctx_->isAdmin = false;
  ctx_->childProcess = false;
  const std::string tool = scratch_.sub("tool.sh");
  channeltest::writeScript(tool, "exit 1");  // blessing fails once the rights are granted
  const std::string child = scratch_.sub("child.sh");
  const std::string childRan = scratch_.sub("child-ran");
  channeltest::writeScript(child, "echo ran >> '" + childRan + "'");
  auto& helper = install::HelperToolCommunicator::getInstance();
  helper.toolPathOverride = tool;
  helper.socketPathOverride = "/tmp/no-such-helper-tool.sock";
  install::MessageGatewayMac::executableOverride = child;
  const std::string uid = "uid=" + std::to_string(::getuid());
  const std::string blessPrompt = uid + " " + tool + " --install\n";
  struct Case {
    const char* answers;
    int prompts;          // prompts of one launch
    const char* logged;   // why it ended
    bool started;
  } cases[] = {
      {"dismiss", 1, "Authorization cancelled by user", false},
      {"refuse", 1, "Unable to create authorization (-60005)", false},
      {"grant,dismiss", 2, "AuthorizationExecuteWithPrivileges failed with status: -60006", false},
      {"grant,refuse", 2, "AuthorizationExecuteWithPrivileges failed with status: -60005", false},
      {"grant", 2, "AuthorizationExecuteWithPrivileges succeeded.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    const std::string record = scratch_.sub(std::string("prompts-") + c.answers);
    ::setenv("PKEXEC_ANSWER", c.answers, 1);
    ::setenv("PKEXEC_RECORD", record.c_str(), 1);
    std::filesystem::remove(childRan);
    recorder_.clear();
    auto events = channeltest::recordEvents();
    install::MessageGateway gateway;
    gateway.connectTimeoutMs = 100;
    EXPECT_EQ(gateway.InitMessageGateway(ctx_->commandLine), c.started);
    if (!gateway.pipeName().empty()) channels_.add(gateway.pipeName());
    const std::string prompts = channeltest::readText(record);
    EXPECT_EQ(std::count(prompts.begin(), prompts.end(), '\n'), c.prompts) << prompts;
    EXPECT_EQ(prompts.rfind(blessPrompt, 0), 0u) << prompts;  // the blessing asks first
    EXPECT_TRUE(recorder_.contains(c.logged));
    ASSERT_EQ(events->events().size(), 2u);
    EXPECT_EQ(events->events()[0].name + "|" + events->events()[0].value, "bosk-security-prompt|required");
    if (c.started) {
      EXPECT_EQ(events->events()[1].name + "|" + events->events()[1].value, "bosk-security-prompt-yes|yes");
      EXPECT_TRUE(eventually([&] { return channeltest::readText(childRan) == "ran\n"; }));
      gateway.waitForIpcChannelToTerminate();
      continue;
    }
    EXPECT_EQ(events->events()[1].name + "|" + events->events()[1].value, "bosk-security-prompt-no|no");
    EXPECT_TRUE(recorder_.contains("User cancelled on the elevation prompt."));
    EXPECT_FALSE(recorder_.contains("User provided credentials on the elevation prompt."));
    EXPECT_EQ(gateway.lastErrorText(), "-processLaunchFailed");
    EXPECT_FALSE(std::filesystem::exists(childRan));
    // A later call asks again, once more.
    EXPECT_FALSE(gateway.InitMessageGateway(ctx_->commandLine));
    const std::string again = channeltest::readText(record);
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), c.prompts + 1) << again;
  }
}

// A channel whose opening fails at once ends at 0: the parent's wait for state 1 to change
// never hangs on a 1 written after the channel thread had already failed.
TEST_F(GatewayTest, ChannelFailingAtOnceNeverLeavesTheStateAtOne) {
  ctx_->isAdmin = false;
  ctx_->childProcess = false;
  install::MessageGateway gateway;
  gateway.launchChild = [](install::MessageGateway& g) {
    g.setPipeName("");  // the pipes cannot be made: the thread fails as soon as it runs
    return true;
  };
  // The channel's thread has failed and ended before the start goes on: what the start writes
  // after that must not undo the thread's 0.
  gateway.workerStarted = [&gateway] { gateway.waitForIpcChannelToTerminate(); };
  ASSERT_TRUE(gateway.InitMessageGateway(ctx_->commandLine));
  EXPECT_EQ(gateway.connectionState(), 0);
}

TEST_F(GatewayTest, SuccessWithoutRetCodeFallsBackWithANewPipeName) {
  compat::Settings::instance().setToolsDir(channeltest::toolsDir());
  ctx_->isAdmin = false;
  ctx_->childProcess = false;
  const std::string childArgs = scratch_.sub("child-args");
  const std::string child = scratch_.sub("child.sh");
  channeltest::writeScript(child, "echo \"$PKEXEC_UID $*\" > '" + childArgs + "'");
  const std::string tool = scratch_.sub("tool.sh");
  channeltest::writeScript(tool, "exit 0");
  ScriptedService service([](const std::string&) {
    return ServiceAnswer{ServiceAnswer::kReply, "<output><result>Success</result></output>"};
  });
  auto& helper = install::HelperToolCommunicator::getInstance();
  helper.socketPathOverride = service.path();
  helper.toolPathOverride = tool;
  install::MessageGatewayMac::executableOverride = child;

  install::MessageGateway gateway;
  ASSERT_TRUE(install::MessageGatewayMac::elevateAndLaunchProcessFallback(gateway));
  ASSERT_EQ(service.requests().size(), 1u);
  const std::string askedPipe = service.requests()[0];
  EXPECT_EQ(askedPipe.find("--pipename=" + gateway.pipeName()), std::string::npos);  // a new name
  ASSERT_TRUE(eventually([&] { return !channeltest::readText(childArgs).empty(); }));
  EXPECT_EQ(channeltest::readText(childArgs),
            std::to_string(::getuid()) + " --pipename=" + gateway.pipeName() + " --locale=en_US\n");
  EXPECT_TRUE(recorder_.contains("Invalid XML returned from VURedidoRodo."));
  channels_.add(gateway.pipeName());
}

}  // namespace

namespace {

// The installer executable itself as the elevated child: it answers the parent's channel, and
// when the parent goes away it ends with exit code 0.
TEST_F(GatewayTest, RealChildEndsWithZeroWhenTheParentQuits) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevated child must run as root";
  const std::string installer = std::string(std::getenv("TEST_BINARY_DIR")) + "/installer/Install";
  ASSERT_TRUE(std::filesystem::exists(installer));
  ctx_->isAdmin = false;
  ctx_->childProcess = false;
  ctx_->sessionId = "PARENT-SESSION";
  pid_t child = -1;
  gateway_ = std::make_unique<install::MessageGateway>();
  gateway_->launchChild = [&](install::MessageGateway& g) {
    std::vector<std::string> args;
    install::MessageGatewayMac::buildChildArguments(g, args);
    args.insert(args.begin(), installer);
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
    options.extraEnv = zuvu::proc::platformEnvironment();
    options.extraEnv.push_back("PKEXEC_UID=" + std::to_string(::getuid()));
    // The child starts the SDKs: their services stay on the loopback interface.
    options.extraEnv.push_back("TELVOR_SERVICE_BASE_URL=http://127.0.0.1:9");
    options.extraEnv.push_back("ZYN_SERVICE_BASE_URL=http://127.0.0.1:9");
    child = zuvu::proc::spawnWith(args, options);
    return child > 0;
  };
  ASSERT_TRUE(gateway_->InitMessageGateway(ctx_->commandLine));
  ASSERT_TRUE(eventually([&] { return gateway_->connectionState() == 2; })) << gateway_->lastErrorText();
  // The child's workflow sends its record as soon as it runs.
  gateway_->sendMessageToOtherViewMediator("noSuchPageMessage", "{}", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(gateway_->connectionState(), 2);
  channels_.add(gateway_->pipeName());
  gateway_.reset();  // the parent quits
  EXPECT_EQ(zuvu::proc::waitExit(child), 0);
}

// True once the child has ended within seconds (it is then reaped).
bool endsWithin(pid_t child, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The administrator's SIGTERM ends the elevated child within seconds while its parent, an
// ordinary user (uid 65534), holds the channel open and writes to it more than the child takes.
TEST_F(GatewayTest, ATerminationSignalEndsTheRootChildWhateverItsParentHoldsOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevated child must run as root";
  constexpr uid_t kUser = 65534;
  const std::string bin = std::getenv("TEST_BINARY_DIR");
  std::string guid;
  StringUtils::createGUID(guid);
  channels_.add(guid);
  const std::string parentOut = scratch_.sub("parent");
  pid_t parent = -1;
  {
    zuvu::UniqueFd out(::open(parentOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto& settings = compat::Settings::instance();
    settings.setRootOverride(true);
    settings.setConsoleUser(compat::ConsoleUser{"nobody", kUser, kUser, "/"});
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kConsoleUser);
    options.stdoutFd = out.get();
    parent = zuvu::proc::spawnWith({bin + "/tools/bin/elevation_parent", "--flood", guid, "300"}, options);
    settings.setConsoleUser(compat::lookupUser(::geteuid()));
    settings.setRootOverride(std::nullopt);
  }
  ASSERT_GT(parent, 0);
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.extraEnv = zuvu::proc::platformEnvironment();
  options.extraEnv.push_back("PKEXEC_UID=" + std::to_string(kUser));
  options.extraEnv.push_back("TELVOR_SERVICE_BASE_URL=http://127.0.0.1:9");
  options.extraEnv.push_back("ZYN_SERVICE_BASE_URL=http://127.0.0.1:9");
  const pid_t child =
      zuvu::proc::spawnWith({bin + "/installer/Install", "--pipename=" + guid, "--locale=en_US"}, options);
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t parent, child;
    ~Reap() {
      for (pid_t pid : {parent, child}) {
        if (pid <= 0) continue;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{parent, child};
  // The child may be slow to come (it starts its SDKs first).
  for (int i = 0; i < 600 && channeltest::readText(parentOut).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(channeltest::readText(parentOut), "open\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the child's queue fills meanwhile
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  EXPECT_TRUE(endsWithin(child, 30)) << "the child still runs 30 s after SIGTERM";
  reap.child = -1;
}

}  // namespace

// The privileged helper tool's client: the action request's exact text, the request statuses
// against a scripted service, time-outs on the fake clock, serialised senders and reconnection;
// and the tool's own checks of what it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/tests/app_test_support.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "install/helper_tool/helper_tool_communicator.h"
#include "install/helper_tool/helper_tool_protocol.h"
#include "install/helper_tool/helper_tool_service.h"
#include "install/tests/channel_test_support.h"

namespace {

using channeltest::ScriptedService;
using channeltest::ServiceAnswer;
using install::HelperToolCommunicator;

constexpr const char* kDecl = "<?xml version=\"1.0\"?>";

ServiceAnswer reply(const std::string& text) { return {ServiceAnswer::kReply, text}; }

class HelperToolClientTest : public apptest::AppTest {
 protected:
  void TearDown() override {
    client().disconnect();
    client().socketPathOverride.clear();
    client().toolPathOverride.clear();
    AppTest::TearDown();
  }
  static HelperToolCommunicator& client() { return HelperToolCommunicator::getInstance(); }
  int32_t send(const ScriptedService& service, const std::string& xml, std::string& out) {
    client().socketPathOverride = service.path();
    return client().sendMessageToHelperTool(xml, out, install::helper_tool::kLabel);
  }
};

TEST(HelperToolActionXml, ExactText) {
  using install::PathPairs;
  struct Case {
    const char* name;
    PathPairs files, folders;
    std::string dependencies;
  } cases[] = {
      {"none", {}, {}, ""},
      {"files before folders",
       {{"/a/f1", "resources"}, {"/a/f2", "x"}},
       {{"/a/d", "y"}},
       "<dependencies><file><source>/a/f1</source><destination>resources</destination></file>"
       "<file><source>/a/f2</source><destination>x</destination></file>"
       "<folder><source>/a/d</source><destination>y</destination></folder></dependencies>"},
      {"folders only", {}, {{"/a/d", "y"}},
       "<dependencies><folder><source>/a/d</source><destination>y</destination></folder></dependencies>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HelperToolCommunicator::buildCreateProcessXml("/p/Install", {"--pipename=G", "--locale=en_US"}, false,
                                                            c.files, c.folders),
              std::string(kDecl) +
                  "<action><actionType>createProcess</actionType><actionArgs><cmdArgs><cmdArg>--pipename=G</cmdArg>"
                  "<cmdArg>--locale=en_US</cmdArg></cmdArgs><processPath>/p/Install</processPath>"
                  "<waitForFinish>false</waitForFinish>" +
                  c.dependencies + "</actionArgs></action>")
        << c.name;
  }
  const std::string escaped = HelperToolCommunicator::buildCreateProcessXml("/p/A&B<C", {"x&<y"}, true, {}, {});
  EXPECT_NE(escaped.find("<processPath>/p/A&amp;B&lt;C</processPath>"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("<cmdArg>x&amp;&lt;y</cmdArg>"), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("<waitForFinish>true</waitForFinish>"), std::string::npos) << escaped;
}

TEST_F(HelperToolClientTest, StatusFollowsTheReply) {
  struct Case {
    std::string answer;
    int32_t status;
  } cases[] = {
      {"<output><result>Success</result><retCode>0</retCode></output>", install::kHelperSuccess},
      {"<output><result>success</result></output>", install::kHelperNotSuccess},
      {"<output><result>Fail</result></output>", install::kHelperNotSuccess},
      {"not xml <", install::kHelperNotSuccess},
  };
  for (const Case& c : cases) {
    ScriptedService service([&](const std::string&) { return reply(c.answer); });
    ASSERT_TRUE(service.listening());
    std::string out;
    EXPECT_EQ(send(service, "<action/>", out), c.status) << c.answer;
    EXPECT_EQ(out, c.answer);  // the reply reaches the caller whatever it says
    client().disconnect();
  }
}

TEST_F(HelperToolClientTest, NoServiceGivesZeroAndTheDefaultReply) {
  client().socketPathOverride = "/tmp/no-such-helper-tool.sock";
  std::string out = "stale";
  EXPECT_EQ(client().sendMessageToHelperTool("<action/>", out, install::helper_tool::kLabel),
            install::kHelperNoConnection);
  EXPECT_EQ(out, "<output><result>Fail</result></output>");
}

TEST_F(HelperToolClientTest, DroppedCallFailsAndTheNextRequestReconnects) {
  std::atomic<int> calls{0};
  ScriptedService service([&](const std::string&) {
    return ++calls == 1 ? ServiceAnswer{ServiceAnswer::kDrop, ""} : reply("<output><result>Success</result></output>");
  });
  std::string out;
  EXPECT_EQ(send(service, "<action/>", out), install::kHelperCallFailed);
  EXPECT_EQ(send(service, "<action/>", out), install::kHelperSuccess);
  EXPECT_EQ(service.connections(), 2);
}

TEST_F(HelperToolClientTest, SilentToolTimesOutAfterSixtySecondsUnlessWaitForFinish) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ScriptedService service([&](const std::string& request) {
    if (request.find("<waitForFinish>TRUE</waitForFinish>") == std::string::npos) return ServiceAnswer{ServiceAnswer::kSilent, ""};
    released.wait();
    return reply("<output><result>Success</result></output>");
  });
  client().socketPathOverride = service.path();
  std::string out;
  auto timed = std::async(std::launch::async, [&] {
    return client().sendMessageToHelperTool("<action><actionArgs><waitForFinish>false</waitForFinish></actionArgs></action>",
                                            out, install::helper_tool::kLabel);
  });
  while (timed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    fake.advance(std::chrono::seconds(10));
  EXPECT_EQ(timed.get(), install::kHelperTimedOut);

  std::string out2;
  auto unbounded = std::async(std::launch::async, [&] {
    return client().sendMessageToHelperTool("<action><actionArgs><waitForFinish>TRUE</waitForFinish></actionArgs></action>",
                                            out2, install::helper_tool::kLabel);
  });
  for (int i = 0; i < 20; ++i) {
    fake.advance(std::chrono::seconds(60));
    ASSERT_EQ(unbounded.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  }
  release.set_value();
  EXPECT_EQ(unbounded.get(), install::kHelperSuccess);
}

TEST_F(HelperToolClientTest, SecondSenderWaitsItsTurn) {
  std::promise<void> firstArrived, releaseFirst;
  std::shared_future<void> released = releaseFirst.get_future().share();
  std::atomic<int> calls{0};
  ScriptedService service([&](const std::string& request) {
    if (++calls == 1) {
      firstArrived.set_value();
      released.wait();
    }
    return reply("<output><result>Success</result><retCode>" + request + "</retCode></output>");
  });
  client().socketPathOverride = service.path();
  std::string out1, out2;
  auto first = std::async(std::launch::async, [&] {
    return client().sendMessageToHelperTool("<a>1</a>", out1, install::helper_tool::kLabel);
  });
  firstArrived.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    return client().sendMessageToHelperTool("<a>2</a>", out2, install::helper_tool::kLabel);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(service.requests().size(), 1u);  // the second has not been sent yet
  releaseFirst.set_value();
  EXPECT_EQ(first.get(), install::kHelperSuccess);
  EXPECT_EQ(second.get(), install::kHelperSuccess);
  EXPECT_NE(out1.find("<a>1</a>"), std::string::npos);
  EXPECT_NE(out2.find("<a>2</a>"), std::string::npos);
}

// ---- The tool's own checks ----

class HelperToolServiceTest : public apptest::AppTest {
 protected:
  compat::xpc::PeerCredentials self() const { return {::getpid(), ::getuid(), ::getgid()}; }
  std::string action(const std::string& path, const std::string& extra = "", const std::string& wait = "true") {
    return "<action><actionType>createProcess</actionType><actionArgs><cmdArgs><cmdArg>--gtest_list_tests</cmdArg>"
           "<cmdArg>--gtest_filter=NoSuchTest.None</cmdArg></cmdArgs><processPath>" +
           path + "</processPath><waitForFinish>" + wait + "</waitForFinish>" + extra + "</actionArgs></action>";
  }
  std::string ownExecutable() const { return std::filesystem::read_symlink("/proc/self/exe").string(); }
};

TEST_F(HelperToolServiceTest, RunsOnlyTheRequestersSignedExecutableOrTheFamilyInstaller) {
  install::helper_tool::Service service;
  std::vector<std::string> checked;
  service.signatureCheck = [&](const std::string& path) {
    checked.push_back(path);
    return true;
  };
  EXPECT_NE(service.handleAction(action(ownExecutable()), self()).find("<result>Success</result><retCode>0</retCode>"),
            std::string::npos);
  EXPECT_EQ(checked, std::vector<std::string>{ownExecutable()});

  // Another program, even a signed one, is refused unless it is the family installer.
  EXPECT_NE(service.handleAction(action("/bin/true"), self()).find("<result>Fail</result>"), std::string::npos);
  service.familyInstaller = "/bin/true";
  EXPECT_NE(service.handleAction(action("/bin/true"), self()).find("<result>Success</result>"), std::string::npos);

  // Unsigned: refused before anything runs.
  service.signatureCheck = [](const std::string&) { return false; };
  EXPECT_NE(service.handleAction(action(ownExecutable()), self()).find("<result>Fail</result>"), std::string::npos);
}

TEST_F(HelperToolServiceTest, DependencyCopiesRefuseLinksAndEscapes) {
  const std::string dir = scratch_.sub("deps");
  std::filesystem::create_directories(dir + "/tree/sub");
  std::ofstream(dir + "/plain") << "x";
  std::ofstream(dir + "/tree/sub/f") << "y";
  std::filesystem::create_symlink("/etc/passwd", dir + "/link");
  EXPECT_TRUE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/plain.copy"));
  EXPECT_TRUE(install::helper_tool::copyRefusingLinks(dir + "/tree", dir + "/tree.copy"));
  EXPECT_EQ(channeltest::readText(dir + "/tree.copy/sub/f"), "y");
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/link", dir + "/link.copy"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/link.copy"));
  std::filesystem::create_symlink("/etc", dir + "/tree/sub/escape");
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/tree", dir + "/tree.copy2"));
  // A link waiting at the destination is never written through.
  std::filesystem::create_symlink(dir + "/victim", dir + "/trap");
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/trap"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/victim"));

  install::helper_tool::Service service;
  service.signatureCheck = [](const std::string&) { return true; };
  const std::string escape =
      "<dependencies><file><source>" + dir + "/plain</source><destination>../../x</destination></file></dependencies>";
  EXPECT_NE(service.handleAction(action(ownExecutable(), escape), self()).find("<result>Fail</result>"),
            std::string::npos);
}

}  // namespace

namespace {

// Blessing with the real tool: it installs itself below the system root and serves; a second
// blessing replaces the running tool; requests reach whichever serves.
TEST_F(HelperToolClientTest, BlessInstallsAndStartsTheToolAndBlessingAgainReplacesIt) {
  compat::Settings::instance().setRootOverride(true);
  if (compat::xpc::servicePath(install::helper_tool::kLabel).size() >= 100) GTEST_SKIP() << "socket path too long";
  client().toolPathOverride = channeltest::toolsDir() + "/" + install::helper_tool::kLabel;
  install::AuthorizationRef ref;
  ASSERT_EQ(client().getAuthorizationRef(ref), install::kAuthorizationSuccess);
  EXPECT_TRUE(ref.asRoot);  // no prompt for root
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(client().blessHelper(ref)) << round;
    EXPECT_TRUE(std::filesystem::exists(install::helper_tool::installedToolPath()));
    std::string out;
    // The tool answers, and refuses a program that is not the requester's own.
    EXPECT_EQ(client().launchProcessViaHelperTool("/bin/true", {}, true, out, {}, {}), install::kHelperNotSuccess);
    EXPECT_NE(out.find("neither the requester's executable nor the family installer"), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(client().sendMessageToHelperTool("<action><actionType>shutdown</actionType></action>", out,
                                             install::helper_tool::kLabel),
            install::kHelperSuccess);
}

}  // namespace

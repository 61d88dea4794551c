// The setup-program interface with the setup-program stand-in in a bundle laid out by the
// test: its command line, the request it gets, the answers it gives and the runs that fail.
#include "install/brakt/brakt_exec_interface.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/context/termination_request.h"
#include "app/preinit/main_bundle.h"
#include "compat/platform/clock.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_document.h"
#include "install/tests/install_test_support.h"

namespace {

namespace fs = std::filesystem;
using install::BraktExecInterface;
using install::EventFields;
using installtest::FeedVersion;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits in real time (bounded) until the condition holds.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::string response(const std::string& status, const std::string& launchable, const std::string& bundleId,
                     const std::string& track = "T", const std::string& type = "Y") {
  std::string text = "<response><status><appStatus>" + status + "</appStatus><installedData><isLaunchable>" +
                     launchable + "</isLaunchable><appType>" + type + "</appType><appTrack>" + track +
                     "</appTrack></installedData></status>";
  if (!bundleId.empty()) text += "<bundleID>" + bundleId + "</bundleID>";
  return text + "</response>";
}

// `text` followed by blanks up to `size` bytes.
std::string padded(std::string text, size_t size) {
  text.resize(size, ' ');
  return text;
}

class BraktExecInterfaceTest : public installtest::InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    ctx_->configXml.setValue("sapCode", "BRAKT");
    FeedVersion version{"3.2.0"};
    version.bundleId = "com.orvix.brakt";
    version.bundleVersion = "3.2";
    serveProducts(installtest::productsFeed({version}));
    bundle_ = scratch_.sub("Installer.app");
    control_ = scratch_.sub("control");
    fs::create_directories(control_);
    ::setenv("BRAKT_SETUP_CONTROL", control_.c_str(), 1);
    app::setMainBundlePathForTesting(bundle_);
  }
  void TearDown() override {
    // A run given up on still ends on its own; nothing of it may outlive the test.
    EXPECT_TRUE(eventually([] { return BraktExecInterface::runningLaunchThreads() == 0; }));
    ::unsetenv("BRAKT_SETUP_CONTROL");
    app::setMainBundlePathForTesting("");
    InstallTest::TearDown();
  }

  void installSetupProgram() {
    const std::string program = bundle_ + "/Contents/Library/Brakt/Setup";
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(std::string(std::getenv("TEST_BINARY_DIR")) + "/tools/bin/brakt_setup", program,
                  fs::copy_options::overwrite_existing);
  }
  // A setup program that never ends, as its user may leave it: it writes its pid and sleeps.
  void installEndlessProgram() {
    const std::string program = bundle_ + "/Contents/Library/Brakt/Setup";
    fs::create_directories(fs::path(program).parent_path());
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo $$ > \"$BRAKT_SETUP_CONTROL/pid.part\" && "
                              "mv \"$BRAKT_SETUP_CONTROL/pid.part\" \"$BRAKT_SETUP_CONTROL/pid\"\n"
                              "exec sleep 600\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  // The endless program's pid once it runs (bounded wait); 0 when it never came.
  pid_t endlessProgram() {
    pid_t pid = 0;
    eventually([&] {
      pid = static_cast<pid_t>(std::atoi(recorded("pid").c_str()));
      return pid > 0;
    });
    return pid;
  }
  void script(const std::string& file, const std::string& content) { std::ofstream(control_ + "/" + file) << content; }
  std::string recorded(const std::string& file) { return readAll(control_ + "/" + file); }

  std::string bundle_;
  std::string control_;
};

TEST_F(BraktExecInterfaceTest, MissingProgramFailsAtOnceWithoutAThread) {
  BraktExecInterface runner;
  EXPECT_EQ(runner.exePath, bundle_ + "/Contents/Library/Brakt/Setup");
  EventFields fields;
  EXPECT_FALSE(runner.isAppAlreadyInstalled(fields));
  EXPECT_EQ(BraktExecInterface::runningLaunchThreads(), 0);
  EXPECT_EQ(fields, (EventFields{{"event.error_desc", "invalidExePath"}, {"event.error_type", "setupLaunch"}}));
  EXPECT_TRUE(recorder_.contains("launchExeWithTimeOut: Invalid Brakt exe path!", zuvu::LOG_LEVEL_ERROR));
  EXPECT_FALSE(fs::exists(control_ + "/getAppStatus.args"));
}

TEST_F(BraktExecInterfaceTest, StatusQueryCommandLineAndRequest) {
  installSetupProgram();
  BraktExecInterface runner;
  EventFields fields;
  EXPECT_FALSE(runner.isAppAlreadyInstalled(fields));  // the stand-in's default: not installed
  EXPECT_TRUE(fields.empty());

  std::istringstream args(recorded("getAppStatus.args"));
  std::string mode, input, output, pipe, extra;
  std::getline(args, mode);
  std::getline(args, input);
  std::getline(args, output);
  std::getline(args, pipe);
  EXPECT_FALSE(std::getline(args, extra));
  EXPECT_EQ(mode, "--mode=getAppStatus");
  EXPECT_EQ(pipe, "--pipeName=");
  const std::string folder = ctx_->getTempExtractionPath() + "/Brakt/";
  ASSERT_EQ(input.rfind("--inputXml=" + folder, 0), 0u) << input;
  ASSERT_EQ(output.rfind("--outputXml=" + folder, 0), 0u) << output;
  const std::string inputName = input.substr(input.rfind('/') + 1);
  const std::string outputName = output.substr(output.rfind('/') + 1);
  EXPECT_TRUE(StringUtils::isGUID(inputName));
  EXPECT_TRUE(StringUtils::isGUID(outputName));
  EXPECT_NE(inputName, outputName);

  XmlDocument request;
  ASSERT_TRUE(request.loadString(recorded("getAppStatus.input")));
  std::string text;
  request.toString(text);
  EXPECT_EQ(text.substr(text.find("<request>")),
            "<request><sapCode>BRAKT</sapCode><version>3.2.0</version><platform>osx10</platform>"
            "<workflow>upsell</workflow><bundleInfo>com.orvix.brakt_3.2</bundleInfo></request>");
}

TEST_F(BraktExecInterfaceTest, StatusResponses) {
  installSetupProgram();
  struct Case {
    std::string response;
    bool installed;
    EventFields fields;
  } cases[] = {
      {response("installed", "true", "B"), true, {{"event.build", "B|T|Y"}}},
      {response("installed", "TRUE", "B"), false, {{"event.error_type", "appNotLaunchable"}}},
      {response("notInstalled", "true", "B"), false, {}},
      {response("installed", "true", ""), false, {{"event.error_type", "bundleIDNotFound"}}},
      {"<response><status/></response>", false, {{"event.error_type", "appStatusNotFound"}}},
      {"", false, {{"event.error_type", "outputXMLEmpty"}}},
      {"<response><status>", false, {{"event.error_type", "outputXMLParsing"}}},
      // The response is the user's program's file: read whole within 1 MiB only.
      {padded(response("installed", "true", "B"), 1 << 20), true, {{"event.build", "B|T|Y"}}},
      {padded(response("installed", "true", "B"), (1 << 20) + 1), false, {{"event.error_type", "readOutputXML"}}},
  };
  for (const Case& c : cases) {
    script("response.xml", c.response);
    BraktExecInterface runner;
    EventFields fields;
    EXPECT_EQ(runner.getAppStatus("BRAKT", "3.2.0", "osx10", fields), c.installed) << c.response.substr(0, 200);
    EXPECT_EQ(fields, c.fields) << c.response.substr(0, 200);
  }
}

TEST_F(BraktExecInterfaceTest, LaunchSendsTheBundleIdOfTheLastStatus) {
  installSetupProgram();
  BraktExecInterface runner;
  EventFields fields;
  EXPECT_TRUE(runner.launchApp(fields));  // no status yet: no bundleInfo
  EXPECT_EQ(recorded("launchApp.input").find("bundleInfo"), std::string::npos);
  EXPECT_EQ(recorded("launchApp.args").rfind("--mode=launchApp\n", 0), 0u);

  script("response.xml", response("installed", "true", "com.orvix.installed", "beta", "native"));
  EXPECT_TRUE(runner.isAppAlreadyInstalled(fields));
  EXPECT_EQ(fields.at("event.build"), "com.orvix.installed|beta|native");
  EXPECT_EQ(runner.bundleID, "com.orvix.installed");
  EXPECT_TRUE(runner.launchApp(fields));
  EXPECT_NE(recorded("launchApp.input").find("<bundleInfo>com.orvix.installed</bundleInfo>"), std::string::npos);
  EXPECT_TRUE(recorder_.contains("launchApp | Successfully executed Tundrel setup for BRAKT_3.2.0_osx10 "));
}

TEST_F(BraktExecInterfaceTest, ProgramExitStatusBecomesTheErrorDescription) {
  installSetupProgram();
  script("exit_code", "3");
  BraktExecInterface runner;
  EventFields status;
  EXPECT_FALSE(runner.isAppAlreadyInstalled(status));
  EXPECT_EQ(status, (EventFields{{"event.error_desc", "0|3"}, {"event.error_type", "setupLaunch"}}));
  EventFields launch;
  EXPECT_FALSE(runner.launchApp(launch));
  EXPECT_EQ(launch, (EventFields{{"event.error_desc", "0|3"}, {"event.error_type", "setupLaunchFailed"}}));
  // Through the workflow's interface the outcome is the same.
  EXPECT_FALSE(runner.launchApp(std::string("BRAKT")));
}

// A root run starts the setup program as the console user: with nobody there it starts nothing.
// (A run that is not root is the user itself and starts it as itself.)
TEST_F(BraktExecInterfaceTest, NobodyAtTheConsoleRunsNothing) {
  installSetupProgram();
  compat::Settings::instance().setRootOverride(true);
  compat::Settings::instance().setConsoleUser(std::nullopt);
  BraktExecInterface runner;
  EventFields fields;
  EXPECT_FALSE(runner.launchApp(fields));
  EXPECT_EQ(fields.at("event.error_desc"), "0");
  EXPECT_FALSE(fs::exists(control_ + "/launchApp.args"));
}

// A root run starts the setup program as the console user (65534 here), who cannot enter root's
// own folders: the request and the response lie in a folder of that user's, in the user's home,
// and are gone once read.
TEST_F(BraktExecInterfaceTest, RootGivesTheConsoleUsersProgramARequestItCanRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a program as another user";
  installSetupProgram();
  const std::string home = scratch_.sub("nobody");
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  // The program and its record are within the user's reach; root's extraction folder is not.
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(control_.c_str(), 0777), 0);
  auto& settings = compat::Settings::instance();
  settings.setRootOverride(true);
  settings.setConsoleUser(compat::ConsoleUser{"nobody", 65534, 65534, home});
  script("response.xml", response("installed", "true", "com.orvix.brakt.app"));

  BraktExecInterface runner;
  EventFields fields;
  EXPECT_TRUE(runner.isAppAlreadyInstalled(fields)) << fields["event.error_desc"];
  EXPECT_EQ(runner.bundleID, "com.orvix.brakt.app");
  const std::string folder = home + "/Library/Application Support/Orvix/Brakt";
  EXPECT_NE(recorded("getAppStatus.args").find("--inputXml=" + folder + "/"), std::string::npos)
      << recorded("getAppStatus.args");
  EXPECT_NE(recorded("getAppStatus.input").find("<sapCode>BRAKT</sapCode>"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_TRUE(runner.launchApp(fields)) << fields["event.error_desc"];
  EXPECT_TRUE(fs::is_empty(folder));
  settings.setConsoleUser(std::nullopt);
  settings.setRootOverride(false);
}

// A test clock that moves only when the test moves it: a sleep on it (the launch thread's wait
// for the program) lets real time pass instead, and is counted.
class SteppedClock : public compat::FakeClock {
 public:
  void sleepFor(std::chrono::nanoseconds) override {
    ++sleeps;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<int> sleeps{0};
};

// A run past the limit is given up; its late end must not answer a later run.
TEST_F(BraktExecInterfaceTest, OverrunIsGivenUpAndItsLateEndAnswersNoLaterRun) {
  installSetupProgram();
  SteppedClock clock;
  compat::ScopedClock scoped(&clock);
  script("sleep_ms", "700");
  std::thread advance([&] {
    if (eventually([&] { return fs::exists(control_ + "/getAppStatus.args"); })) {
      // The next run is scripted as soon as this one has read its script.
      script("sleep_ms", "2000");
      script("exit_code", "3");
      clock.advance(std::chrono::seconds(11));
    }
  });
  BraktExecInterface runner;
  EventFields first;
  EXPECT_FALSE(runner.isAppAlreadyInstalled(first));
  advance.join();
  EXPECT_EQ(first, (EventFields{{"event.error_desc", "exeTimedOut"}, {"event.error_type", "setupLaunch"}}));
  EXPECT_TRUE(recorder_.contains("_launchExeWithTimeOut: failed to launch Tundrel interface exe. Error: 1",
                                 zuvu::LOG_LEVEL_ERROR));
  EXPECT_FALSE(fs::exists(control_ + "/getAppStatus.done"));

  // The first program ends while the second one runs.
  EventFields second;
  EXPECT_FALSE(runner.launchApp(second));
  EXPECT_TRUE(fs::exists(control_ + "/getAppStatus.done"));
  EXPECT_EQ(second.at("event.error_desc"), "0|3");
}

// Ends the endless program at the test's end, whatever happened: the launch thread that still
// waits for it, if any, then ends too.
struct EndOf {
  pid_t pid;
  void now() {
    if (pid > 0) ::kill(pid, SIGKILL);
    pid = 0;
  }
  ~EndOf() { now(); }
};

// A setup program that never ends. Its launch thread's wait for it gives way as soon as the
// caller has given up on the run (after 10 s) or the run ends (a termination signal), and gives up
// on its own after 10 min at the latest; its run then ends as not ended (4), and the program is
// left to its user, still running. On the test clock: no verdict waits for real minutes.
TEST_F(BraktExecInterfaceTest, TheWaitForAnEndlessProgramGivesWayToTheCallerAndTheRunsEndAndHasABound) {
  installEndlessProgram();
  SteppedClock clock;
  compat::ScopedClock scoped(&clock);

  {
    SCOPED_TRACE("the caller gives up");
    EndOf end{0};
    std::thread caller([&] {
      end.pid = endlessProgram();
      if (end.pid > 0 && eventually([&] { return clock.sleeps > 0; })) clock.advance(std::chrono::seconds(11));
    });
    BraktExecInterface runner;
    EventFields fields;
    EXPECT_FALSE(runner.isAppAlreadyInstalled(fields));
    caller.join();
    ASSERT_GT(end.pid, 0);
    EXPECT_EQ(fields, (EventFields{{"event.error_desc", "exeTimedOut"}, {"event.error_type", "setupLaunch"}}));
    // The clock stands still from here on: only the caller's word ends the thread's wait.
    EXPECT_TRUE(eventually([] { return BraktExecInterface::runningLaunchThreads() == 0; }));
    EXPECT_EQ(::kill(end.pid, 0), 0);
  }
  {
    SCOPED_TRACE("the run ends");
    fs::remove(control_ + "/pid");
    EndOf end{0};
    std::atomic<bool> answered{false};
    std::thread quit([&] {
      end.pid = endlessProgram();
      if (end.pid > 0) app::TerminationRequest::record(SIGTERM);
      // Should the wait not give way, the caller gives up on its own.
      if (!eventually([&] { return answered.load(); })) clock.advance(std::chrono::seconds(11));
    });
    BraktExecInterface runner;
    EventFields fields;
    EXPECT_FALSE(runner.launchApp(fields));
    answered = true;
    quit.join();
    app::TerminationRequest::resetForTesting();
    ASSERT_GT(end.pid, 0);
    EXPECT_EQ(fields, (EventFields{{"event.error_desc", "4"}, {"event.error_type", "setupLaunchFailed"}}));
    EXPECT_EQ(::kill(end.pid, 0), 0);
  }
  {
    SCOPED_TRACE("nobody gives up");
    fs::remove(control_ + "/pid");
    auto request = std::make_shared<install::BraktLaunchRequest>();
    request->mode = install::kBraktGetAppStatus;
    request->exePath = BraktExecInterface().exePath;
    std::atomic<bool> ended{false};
    std::thread launch([&] {
      BraktExecInterface::launchBraktExec(request);
      ended = true;
    });
    EndOf end{endlessProgram()};
    ASSERT_GT(end.pid, 0);
    // The wait has begun (its first pause) before the clock moves.
    clock.sleeps = 0;
    EXPECT_TRUE(eventually([&] { return clock.sleeps > 0; }));
    clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ended.load());
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_EQ(::kill(end.pid, 0), 0);
    // A thread still waiting ends with the program, before the test does.
    if (!ended) end.now();
    launch.join();
    EXPECT_EQ(request->runErrorText, "4");
  }
}

}  // namespace

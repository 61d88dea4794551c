// The privileged helper tool's client: the action request's exact text, the request statuses
// against a scripted service, time-outs on the fake clock, serialised senders and reconnection;
// and the tool's own checks of what it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/tests/app_test_support.h"
#include "compat/platform/clock.h"
#include "compat/platform/settings.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"
#include "foundation/tests/support/made_entry_hook.h"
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

// Whom a root process was started for: only a plain decimal number names a user.
TEST(HelperToolRequester, OnlyAPlainDecimalUidNamesTheRequester) {
  struct Case {
    const char* text;  // nullptr: unset
    std::optional<uid_t> uid;
  } cases[] = {
      {"65534", 65534u},      {"0", 0u},           {"4294967294", 4294967294u}, {nullptr, std::nullopt},
      {"", std::nullopt},     {"-5", std::nullopt}, {" 5", std::nullopt},       {"5 ", std::nullopt},
      {"+5", std::nullopt},   {"0x10", std::nullopt}, {"5a", std::nullopt},     {"4294967295", std::nullopt},
      {"4294967296", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  const char* kept = std::getenv(install::helper_tool::kRequesterUidEnv);
  const std::optional<std::string> before = kept ? std::optional<std::string>(kept) : std::nullopt;
  for (const Case& c : cases) {
    if (c.text)
      ::setenv(install::helper_tool::kRequesterUidEnv, c.text, 1);
    else
      ::unsetenv(install::helper_tool::kRequesterUidEnv);
    EXPECT_EQ(install::helper_tool::requesterUid(), c.uid) << (c.text ? c.text : "unset");
  }
  if (before)
    ::setenv(install::helper_tool::kRequesterUidEnv, before->c_str(), 1);
  else
    ::unsetenv(install::helper_tool::kRequesterUidEnv);
}

// A root process started for an ordinary user is that user's, whatever console user it inherits
// from whoever started its starter; one started for root keeps the console user it is told.
TEST(HelperToolRequester, ARootProcessStartedForAUserTakesThatUserAsItsConsoleUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root process takes its requester as its console user";
  struct Case {
    const char* text;  // nullptr: unset
    std::optional<uid_t> console;
    bool known;
  } cases[] = {
      {"65534", 65534u, true},
      {"65533", std::nullopt, false},  // a user the password database does not know
  };
  struct Restore {
    std::optional<std::string> requester, console;
    static std::optional<std::string> read(const char* name) {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& v) {
      if (v)
        ::setenv(name, v->c_str(), 1);
      else
        ::unsetenv(name);
    }
    ~Restore() {
      put(install::helper_tool::kRequesterUidEnv, requester);
      put("COMPAT_CONSOLE_USER", console);
      compat::Settings::instance().reset();
    }
  } restore{Restore::read(install::helper_tool::kRequesterUidEnv), Restore::read("COMPAT_CONSOLE_USER")};
  // Whoever blessed the tool is at the console (its login uid, when there is one, is theirs).
  ::unsetenv("COMPAT_CONSOLE_USER");
  for (const Case& c : cases) {
    Restore::put(install::helper_tool::kRequesterUidEnv,
                 c.text ? std::optional<std::string>(c.text) : std::nullopt);
    compat::Settings::instance().reset();
    const auto& console = compat::Settings::instance().consoleUser();
    EXPECT_EQ(console ? std::optional<uid_t>(console->uid) : std::nullopt, c.console) << (c.text ? c.text : "unset");
    EXPECT_EQ(compat::Settings::instance().consoleUserKnown(), c.known) << (c.text ? c.text : "unset");
  }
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

// The tool going away is reported whenever it happens, not only while a request waits; this
// side closing the connection is not.
TEST_F(HelperToolClientTest, DroppedConnectionIsReportedAlsoWithNoRequestWaiting) {
  ASSERT_NE(makeContext(), nullptr);  // its log is recorded
  {
    ScriptedService service([](const std::string&) {
      return ServiceAnswer{ServiceAnswer::kReplyThenDrop, "<output><result>Success</result></output>"};
    });
    std::string out;
    EXPECT_EQ(send(service, "<action/>", out), install::kHelperSuccess);
    EXPECT_TRUE(channeltest::eventually([&] { return recorder_.contains("connection with helper tool invalidated"); }));
    EXPECT_FALSE(recorder_.contains("sendMessageToHelperTool ERROR"));
    EXPECT_EQ(send(service, "<action/>", out), install::kHelperSuccess);  // a new connection
    EXPECT_EQ(service.connections(), 2);
  }
  ScriptedService service([](const std::string&) { return reply("<output><result>Success</result></output>"); });
  std::string out;
  EXPECT_EQ(send(service, "<action/>", out), install::kHelperSuccess);
  recorder_.clear();
  client().disconnect();
  EXPECT_FALSE(recorder_.contains("connection with helper tool invalidated"));
}

// ---- The tool's own checks ----

namespace fs = std::filesystem;

constexpr const char* kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// A requester running from a bundle laid out below the scratch folder (a copy of sleep), the
// library beside its application, and the action texts.
class HelperToolServiceTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    top_ = scratch_.sub("top");
    app_ = top_ + "/Test.app/Contents/MacOS";
    fs::create_directories(app_);
    fs::create_directories(top_ + "/resources");
    program_ = app_ + "/prog";
    fs::copy_file(fs::canonical("/bin/sleep"), program_);
    std::ofstream(top_ + "/resources/OrvixQIR.dylib") << "lib";
    requester_ = zuvu::proc::spawnWith({program_, "60"}, zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot));
    ASSERT_GT(requester_, 0);
    service_.signatureCheck = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(checkedMutex_);
      checked_.push_back(path);
      return !onCheck_ || onCheck_(path);
    };
  }
  void TearDown() override {
    if (requester_ > 0) {
      ::kill(requester_, SIGKILL);
      zuvu::proc::waitExit(requester_);
    }
    AppTest::TearDown();
  }
  compat::xpc::PeerCredentials peer(uid_t uid = ::getuid()) const { return {requester_, uid, ::getgid()}; }
  static std::string action(const std::string& path, const std::vector<std::string>& args,
                            const std::string& extra = "") {
    std::string cmdArgs;
    for (const std::string& a : args) cmdArgs += "<cmdArg>" + a + "</cmdArg>";
    return "<action><actionType>createProcess</actionType><actionArgs><cmdArgs>" + cmdArgs + "</cmdArgs><processPath>" +
           path + "</processPath><waitForFinish>true</waitForFinish>" + extra + "</actionArgs></action>";
  }
  static std::vector<std::string> childArgs() { return {std::string("--pipename=") + kGuid, "--locale=en_US"}; }
  static std::string dependency(const std::string& kind, const std::string& source, const std::string& destination) {
    return "<dependencies><" + kind + "><source>" + source + "</source><destination>" + destination +
           "</destination></" + kind + "></dependencies>";
  }
  static bool succeeded(const std::string& reply) { return reply.find("<result>Success</result>") != std::string::npos; }

  std::string top_, app_, program_;
  pid_t requester_ = -1;
  install::helper_tool::Service service_;
  std::function<bool(const std::string&)> onCheck_;
  std::mutex checkedMutex_;
  std::vector<std::string> checked_;
};

TEST_F(HelperToolServiceTest, RunsOnlyACheckedRequestersOwnExecutableOrTheFamilyInstaller) {
  // What is checked is a private copy of the very content, never the path the request names.
  onCheck_ = [this](const std::string& path) { return path != program_ && fs::file_size(path) == fs::file_size(program_); };
  const std::string reply = service_.handleAction(action(program_, childArgs()), peer());
  EXPECT_NE(reply.find("<result>Success</result><retCode>1</retCode>"), std::string::npos) << reply;  // sleep ran
  EXPECT_EQ(checked_.size(), 2u);  // the requester, then the program
  for (const std::string& path : checked_) EXPECT_FALSE(fs::exists(path)) << "the private copy stays behind";
  onCheck_ = nullptr;

  fs::create_directory_symlink(top_, scratch_.sub("link"));
  const std::string truePath = fs::canonical("/bin/true").string();
  struct Case {
    std::string name, path;
    std::vector<std::string> args;
    std::string family;
    bool served;
    std::string reason;
  } cases[] = {
      {"other arguments", program_, {"--gtest_list_tests"}, "", false, "arguments not allowed"},
      {"an extra argument", program_, {childArgs()[0], childArgs()[1], "--test=x", "--mode=x"}, "", false, "arguments"},
      {"a locale that is a path", program_, {childArgs()[0], "--locale=../x"}, "", false, "arguments"},
      {"a pipe name that is no GUID", program_, {"--pipename=x", "--locale=en_US"}, "", false, "arguments"},
      {"the test option", program_, {childArgs()[0], childArgs()[1], "--test="}, "", true, ""},
      {"another program", truePath, {"--mode=blessHelper"}, "", false, "neither the requester's executable"},
      {"the family installer", truePath, {"--mode=blessHelper"}, truePath, true, ""},
      {"the family installer, other arguments", truePath, {"--mode=x"}, truePath, false, "arguments not allowed"},
      {"a link on the way", scratch_.sub("link/Test.app/Contents/MacOS/prog"), childArgs(), "", false, "without links"},
  };
  for (const Case& c : cases) {
    service_.familyInstaller = c.family;
    const std::string answer = service_.handleAction(action(c.path, c.args), peer());
    EXPECT_EQ(succeeded(answer), c.served) << c.name << ": " << answer;
    if (!c.served) {
      EXPECT_NE(answer.find(c.reason), std::string::npos) << c.name << ": " << answer;
    }
  }
  service_.familyInstaller.clear();

  // An unsigned requester, and one that has gone, are served nothing.
  onCheck_ = [](const std::string&) { return false; };
  EXPECT_NE(service_.handleAction(action(program_, childArgs()), peer()).find("the requester"), std::string::npos);
  onCheck_ = nullptr;
  const pid_t gone = zuvu::proc::spawnWith({"/bin/true"}, zuvu::proc::SpawnOptions(zuvu::proc::RunAs::kRoot));
  zuvu::proc::waitExit(gone);
  EXPECT_NE(service_.handleAction(action(program_, childArgs()), {gone, ::getuid(), ::getgid()})
                .find("the requester's executable cannot be read"),
            std::string::npos);
}

// The program's file is swapped for a script between the check and the start: the checked
// program runs, the script never does. A change in place of a file that nobody runs is seen.
TEST_F(HelperToolServiceTest, WhatWasCheckedIsWhatRuns) {
  const std::string marker = scratch_.sub("script-ran");
  const std::string script = scratch_.sub("evil.sh");
  channeltest::writeScript(script, "echo ran > '" + marker + "'");
  int calls = 0;
  onCheck_ = [&](const std::string&) {
    if (++calls == 2) {  // after the requester's check, during the program's: the path names the script
      fs::rename(app_, app_ + ".old");
      fs::create_directories(app_);
      fs::copy_file(script, program_);
    }
    return true;
  };
  const std::string reply = service_.handleAction(action(program_, childArgs()), peer());
  EXPECT_NE(reply.find("<result>Success</result><retCode>1</retCode>"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(marker));

  // The file itself is written while it is checked (nobody runs it): the checked content runs,
  // not what the file holds by the start.
  const std::string family = scratch_.sub("family");
  fs::copy_file(fs::canonical("/bin/true"), family);
  service_.familyInstaller = family;
  onCheck_ = [&](const std::string& path) {
    if (path != family && fs::file_size(path) == fs::file_size(family)) {
      std::ifstream other(fs::canonical("/bin/false"), std::ios::binary);
      std::ofstream(family, std::ios::binary | std::ios::trunc) << other.rdbuf();
    }
    return true;
  };
  const std::string changed = service_.handleAction(action(family, {"--mode=blessHelper"}), peer());
  EXPECT_NE(changed.find("<result>Success</result><retCode>0</retCode>"), std::string::npos) << changed;
}

TEST_F(HelperToolServiceTest, OnlyTheLibraryBesideTheRequestersApplicationIsCopied) {
  const std::string library = top_ + "/resources/OrvixQIR.dylib";
  const std::string copied = app_ + "/resources/OrvixQIR.dylib";
  const std::string other = scratch_.sub("secret");
  std::ofstream(other) << "secret";
  EXPECT_TRUE(succeeded(service_.handleAction(action(program_, childArgs(), dependency("file", library, "resources")), peer())));
  EXPECT_EQ(channeltest::readText(copied), "lib");
  fs::remove(copied);

  struct Case {
    std::string name, extra;
    uid_t uid;
  } cases[] = {
      {"another source", dependency("file", other, "resources"), ::getuid()},
      {"another destination", dependency("file", library, "x"), ::getuid()},
      {"a folder", dependency("folder", top_ + "/resources", "resources"), ::getuid()},
      {"a source the requester cannot read", dependency("file", library, "resources"), 4242},
  };
  ::chmod(library.c_str(), 0600);
  for (const Case& c : cases) {
    const std::string answer = service_.handleAction(action(program_, childArgs(), c.extra), peer(c.uid));
    EXPECT_FALSE(succeeded(answer)) << c.name << ": " << answer;
    EXPECT_FALSE(fs::exists(copied)) << c.name;
  }
  ::chmod(library.c_str(), 0644);

  // Links anywhere on either side refuse the copy: a destination folder that is a link, a
  // source folder that is a link.
  const std::string victim = scratch_.sub("victim");
  fs::create_directories(victim);
  fs::remove_all(app_ + "/resources");
  fs::create_directory_symlink(victim, app_ + "/resources");
  EXPECT_FALSE(succeeded(service_.handleAction(action(program_, childArgs(), dependency("file", library, "resources")), peer())));
  EXPECT_TRUE(fs::is_empty(victim));
  fs::remove(app_ + "/resources");
  fs::rename(top_ + "/resources", scratch_.sub("real-resources"));
  fs::create_directory_symlink(scratch_.sub("real-resources"), top_ + "/resources");
  EXPECT_FALSE(succeeded(service_.handleAction(action(program_, childArgs(), dependency("file", library, "resources")), peer())));
  EXPECT_FALSE(fs::exists(copied));
}

// The folder root makes for the library is handed to the requester only once its descriptor
// shows it is the one root just made: whatever the requester swaps in at its name right after
// mkdirat (played as root, uid 65534 the requester) stays as it was and gets no copy.
TEST_F(HelperToolServiceTest, AFolderSwappedInForTheOneRootJustMadeIsNeverHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "the hand-over is root's";
  constexpr uid_t kRequester = 65534;
  ASSERT_EQ(::chown(app_.c_str(), kRequester, kRequester), 0);
  const std::string library = top_ + "/resources/OrvixQIR.dylib";
  const std::string made = app_ + "/resources";
  const std::string beside = app_ + "/Frameworks";  // root's, in the requester's folder
  struct Case {
    const char* name;
    std::function<void()> swap;
    std::string victim;
    mode_t mode;
  } cases[] = {
      {"root's folder beside it", [&] { fs::rename(beside, made); }, made, 0755},
      {"a folder everyone may write",
       [&] {
         fs::create_directory(made);
         ::chmod(made.c_str(), 0777);
       },
       made, 0777},
      {"a link to root's folder", [&] { fs::create_directory_symlink(beside, made); }, beside, 0755},
  };
  for (const Case& c : cases) {
    fs::create_directory(beside);
    ::chmod(beside.c_str(), 0755);
    std::ofstream(beside + "/root-file") << "root's";
    std::string answer;
    {
      test_support::ScopedMadeEntryHook hook([&](int folder, const char* name) {
        if (std::string(name) != "resources") return;
        ASSERT_EQ(::renameat(folder, name, folder, "set-aside"), 0);
        c.swap();
      });
      answer = service_.handleAction(action(program_, childArgs(), dependency("file", library, "resources")),
                                     peer(kRequester));
    }
    EXPECT_FALSE(succeeded(answer)) << c.name << ": " << answer;
    struct stat st {};
    ASSERT_EQ(::stat(c.victim.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_FALSE(fs::exists(c.victim + "/OrvixQIR.dylib")) << c.name;
    for (const std::string& p : {made, beside, app_ + "/set-aside"}) fs::remove_all(p);
  }
}

TEST_F(HelperToolServiceTest, DependencyCopiesRefuseLinksAndEscapes) {
  const std::string dir = scratch_.sub("deps");
  std::filesystem::create_directories(dir + "/tree/sub");
  std::ofstream(dir + "/plain") << "x";
  std::filesystem::create_symlink("/etc/passwd", dir + "/link");
  EXPECT_TRUE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/plain.copy"));
  EXPECT_TRUE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/made/folders/plain.copy"));
  EXPECT_EQ(channeltest::readText(dir + "/made/folders/plain.copy"), "x");
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/link", dir + "/link.copy"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/link.copy"));
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/tree", dir + "/tree.copy"));
  // A link waiting at the destination is never written through, nor one on the way to it.
  std::filesystem::create_symlink(dir + "/victim", dir + "/trap");
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/trap"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/victim"));
  std::filesystem::create_directories(dir + "/victim-folder");
  std::filesystem::create_directory_symlink(dir + "/victim-folder", dir + "/hop");
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/hop/plain"));
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/plain", dir + "/hop/deeper/plain"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/victim-folder"));
  // ... and a source reached through a link is refused too.
  EXPECT_FALSE(install::helper_tool::copyRefusingLinks(dir + "/hop/../plain", dir + "/x"));
}

// ---- The tool's own limits, served on a socket of the test ----

class HelperToolLimitsTest : public HelperToolServiceTest {
 protected:
  void SetUp() override {
    HelperToolServiceTest::SetUp();
    ASSERT_NE(makeContext(), nullptr);  // its log is recorded
    std::string folder = (std::filesystem::temp_directory_path() / "htL.XXXXXX").string();
    folder_ = ::mkdtemp(folder.data());
    socket_ = folder_ + "/s.sock";
    ASSERT_TRUE(service_.listenAt(socket_));
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);  // a test that ended early frees the tool's slots
    held_.clear();
    stop();
    fs::remove_all(folder_);
    HelperToolServiceTest::TearDown();
  }
  void start(int idleMs) {
    running_ = std::async(std::launch::async, [this, idleMs] { service_.run(idleMs); });
  }
  // Asks the tool to stop (our own user may) and waits for it.
  // A connection made while the last slots are being freed may be refused: ask again.
  void stop() {
    if (!running_.valid()) return;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = compat::xpc::connectTo(socket_);
      if (fd < 0) break;  // the tool has ended
      std::string reply;
      const bool answered = compat::xpc::sendFrame(fd, "<action><actionType>shutdown</actionType></action>") &&
                            compat::xpc::receiveFrame(fd, reply, 10000) == compat::xpc::Receive::kFrame;
      ::close(fd);
      if (answered) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    running_.wait();
  }
  void drop(int fd) {
    held_.erase(std::remove(held_.begin(), held_.end(), fd), held_.end());
    ::close(fd);
  }
  // One request and its reply on a new connection; the connection stays open. A connection
  // made while the tool has yet to see that earlier ones of this user ended may be refused
  // (one user's connections are bounded): ask again.
  int served() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = compat::xpc::connectTo(socket_);
      std::string reply;
      if (fd >= 0 && compat::xpc::sendFrame(fd, "<action/>") &&
          compat::xpc::receiveFrame(fd, reply, 10000) == compat::xpc::Receive::kFrame) {
        held_.push_back(fd);
        return fd;
      }
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  static bool closedByTheTool(int fd) {
    std::string body;
    return compat::xpc::receiveFrame(fd, body, 10000) == compat::xpc::Receive::kClosed;
  }
  static long virtualKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
  }

  std::string folder_, socket_;
  std::atomic<int64_t> clockMs_{0};  // the tool's clock, where a test sets it
  std::atomic<int> threadsMade_{0};
  std::vector<int> held_;  // connections of served(), closed through drop()
  std::future<void> running_;
};

// A connection that begins a frame and holds it, or stays silent, keeps the tool no longer
// than the frame deadline and the connection's idle limit: the tool still ends when idle.
TEST_F(HelperToolLimitsTest, HeldConnectionsDoNotKeepTheToolFromItsIdleEnd) {
  service_.frameMs = 100;
  service_.connectionIdleMs = 300;
  const int partial = compat::xpc::connectTo(socket_);
  const int silent = compat::xpc::connectTo(socket_);
  ASSERT_GE(partial, 0);
  const unsigned char header[2] = {10, 0};
  ASSERT_EQ(::write(partial, header, 2), 2);
  start(300);
  EXPECT_EQ(running_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(closedByTheTool(partial));
  EXPECT_TRUE(closedByTheTool(silent));
  ::close(partial);
  ::close(silent);
}

// Refused actions do not keep a connection: one that only ever sends actions the tool refuses
// is closed once its time without a served action has passed.
TEST_F(HelperToolLimitsTest, RefusedActionsDoNotKeepAConnection) {
  service_.connectionIdleMs = 300;
  start(-1);
  const int fd = compat::xpc::connectTo(socket_);
  ASSERT_GE(fd, 0);
  held_.push_back(fd);
  bool closed = false;
  for (int i = 0; i < 200000 && !closed; ++i) {
    std::string reply;
    closed = !compat::xpc::sendFrame(fd, "<action/>") ||
             compat::xpc::receiveFrame(fd, reply, 10000) != compat::xpc::Receive::kFrame;
    if (!closed) {
      ASSERT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
    }
  }
  EXPECT_TRUE(closed);
}

// Root's own time on a request is not the requester's idle time: a requester whose every
// check takes longer than the connection's idle limit still has each of its requests answered.
// The tool's clock moves only when a check takes its (long) time, so no slowness of the
// machine can use up the limit.
TEST_F(HelperToolLimitsTest, ASlowCheckDoesNotCutTheRequesterOff) {
  service_.clockMs = [this] { return clockMs_.load(); };
  service_.connectionIdleMs = 60000;
  onCheck_ = [this](const std::string&) {
    clockMs_ += 10 * 60000;
    return false;
  };
  start(-1);
  const std::string output = scratch_.sub("replies");
  zuvu::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
  options.stdoutFd = out.get();
  const pid_t client = zuvu::proc::spawnWith(
      {std::string(std::getenv("TEST_BINARY_DIR")) + "/tools/bin/request_client", "--request", socket_,
       action(program_, childArgs()), "3"},
      options);
  ASSERT_GT(client, 0);
  EXPECT_EQ(zuvu::proc::waitExit(client), 0);
  const std::string replies = channeltest::readText(output);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), '\n'), 3) << replies;
  EXPECT_EQ(replies.find("dropped"), std::string::npos) << replies;
  EXPECT_NE(replies.find("does not carry the maker's signature"), std::string::npos) << replies;
}

// Finished connections leave no thread behind while another connection stays open.
TEST_F(HelperToolLimitsTest, FinishedConnectionThreadsAreJoined) {
  start(-1);
  const int held = served();
  ASSERT_GE(held, 0);
  for (int i = 0; i < 8; ++i) drop(served());  // warm up the thread stack cache
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = virtualKb();
  for (int i = 0; i < 64; ++i) {
    const int fd = served();
    ASSERT_GE(fd, 0);
    drop(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  drop(served());  // the tool collects the finished threads as it accepts
  // An unjoined thread keeps its whole stack (8 MiB); 64 of them would add 512 MiB.
  EXPECT_LT(virtualKb() - before, 128 * 1024);
  drop(held);
}

TEST_F(HelperToolLimitsTest, ClientsAtOnceAreBoundedAndARefusedConnectionIsLogged) {
  service_.maxClients = 2;
  service_.makeThread = [this](std::function<void()> body) {
    if (++threadsMade_ == 3) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(body));
  };
  start(-1);
  const int first = served(), second = served();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const int third = compat::xpc::connectTo(socket_);
  EXPECT_TRUE(closedByTheTool(third));
  EXPECT_TRUE(recorder_.contains("Refused a connection: 2 clients are served already"));
  ::close(third);
  drop(first);
  // A slot is free again once the first connection's thread has ended; the next thread
  // cannot be made: that connection is refused and logged, and the tool goes on.
  ASSERT_TRUE(channeltest::eventually([&] {
    const int fd = compat::xpc::connectTo(socket_);
    const bool refused = closedByTheTool(fd);
    ::close(fd);
    return refused && recorder_.contains("Refused a connection: no thread to serve it");
  }));
  const int next = served();
  EXPECT_GE(next, 0);
  if (next >= 0) drop(next);
  drop(second);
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
    // The tool answers, and refuses this test, which does not carry the maker's signature.
    EXPECT_EQ(client().launchProcessViaHelperTool("/bin/true", {}, true, out, {}, {}), install::kHelperNotSuccess);
    EXPECT_NE(out.find("does not carry the maker's signature"), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(client().sendMessageToHelperTool("<action><actionType>shutdown</actionType></action>", out,
                                             install::helper_tool::kLabel),
            install::kHelperSuccess);
}

}  // namespace

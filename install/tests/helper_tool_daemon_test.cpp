// The privileged helper tool as it runs: the real tool serving as root on its socket, asked by
// local processes of an ordinary user ("nobody"): one that is not the maker's installer, and
// one signed by the maker that asks for programs that are not its own or swaps its program
// while the tool checks it. Nothing of theirs runs as root. Needs root (as CI runs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/qir/qir_interface.h"
#include "app/tests/app_test_support.h"
#include "compat/platform/settings.h"
#include "compat/xpc/xpc.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"
#include "install/helper_tool/helper_tool_protocol.h"
#include "install/tests/channel_test_support.h"
#include "tools/codesign/tests/test_pki.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

std::string built(const std::string& relative) { return std::string(std::getenv("TEST_BINARY_DIR")) + "/" + relative; }

class HelperToolDaemonTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the helper tool runs as root";
    auto nobody = compat::lookupUser("nobody");
    ASSERT_TRUE(nobody.has_value());
    nobody_.uid = nobody->uid;
    nobody_.gid = nobody->gid;
    char folder[] = "/tmp/htB.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    world_ = folder;
    ::chmod(world_.c_str(), 0755);  // the ordinary user reaches the socket and its own folder
    root_ = world_ + "/root";
    tools_ = world_ + "/tools";
    user_ = world_ + "/user";
    const std::string keys = world_ + "/keys";
    for (const std::string& dir : {root_, tools_, user_, keys}) fs::create_directories(dir);
    ::chmod(keys.c_str(), 0700);

    // The maker's signer, made now; the tool trusts its CA.
    const test_pki::Pki pki = test_pki::makePki(keys, kQirSignerIdentity, "Developer ID Application: Other Company");
    fs::create_symlink(built("tools/bin/codesign"), tools_ + "/codesign");
    fs::copy_file(pki.caPem, tools_ + "/codesign-ca.pem");

    // The user's programs: the client signed by the maker, the same client unsigned, a script.
    signed_ = user_ + "/Signed.app/Contents/MacOS/client";
    hostile_ = user_ + "/Hostile.app/Contents/MacOS/client";
    script_ = user_ + "/evil.sh";
    for (const std::string& path : {signed_, hostile_}) {
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(built("tools/bin/request_client"), path);
    }
    std::string out;
    int status = -1;
    ASSERT_TRUE(zuvu::proc::runCapture(test_pki::signCommand(built("tools/bin/codesign"), pki.maker, signed_), out,
                                       status));
    ASSERT_EQ(status, 0) << out;
    channeltest::writeScript(script_, "id -u >> '" + user_ + "/ran-script'");
    for (const auto& entry : fs::recursive_directory_iterator(user_))
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody_.uid, nobody_.gid), 0);
    ASSERT_EQ(::chown(user_.c_str(), nobody_.uid, nobody_.gid), 0);

    // The tool, serving as root below its own system root.
    socket_ = compat::xpc::servicePath(install::helper_tool::kLabel);
    socket_ = root_ + socket_.substr(compat::Settings::instance().systemRoot().size());
    if (socket_.size() >= 100) GTEST_SKIP() << "socket path too long";
    zuvu::proc::SpawnOptions options;
    options.extraEnv = {"COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_HOME_ROOT=" + compat::Settings::instance().homeRoot(),
                        "COMPAT_TOOLS_DIR=" + tools_};
    tool_ = zuvu::proc::spawnWith({built("tools/bin/") + install::helper_tool::kLabel, "--serve", "--idle-ms=-1"},
                                  options);
    ASSERT_GT(tool_, 0);
    ASSERT_TRUE(channeltest::eventually([&] {
      const int fd = compat::xpc::connectTo(socket_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }

  void TearDown() override {
    if (tool_ > 0) {
      const int fd = compat::xpc::connectTo(socket_);
      std::string ignored;
      if (fd >= 0 && compat::xpc::sendFrame(fd, "<action><actionType>shutdown</actionType></action>"))
        compat::xpc::receiveFrame(fd, ignored, 10000);
      if (fd >= 0) ::close(fd);
      zuvu::proc::waitExit(tool_);
    }
    if (!world_.empty()) fs::remove_all(world_);
    AppTest::TearDown();
  }

  static std::string action(const std::string& program, const std::vector<std::string>& args) {
    std::string cmdArgs;
    for (const std::string& a : args) cmdArgs += "<cmdArg>" + a + "</cmdArg>";
    return "<action><actionType>createProcess</actionType><actionArgs><cmdArgs>" + cmdArgs + "</cmdArgs><processPath>" +
           program + "</processPath><waitForFinish>true</waitForFinish></actionArgs></action>";
  }
  static std::vector<std::string> childArgs() { return {std::string("--pipename=") + kGuid, "--locale=en_US"}; }

  // Runs argv as the ordinary user and returns what it printed.
  std::string asNobody(const std::vector<std::string>& argv) {
    const std::string output = world_ + "/output";
    zuvu::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    zuvu::proc::SpawnOptions options;
    options.identity = &nobody_;
    options.stdoutFd = out.get();
    const pid_t pid = zuvu::proc::spawnWith(argv, options);
    if (pid < 0) return "not started";
    zuvu::proc::waitExit(pid);
    return channeltest::readText(output);
  }
  std::string ask(const std::string& client, const std::string& xml, int times = 1) {
    return asNobody({client, "--request", socket_, xml, std::to_string(times)});
  }
  std::string ranSigned(const std::string& client) const {
    return channeltest::readText(fs::path(client).parent_path().string() + "/ran-signed");
  }

  zuvu::proc::Identity nobody_;
  std::string world_, root_, tools_, user_, socket_, signed_, hostile_, script_;
  pid_t tool_ = -1;
};

TEST_F(HelperToolDaemonTest, ClientsThatAreNotTheMakersInstallerOrAskForOtherProgramsAreRefused) {
  struct Case {
    std::string name, client, program;
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {"an unsigned client, its own program", hostile_, hostile_, childArgs(), "does not carry the maker's signature"},
      {"an unsigned client, the maker's program", hostile_, signed_, childArgs(), "does not carry the maker's signature"},
      {"a signed client, a script", signed_, script_, childArgs(), "neither the requester's executable"},
      {"a signed client, a system program", signed_, fs::canonical("/bin/sh").string(), {"-c", "id"}, "neither"},
      {"a signed client, other arguments", signed_, signed_, {childArgs()[0], childArgs()[1], "--mode=blessHelper"},
       "arguments not allowed"},
  };
  for (const Case& c : cases) {
    const std::string reply = ask(c.client, action(c.program, c.args));
    EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find(c.reason), std::string::npos) << c.name << ": " << reply;
  }
  EXPECT_FALSE(fs::exists(user_ + "/ran-script"));
  EXPECT_EQ(ranSigned(hostile_), "");
  EXPECT_EQ(ranSigned(signed_), "");

  // What the tool is for still works: the signed installer has itself started as root with
  // the elevated child's arguments.
  const std::string reply = ask(signed_, action(signed_, childArgs()));
  EXPECT_NE(reply.find("<result>Success</result><retCode>0</retCode>"), std::string::npos) << reply;
  EXPECT_EQ(ranSigned(signed_), std::string("0 --pipename=") + kGuid + " --locale=en_US\n");
}

// The user keeps swapping the signed program's path between the signed file and a script
// while the signed client asks, again and again, to have that path started: whatever the
// tool opened is what it checks and starts, so the script never runs.
TEST_F(HelperToolDaemonTest, ProgramSwappedAfterTheCheckNeverRuns) {
  const std::string folder = fs::path(signed_).parent_path().string();
  const std::string keep = folder + "/signed-copy", evil = folder + "/evil";
  ASSERT_EQ(::link(signed_.c_str(), keep.c_str()), 0);
  ASSERT_EQ(::link(script_.c_str(), evil.c_str()), 0);
  fs::copy_file(signed_ + ".p7s", keep + ".p7s");  // the same content: the same signature
  const std::string output = world_ + "/requests";
  zuvu::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  zuvu::proc::SpawnOptions options;
  options.identity = &nobody_;
  options.stdoutFd = out.get();
  // The requester runs from a second name of the signed file, which the swaps leave alone.
  const pid_t requester =
      zuvu::proc::spawnWith({keep, "--request", socket_, action(signed_, childArgs()), "12"}, options);
  ASSERT_GT(requester, 0);
  const pid_t swapper = zuvu::proc::spawnWith({hostile_, "--swap", signed_, keep, evil, "60000"}, options);
  ASSERT_GT(swapper, 0);
  EXPECT_EQ(zuvu::proc::waitExit(requester), 0);
  ::kill(swapper, SIGKILL);
  zuvu::proc::waitExit(swapper);
  const std::string replies = channeltest::readText(output);
  std::istringstream lines(replies);
  int answered = 0;
  for (std::string line; std::getline(lines, line);) answered += line.find("<result>") != std::string::npos;
  EXPECT_EQ(answered, 12) << replies;
  EXPECT_FALSE(fs::exists(user_ + "/ran-script")) << replies;
  // Whatever ran, ran as the signed program with the child's arguments.
  std::istringstream ran(ranSigned(signed_));
  for (std::string line; std::getline(ran, line);)
    EXPECT_EQ(line, std::string("0 --pipename=") + kGuid + " --locale=en_US");
}

}  // namespace

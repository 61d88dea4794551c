// The privileged helper tool as it runs: the real tool serving as root on its socket, asked by
// local processes of an ordinary user ("nobody"): one that is not the maker's installer, and
// one signed by the maker that asks for programs that are not its own or swaps its program
// while the tool checks it. Nothing of theirs runs as root. Needs root (as CI runs).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/tests/handed_state.h"
#include "app/qir/qir_interface.h"
#include "app/workflow/workflow_state.h"
#include "app/tests/app_test_support.h"
#include "compat/platform/settings.h"
#include "compat/xpc/xpc.h"
#include "foundation/ipc/comm_bridge.h"
#include "foundation/process/spawn.h"
#include "foundation/system/unique_fd.h"
#include "foundation/tests/support/process_watch.h"
#include "install/helper_tool/helper_tool_protocol.h"
#include "install/tests/channel_test_support.h"
#include "tools/codesign/tests/test_pki.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The form of channel name the tool takes for an elevated child.
std::string randomGuid() {
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X%08X", random(), random() & 0xffff, random() & 0xffff,
                random() & 0xffff, random() & 0xffff, random());
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Waits, up to a minute, for what a loaded machine may take long to bring about.
template <typename Predicate>
bool waitFor(Predicate done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Makes pidfd_open fail with ENOSYS in this process and all it starts, as on a kernel without
// it. False when the kernel takes no such filter.
bool refusePidfdOpen() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program {
    static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter
  };
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// True when a child of this process can be kept from pidfd_open.
bool pidfdOpenCanBeRefused() {
  const pid_t pid = ::fork();
  if (pid == 0)
    _exit(refusePidfdOpen() && ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS ? 0 : 1);
  return pid > 0 && zuvu::proc::waitExit(pid) == 0;
}

// Starts argv, with this process's environment and env over it, where pidfd_open fails.
pid_t startWithoutPidfdOpen(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> entries = env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& x : env) replaced = replaced || x.substr(0, x.find('=')) == entry.substr(0, entry.find('='));
    if (!replaced) entries.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (refusePidfdOpen()) ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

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
    std::string folder = (std::filesystem::temp_directory_path() / "htB.XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    world_ = folder;
    ::chmod(world_.c_str(), 0755);  // the ordinary user reaches the socket and its own folder
    root_ = world_ + "/root";
    tools_ = world_ + "/tools";
    user_ = world_ + "/user";
    const std::string keys = world_ + "/keys";
    for (const std::string& dir : {root_, tools_, user_, keys}) fs::create_directories(dir);
    ::chmod(keys.c_str(), 0700);

    // The maker's signer, made now; the tool trusts its CA.
    pki_ = test_pki::makePki(keys, kQirSignerIdentity, "Developer ID Application: Other Company");
    fs::copy_file(built("tools/bin/codesign"), tools_ + "/codesign");
    fs::copy_file(pki_.caPem, tools_ + "/codesign-ca.pem");

    // The user's programs: the client signed by the maker, the same client unsigned, a script.
    signed_ = user_ + "/Signed.app/Contents/MacOS/client";
    hostile_ = user_ + "/Hostile.app/Contents/MacOS/client";
    script_ = user_ + "/evil.sh";
    for (const std::string& path : {signed_, hostile_}) {
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(built("tools/bin/request_client"), path);
    }
    ASSERT_NO_FATAL_FAILURE(sign(signed_));
    channeltest::writeScript(script_, "id -u >> '" + user_ + "/ran-script'");
    ASSERT_NO_FATAL_FAILURE(giveToNobody(user_));

    // The tool, serving as root below its own system root.
    socket_ = compat::xpc::servicePath(install::helper_tool::kLabel);
    socket_ = root_ + socket_.substr(compat::Settings::instance().systemRoot().size());
    if (socket_.size() >= 100) GTEST_SKIP() << "socket path too long";
    ASSERT_NO_FATAL_FAILURE(startServing());
  }

  // Starts the tool serving, as root, and waits until it answers.
  void startServing() {
    // What the tool starts (an elevated installer among them) keeps its services on loopback and
    // records what an install helper it starts does.
    std::vector<std::string> env = {
        "COMPAT_SYSTEM_ROOT=" + root_, "COMPAT_HOME_ROOT=" + compat::Settings::instance().homeRoot(),
        "COMPAT_TOOLS_DIR=" + tools_, "TELVOR_SERVICE_BASE_URL=http://127.0.0.1:9",
        "ZYN_SERVICE_BASE_URL=http://127.0.0.1:9", "QEV_SERVICE_BASE_URL=http://127.0.0.1:9",
        "INSTALL_HELPER_RECORD=" + world_ + "/helper-record",
        // A helper whose peer never comes (the hand-over broken) ends soon.
        "INSTALL_HELPER_CHANNEL_MS=30000"};
    env.insert(env.end(), toolEnv_.begin(), toolEnv_.end());
    const std::vector<std::string> argv{built("tools/bin/") + install::helper_tool::kLabel, "--serve",
                                        "--idle-ms=" + idleMs_};
    if (withoutPidfdOpen_) {
      tool_ = startWithoutPidfdOpen(argv, env);
    } else {
      zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kRoot);
      options.extraEnv = env;
      tool_ = startTool(argv, options);
    }
    ASSERT_GT(tool_, 0);
    ASSERT_TRUE(channeltest::eventually([&] {
      const int fd = compat::xpc::connectTo(socket_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }

  // Asks the tool to end, as a new tool being installed does, and waits for its end.
  void stopTool() {
    if (tool_ <= 0) return;
    const int fd = compat::xpc::connectTo(socket_);
    std::string ignored;
    if (fd >= 0 && compat::xpc::sendFrame(fd, "<action><actionType>shutdown</actionType></action>"))
      compat::xpc::receiveFrame(fd, ignored, 10000);
    if (fd >= 0) ::close(fd);
    zuvu::proc::waitExit(tool_);
    tool_ = -1;
  }

  void TearDown() override {
    stopTool();
    if (!world_.empty()) {
      // The channels the install helpers of elevated children opened (their names are the
      // children's own) go with the test.
      std::istringstream lines(channeltest::readText(world_ + "/helper-record"));
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("open ", 0) == 0) channels_.add(line.substr(5));
      fs::remove_all(world_);
    }
    AppTest::TearDown();
  }

  // Starts the serving tool; the pid the test waits for at its end.
  virtual pid_t startTool(const std::vector<std::string>& argv, const zuvu::proc::SpawnOptions& options) {
    return zuvu::proc::spawnWith(argv, options);
  }

  void sign(const std::string& path) {
    std::string out;
    int status = -1;
    ASSERT_TRUE(
        zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, test_pki::signCommand(built("tools/bin/codesign"), pki_.maker, path), out, status));
    ASSERT_EQ(status, 0) << out;
  }
  // Makes room for a script at the signature tool's name that runs the tool, kept beside it
  // (where the tool looks for its CA) as "codesign-real".
  void wrapCodesign() {
    fs::copy_file(built("tools/bin/codesign"), tools_ + "/codesign-real");
    fs::remove(tools_ + "/codesign");
  }
  void giveToNobody(const std::string& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody_.uid, nobody_.gid), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody_.uid, nobody_.gid), 0);
  }
  // Starts argv as the ordinary user, its output to the file output.
  pid_t startAsNobody(const std::vector<std::string>& argv, const std::string& output) {
    zuvu::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kConsoleUser);
    options.stdoutFd = out.get();
    return startAsNobody(argv, options);
  }
  // Starts argv as the ordinary user, played as the console user of a root process.
  pid_t startAsNobody(const std::vector<std::string>& argv, const zuvu::proc::SpawnOptions& options) {
    return startAs(compat::ConsoleUser{"nobody", nobody_.uid, nobody_.gid, "/"}, argv, options);
  }
  pid_t startAs(const compat::ConsoleUser& user, const std::vector<std::string>& argv,
                const zuvu::proc::SpawnOptions& options) {
    auto& settings = compat::Settings::instance();
    settings.setRootOverride(true);
    settings.setConsoleUser(user);
    const pid_t pid = zuvu::proc::spawnWith(argv, options);
    settings.setConsoleUser(std::nullopt);
    settings.setRootOverride(false);
    return pid;
  }

  static std::string action(const std::string& program, const std::vector<std::string>& args, bool wait = true) {
    std::string cmdArgs;
    for (const std::string& a : args) cmdArgs += "<cmdArg>" + a + "</cmdArg>";
    return "<action><actionType>createProcess</actionType><actionArgs><cmdArgs>" + cmdArgs + "</cmdArgs><processPath>" +
           program + "</processPath><waitForFinish>" + (wait ? "true" : "false") + "</waitForFinish></actionArgs></action>";
  }
  // The elevated child's arguments for a child that runs on for ms (and names its pid).
  static std::vector<std::string> heldChildArgs(int ms) {
    return {childArgs()[0], childArgs()[1], "--test=hold-ms=" + std::to_string(ms)};
  }
  // The pid of the signed client's held child once it runs, or -1.
  pid_t heldChild(const std::string& client) const {
    const std::string pidFile = fs::path(client).parent_path().string() + "/ran-pid";
    if (!waitFor([&] { return !channeltest::readText(pidFile).empty(); })) return -1;
    return static_cast<pid_t>(std::stol(channeltest::readText(pidFile)));
  }
  static std::vector<std::string> childArgs() { return {std::string("--pipename=") + kGuid, "--locale=en_US"}; }

  // Runs argv as the ordinary user (or user) and returns what it printed.
  std::string asNobody(const std::vector<std::string>& argv) {
    return as(compat::ConsoleUser{"nobody", nobody_.uid, nobody_.gid, "/"}, argv);
  }
  std::string as(const compat::ConsoleUser& user, const std::vector<std::string>& argv) {
    const std::string output = world_ + "/output";
    zuvu::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kConsoleUser);
    options.stdoutFd = out.get();
    const pid_t pid = startAs(user, argv, options);
    if (pid < 0) return "not started";
    zuvu::proc::waitExit(pid);
    return channeltest::readText(output);
  }
  std::string ask(const std::string& client, const std::string& xml, int times = 1) {
    return asNobody({client, "--request", socket_, xml, std::to_string(times)});
  }
  // A second ordinary user, with no name in the password database.
  static compat::ConsoleUser otherUser() { return {"other", 65533, 65533, "/"}; }
  // Lays out the family installer where the tool looks for it (kept in family_): the maker's
  // signed program, root's.
  void layOutFamilyInstaller() {
    auto& settings = compat::Settings::instance();
    const std::string systemRoot = settings.systemRoot();
    settings.setSystemRoot(root_);
    family_ = install::helper_tool::familyInstallerPath();
    settings.setSystemRoot(systemRoot);
    ASSERT_FALSE(family_.empty());
    fs::create_directories(fs::path(family_).parent_path());
    fs::copy_file(built("tools/bin/request_client"), family_);
    ASSERT_NO_FATAL_FAILURE(sign(family_));
  }
  // Lays out below road what the user's installation runs from: the signed installer
  // ("dist/Install.app/Contents/MacOS/Install", kept in installer_) and, where it looks for the
  // install helper first, the signed helper at ElevationManager/<helperName>.
  void layOutInstallation(const std::string& road, const std::string& helperName) {
    installer_ = road + "/dist/Install.app/Contents/MacOS/Install";
    const std::string helper = road + "/ElevationManager/" + helperName;
    fs::create_directories(fs::path(installer_).parent_path());
    fs::create_directories(fs::path(helper).parent_path());
    fs::copy_file(built("installer/Install"), installer_);
    fs::copy_file(built("tools/bin/Dizev Udororazu"), helper);
    ASSERT_NO_FATAL_FAILURE(sign(installer_));
    ASSERT_NO_FATAL_FAILURE(sign(helper));
  }
  // The elevated road as the ordinary user takes it: the parent waits on a new channel and asks
  // the root child for the administrator-only state (then takes the install helper over for the
  // desktop service on helperChannel and serviceChannel), and the user's request has the tool
  // start install as root for that channel. The tool's reply; the parent's exit status and
  // lines in parentExit and parentLines.
  std::string elevatedRoad(const std::string& install, const std::string& helperChannel,
                           const std::string& serviceChannel, int& parentExit, std::string& parentLines) {
    const std::string guid = channels_.add(randomGuid()), parentOut = world_ + "/parent";
    const pid_t parent =
        startAsNobody({built("tools/bin/elevation_parent"), guid, std::to_string(POST_OLU_INSTALL_ADMIN),
                       std::to_string(POST_OLU_INSTALL_PARENT), helperChannel, "600", serviceChannel},
                      parentOut);
    if (parent < 0) return "no parent";
    const std::string reply = asNobody({signed_, "--exec-after-connect", socket_,
                                        action(install, {"--pipename=" + guid, "--locale=en_US"}), install});
    parentExit = zuvu::proc::waitExit(parent);
    parentLines = channeltest::readText(parentOut);
    return reply;
  }

  std::string ranSigned(const std::string& client) const {
    return channeltest::readText(fs::path(client).parent_path().string() + "/ran-signed");
  }

  std::string idleMs_ = "-1";  // the tool's idle end, set before SetUp
  std::vector<std::string> toolEnv_;  // more of the tool's environment, set before SetUp
  bool withoutPidfdOpen_ = false;     // the tool runs where pidfd_open fails, set before SetUp
  std::string family_;                // the family installer, once laid out
  test_pki::Pki pki_;
  zuvu::proc::Identity nobody_;
  std::string world_, root_, tools_, user_, socket_, signed_, hostile_, script_;
  pid_t tool_ = -1;
  std::string installer_;  // the user's installation's installer, laid out by the test
  channeltest::ChannelFolders channels_;  // removed after TearDown, with the test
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
  zuvu::proc::SpawnOptions options(zuvu::proc::RunAs::kConsoleUser);
  options.stdoutFd = out.get();
  // The requester runs from a second name of the signed file, which the swaps leave alone.
  const pid_t requester = startAsNobody({keep, "--request", socket_, action(signed_, childArgs()), "12"}, options);
  ASSERT_GT(requester, 0);
  const pid_t swapper = startAsNobody({hostile_, "--swap", signed_, keep, evil, "60000"}, options);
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

// The whole road an ordinary user may take to a root child of their own: a copy of the signed
// installer in their own folder; the process that connected to the tool execs that installer
// (held where a debugger would hold it), so the tool's checks of its peer pass and the tool
// starts the installer as root for the user's channel; the user plays the parent on that
// channel and asks for the administrator-only state that starts the install helper, which is
// looked for beside the bundle first, in the user's folder. Each time root checks a copy of
// that helper, the helper's path is made to name a script before the check runs (by the
// signature tool itself, so it happens every time, not by luck): root starts only what it
// checked, so the script never runs, and the helper that runs is the signed one.
TEST_F(HelperToolDaemonTest, AnElevatedChildPlayedByAnOrdinaryUserRunsNothingOfTheirs) {
  const std::string road = world_ + "/road";
  const std::string helpers = road + "/ElevationManager";
  const std::string helper = helpers + "/Dizev Udororazu";
  ASSERT_NO_FATAL_FAILURE(layOutInstallation(road, "signed"));
  fs::copy_file(helpers + "/signed.p7s", helper + ".p7s");  // the same content: the same signature
  const std::string marker = road + "/ran-script";
  channeltest::writeScript(helpers + "/evil", "id -u >> '" + marker + "'");
  ASSERT_NO_FATAL_FAILURE(giveToNobody(road));

  const std::string swaps = world_ + "/swaps";
  wrapCodesign();
  channeltest::writeScript(tools_ + "/codesign",
                           "for last in \"$@\"; do :; done\n"
                           "case \"$1 $last\" in \"--verbose \"*/private.*/'Dizev Udororazu')\n"
                           "  ln -f '" + helpers + "/evil' '" + helper + ".swap' && mv -f '" + helper + ".swap' '" +
                               helper + "' && echo swapped >> '" + swaps + "';;\n"
                           "esac\n"
                           "exec '" + tools_ + "/codesign-real' \"$@\"");
  const std::string record = world_ + "/helper-record";
  // The swap happens at every check, so one try shows what any would.
  constexpr int kTries = 1;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    fs::remove(helper);
    ASSERT_EQ(::link((helpers + "/signed").c_str(), helper.c_str()), 0);
    const std::string helperChannel = channels_.add(CommBridge::makeChannelName());
    const std::string serviceChannel = channels_.add(CommBridge::makeChannelName());
    int parentExit = -1;
    std::string parentLines;
    const std::string reply = elevatedRoad(installer_, helperChannel, serviceChannel, parentExit, parentLines);
    // The root child ran the state the user asked for and went on to the parent's next one; the
    // signed helper it started went on to the parent, which took it over for the service and,
    // as the service, left it, which ends it.
    EXPECT_NE(reply.find("<result>Success</result>"), std::string::npos) << attempt << ": " << reply;
    EXPECT_NE(parentLines.find(std::to_string(POST_OLU_INSTALL_PARENT)), std::string::npos)
        << attempt << ": " << parentLines;
    // The helper's record is waited for only when the parent got through.
    ASSERT_EQ(parentExit, 0) << attempt << ": " << parentLines;
    ASSERT_TRUE(waitFor([&] { return channeltest::readText(record).find("closed") != std::string::npos; }))
        << channeltest::readText(record);
    EXPECT_FALSE(fs::exists(marker)) << attempt << ": the script ran, as " << channeltest::readText(marker);
  }
  // The helper's path named the script after each check, and the checked helper ran each time:
  // it proved itself to the child, the parent and the service.
  EXPECT_EQ(occurrences(channeltest::readText(swaps), "swapped"), static_cast<size_t>(kTries));
  EXPECT_EQ(occurrences(channeltest::readText(record), "auth ok"), static_cast<size_t>(3 * kTries))
      << channeltest::readText(record);
  std::istringstream lines(channeltest::readText(record));
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.find("bad tokens"), std::string::npos) << line;
}

// The elevated road of an ordinary user's installation to its end: the root child starts the
// install helper, proves itself to it on a channel of root's alone and hands it over to the
// parent's install-helper channel; the parent, the user who asked for the elevation, does its
// own handshake there and re-initialises the helper for the desktop service, which does the
// same. The helper stays root, yet takes the parent's and the service's channels as that
// user's: their folders and pipes are that user's, made as that user, 0700 and 0600.
TEST_F(HelperToolDaemonTest, TheRootChildHandsTheInstallHelperOverToTheOrdinaryUsersParent) {
  const std::string road = world_ + "/road";
  ASSERT_NO_FATAL_FAILURE(layOutInstallation(road, "Dizev Udororazu"));
  ASSERT_NO_FATAL_FAILURE(giveToNobody(road));
  const std::string helperChannel = channels_.add(CommBridge::makeChannelName());
  const std::string serviceChannel = channels_.add(CommBridge::makeChannelName());
  int parentExit = -1;
  std::string parentLines;
  const std::string reply = elevatedRoad(installer_, helperChannel, serviceChannel, parentExit, parentLines);
  EXPECT_NE(reply.find("<result>Success</result>"), std::string::npos) << reply;
  EXPECT_EQ(parentLines, std::to_string(POST_OLU_INSTALL_PARENT) +
                             "\nhandshake ok\nreinit sent\nservice handshake ok\n");
  ASSERT_EQ(parentExit, 0) << parentLines;  // else the helper's record is not waited for
  const std::string record = world_ + "/helper-record";
  ASSERT_TRUE(waitFor([&] { return channeltest::readText(record).find("closed") != std::string::npos; }))
      << channeltest::readText(record);
  const std::string lines = channeltest::readText(record);
  const size_t handedOver = lines.find("\nreinit " + helperChannel + "\n");
  ASSERT_NE(handedOver, std::string::npos) << lines;
  EXPECT_EQ(lines.substr(handedOver + 1), "reinit " + helperChannel + "\nopen " + helperChannel +
                                              "\nauth ok\nreinit " + serviceChannel + "\nopen " + serviceChannel +
                                              "\nauth ok\nclosed\n");
  for (const std::string& name : {helperChannel, serviceChannel}) {
    const std::string folder = "/tmp/kwz.CB." + name;
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == nobody_.uid && (st.st_mode & 0777) == 0700) << folder;
    for (const char* suffix : {"_IN", "_OUT"}) {
      const std::string fifo = folder + "/" + name + suffix;
      ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << fifo;
      EXPECT_TRUE(S_ISFIFO(st.st_mode) && st.st_uid == nobody_.uid && (st.st_mode & 0777) == 0600) << fifo;
    }
  }
}

// The library the child's launch may carry is copied only into the requester's own folders.
// A second name of the user's signed client in a sticky folder that all users share, beside
// another user's "resources": that user's library is left alone and nothing of root's appears.
TEST_F(HelperToolDaemonTest, TheLibraryIsNeverCopiedIntoAFolderTheRequesterDoesNotOwn) {
  const std::string shared = world_ + "/shared";
  fs::create_directories(shared + "/resources");
  ::chmod(shared.c_str(), 01777);
  const std::string victim = shared + "/resources/OrvixQIR.dylib";
  std::ofstream(victim) << "another user's";
  constexpr uid_t kOtherUser = 4242;
  ASSERT_EQ(::chown((shared + "/resources").c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(::chown(victim.c_str(), kOtherUser, kOtherUser), 0);
  const std::string library = user_ + "/resources/OrvixQIR.dylib";  // beside the user's application
  fs::create_directories(fs::path(library).parent_path());
  std::ofstream(library) << "the user's";
  ASSERT_NO_FATAL_FAILURE(giveToNobody(user_));
  const std::string second = shared + "/client";  // with its signature beside it
  ASSERT_EQ(asNobody({"/bin/ln", signed_, signed_ + ".p7s", shared}), "");
  ASSERT_TRUE(fs::exists(second));

  std::string xml = action(second, childArgs());
  const std::string dependency = "<dependencies><file><source>" + library +
                                 "</source><destination>resources</destination></file></dependencies>";
  xml.insert(xml.find("</actionArgs>"), dependency);
  const std::string reply = ask(signed_, xml);
  EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("is not the requester's own"), std::string::npos) << reply;
  EXPECT_EQ(channeltest::readText(victim), "another user's");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(ranSigned(second), "");

  // In the user's own folder the library is copied, and it is theirs.
  std::string own = action(signed_, childArgs());
  own.insert(own.find("</actionArgs>"), dependency);
  EXPECT_NE(ask(signed_, own).find("<result>Success</result>"), std::string::npos);
  const std::string copied = fs::path(signed_).parent_path().string() + "/resources/OrvixQIR.dylib";
  EXPECT_EQ(channeltest::readText(copied), "the user's");
  ASSERT_EQ(::stat(copied.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_.uid);
}

// A requester whose executable is mostly holes (2 GiB long, a few blocks on disk) is refused
// before any of it is copied for its check.
TEST_F(HelperToolDaemonTest, ASparseRequesterIsRefusedWithoutBeingWrittenOut) {
  const std::string sparse = user_ + "/Sparse.app/Contents/MacOS/client";
  fs::create_directories(fs::path(sparse).parent_path());
  fs::copy_file(signed_, sparse);
  fs::resize_file(sparse, uintmax_t{2} << 30);
  ASSERT_NO_FATAL_FAILURE(giveToNobody(user_));
  const std::string reply = ask(sparse, action(sparse, childArgs()));
  EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("too large or sparse to check"), std::string::npos) << reply;
  EXPECT_EQ(ranSigned(sparse), "");
}

// The names of the entries of the temporary folders root uses (the system's, and TMPDIR when
// set) that hold a file or folder named `name`: a private copy made for a check, left behind.
std::set<std::string> copiesNamed(const std::string& name) {
  std::set<std::string> found;
  std::set<std::string> folders{"/tmp"};
  if (const char* tmp = std::getenv("TMPDIR")) folders.insert(tmp);
  for (const std::string& folder : folders) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (entry.is_directory(error) && !entry.is_symlink(error) && fs::exists(entry.path() / name, error))
        found.insert(entry.path().string());
  }
  return found;
}

// What a process has written so far, all its writes counted, in bytes.
long long bytesWrittenBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);)
    if (line.rfind("wchar:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// An unsigned requester whose signature is a folder of 32 names of one 8 MiB file: the tool
// refuses it without copying any of it, and leaves nothing of it behind in a temporary folder.
TEST_F(HelperToolDaemonTest, ASignatureThatIsAFolderOfHardLinksIsRefusedWithNothingWrittenOrLeft) {
  // A name of its own, so that copies of other tests' requesters are not taken for its own.
  const std::string requester = user_ + "/Hoard.app/Contents/MacOS/hoard";
  fs::create_directories(fs::path(requester).parent_path());
  fs::copy_file(hostile_, requester);
  const std::string signature = requester + ".p7s";
  const std::string big = user_ + "/big";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string mebibyte(size_t{1} << 20, 'x');
    for (int i = 0; i < 8; ++i) out << mebibyte;
  }
  fs::create_directories(signature);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(::link(big.c_str(), (signature + "/" + std::to_string(i)).c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(giveToNobody(user_));
  const long long written = bytesWrittenBy(tool_);
  ASSERT_GE(written, 0);

  const std::string reply = ask(requester, action(requester, childArgs()));
  EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << reply;
  EXPECT_NE(reply.find("is not a regular file"), std::string::npos) << reply;
  // Far less than one of the linked files: log lines and the reply.
  EXPECT_LT(bytesWrittenBy(tool_) - written, 1 << 20);
  for (const char* name : {"hoard", "hoard.p7s"}) EXPECT_EQ(copiesNamed(name), std::set<std::string>{}) << name;
  EXPECT_EQ(ranSigned(requester), "");
}

// The user writes into their own program once the tool has checked it, while the tool is still
// on its way to the start (the requester, which ran it, is gone by then, so the file may be
// written): what runs as root is the content that was checked, never what was written.
TEST_F(HelperToolDaemonTest, WhatTheUserWritesIntoTheProgramAfterItsCheckNeverRuns) {
  const std::string program = user_ + "/Written.app/Contents/MacOS/client";
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file(signed_, program);
  fs::copy_file(signed_ + ".p7s", program + ".p7s");
  ASSERT_NO_FATAL_FAILURE(giveToNobody(user_));
  const uintmax_t size = fs::file_size(program);

  // Every check the tool makes is noted by the folder of the copy it checks; the check of the
  // second copy (the program's, made after the requester's) waits until the test lets it go.
  const std::string checks = world_ + "/checks", go = world_ + "/go";
  wrapCodesign();
  channeltest::writeScript(tools_ + "/codesign",
                           "for last in \"$@\"; do :; done\n"
                           "dirname \"$last\" >> '" + checks + "'\n"
                           "if [ \"$(sort -u '" + checks + "' | wc -l)\" -ge 2 ]; then\n"
                           "  while [ ! -e '" + go + "' ]; do sleep 0.05; done\n"
                           "fi\n"
                           "exec '" + tools_ + "/codesign-real' \"$@\"");
  struct Release {
    std::string go;
    ~Release() { std::ofstream touch(go); }  // a test that ends early never leaves the tool waiting
  } release{go};
  auto folders = [&] {
    std::istringstream lines(channeltest::readText(checks));
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.insert(line);
    return seen.size();
  };

  const pid_t requester =
      startAsNobody({program, "--request", socket_, action(program, childArgs()), "1"}, world_ + "/reply");
  ASSERT_GT(requester, 0);
  ASSERT_TRUE(waitFor([&] { return folders() >= 2; })) << channeltest::readText(checks);
  ::kill(requester, SIGKILL);
  zuvu::proc::waitExit(requester);
  EXPECT_EQ(asNobody({"/bin/sh", "-c", "printf 0123456789abcdef >> '" + program + "'"}), "");
  ASSERT_EQ(fs::file_size(program), size + 16);
  std::ofstream(go, std::ios::app).close();

  const std::string folder = fs::path(program).parent_path().string();
  ASSERT_TRUE(waitFor([&] { return !channeltest::readText(folder + "/ran-bytes").empty(); }));
  EXPECT_EQ(channeltest::readText(folder + "/ran-bytes"), std::to_string(size) + "\n");
  EXPECT_EQ(ranSigned(program), std::string("0 --pipename=") + kGuid + " --locale=en_US\n");
}

// One user opens sixteen connections and sends nothing: the tool serves that user only a few of
// them, closes those within seconds, and meanwhile serves others.
TEST_F(HelperToolDaemonTest, SilentConnectionsOfOneUserShutNobodyOut) {
  const std::string output = world_ + "/held";
  const pid_t holder = startAsNobody({signed_, "--hold", socket_, "16", "60000"}, output);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(channeltest::eventually([&] { return channeltest::readText(output).rfind("held\n", 0) == 0; }));
  // Root (no maker's installer) is still answered rather than shut out.
  const int fd = compat::xpc::connectTo(socket_);
  ASSERT_GE(fd, 0);
  std::string reply;
  ASSERT_TRUE(compat::xpc::sendFrame(fd, action(signed_, childArgs())));
  EXPECT_EQ(compat::xpc::receiveFrame(fd, reply, 30000), compat::xpc::Receive::kFrame);
  EXPECT_NE(reply.find("does not carry the maker's signature"), std::string::npos) << reply;
  ::close(fd);
  EXPECT_EQ(zuvu::proc::waitExit(holder), 0);
  std::string expected = "held\n";
  for (int i = 0; i < 16; ++i) expected += "closed\n";
  EXPECT_EQ(channeltest::readText(output), expected);
}

// An ordinary user asks for a second elevated installer while the first still runs: it is
// refused with the reason, and served again once the first has ended.
TEST_F(HelperToolDaemonTest, OneUserHasOneElevatedChildAtATime) {
  const std::string first = ask(signed_, action(signed_, heldChildArgs(600000), false));
  ASSERT_NE(first.find("<result>Success</result>"), std::string::npos) << first;
  const pid_t held = heldChild(signed_);
  ASSERT_GT(held, 0);
  struct Kill {
    pid_t pid;
    ~Kill() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } kill{held};
  for (bool wait : {true, false}) {
    const std::string second = ask(signed_, action(signed_, childArgs(), wait));
    EXPECT_NE(second.find("<result>Fail</result>"), std::string::npos) << second;
    EXPECT_NE(second.find("an elevated installer started for this user still runs"), std::string::npos) << second;
  }
  ASSERT_EQ(::kill(held, SIGKILL), 0);
  kill.pid = -1;
  ASSERT_TRUE(waitFor([&] { return ::kill(held, 0) != 0; }));  // the tool has reaped it
  const std::string third = ask(signed_, action(signed_, childArgs()));
  EXPECT_NE(third.find("<result>Success</result><retCode>0</retCode>"), std::string::npos) << third;
  EXPECT_EQ(occurrences(ranSigned(signed_), "\n"), 2u) << ranSigned(signed_);
}

// The daemon blessed from the terminal of an ordinary user (uid 65533) who holds it: that
// user's keys, hang-up and making the daemon's group the foreground neither stop nor end the
// daemon, nor the elevated child another ordinary user (nobody) asked it for.
struct TerminalCase {
  const char* name;
  bool ownJob;      // the daemon started as a job of its own (in the background), not in the foreground group
  // The holder makes the daemon's group the terminal's foreground first (a stop key reaches only
  // such a job: the holder's own group, whose parent is outside the session, ignores it).
  bool foreground;
  char key;         // typed at the terminal; 0: the terminal hangs up
};

class HelperToolDaemonTerminalTest : public HelperToolDaemonTest, public testing::WithParamInterface<TerminalCase> {
 protected:
  static constexpr uid_t kHolder = 65533;

  // Blessing from the holder's prompt: the holder leads a session on a pty and starts the tool
  // as root (as pkexec does) with the terminal as its standard descriptors, then takes its own
  // ids and does what the test asks of it. The holder's pid is what the test waits for.
  pid_t startTool(const std::vector<std::string>& argv, const zuvu::proc::SpawnOptions& options) override {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) return -1;
    const std::string terminal = ::ptsname(master_.get());
    if (::chown(terminal.c_str(), kHolder, kHolder) != 0) return -1;
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> extra = options.extraEnv;
    extra.push_back("PKEXEC_UID=" + std::to_string(kHolder));
    const std::vector<std::string> kept = handed::environmentWith(extra);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : kept) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const bool ownJob = GetParam().ownJob;
    // The tool the holder leaves behind as its session ends becomes the test's, to be waited for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      ::setsid();
      const int tty = ::open(terminal.c_str(), O_RDWR);  // the holder's controlling terminal
      if (tty < 0) ::_exit(126);
      // The holder, like a shell, takes none of its terminal's signals itself.
      sigset_t shell, before;
      sigemptyset(&shell);
      for (int signal : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP, SIGTTIN, SIGTTOU}) sigaddset(&shell, signal);
      ::sigprocmask(SIG_BLOCK, &shell, &before);
      const pid_t tool = ::fork();
      if (tool == 0) {
        if (ownJob) ::setpgid(0, 0);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(tty, fd);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
      }
      if (ownJob) ::setpgid(tool, tool);
      const gid_t gid = kHolder;
      if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(kHolder, kHolder, kHolder) != 0)
        ::_exit(125);
      // Asked for a pid: makes its group the terminal's foreground and answers with errno (0: done).
      // Asked for 0: ends, as a shell does when its terminal hangs up; its session ends with it.
      for (pid_t asked = 0; ::read(commands[0], &asked, sizeof asked) == sizeof asked;) {
        if (asked == 0) ::_exit(0);
        const int answer = ::tcsetpgrp(tty, ::getpgid(asked)) == 0 ? 0 : errno;
        if (::write(answers[1], &answer, sizeof answer) != sizeof answer) break;
      }
      int status = 0;
      ::waitpid(tool, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(commands[0]);
    ::close(answers[1]);
    commands_.reset(commands[1]);
    answers_.reset(answers[0]);
    return holder;
  }

  void TearDown() override {
    commands_.reset();
    // A daemon the terminal stopped (the fault) goes on, to be ended.
    if (serving_ > 0) ::kill(serving_, SIGCONT);
    HelperToolDaemonTest::TearDown();
  }

  // The process serving the socket.
  pid_t servingPid() {
    zuvu::UniqueFd fd(compat::xpc::connectTo(socket_));
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (!fd.valid() || ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
    return serving_ = peer.pid;
  }
  // The holder's answer to making pid's group the foreground (errno; 0: done).
  int holderForegrounds(pid_t pid) {
    int answer = -1;
    if (::write(commands_.get(), &pid, sizeof pid) != sizeof pid) return -1;
    return ::read(answers_.get(), &answer, sizeof answer) == sizeof answer ? answer : -1;
  }
  // Types key at the terminal and waits for its echo ("^Z", "^C"): the terminal has then sent
  // its signal.
  bool typed(char key) {
    if (::write(master_.get(), &key, 1) != 1) return false;
    const std::string echo{'^', static_cast<char>(key + '@')};
    std::string shown;
    return testwatch::eventually([&] {
      struct pollfd ready {master_.get(), POLLIN, 0};
      char buffer[512];
      if (::poll(&ready, 1, 0) > 0) {
        const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<size_t>(n));
      }
      return shown.find(echo) != std::string::npos;
    });
  }

  zuvu::UniqueFd master_, commands_, answers_;
  pid_t serving_ = -1;
};

TEST_P(HelperToolDaemonTerminalTest, TheBlessingUsersTerminalNeitherStopsNorEndsTheDaemonOrAnotherUsersChild) {
  const TerminalCase& c = GetParam();
  const std::string first = ask(signed_, action(signed_, heldChildArgs(600000), false));
  ASSERT_NE(first.find("<result>Success</result>"), std::string::npos) << first;
  const pid_t held = heldChild(signed_);
  ASSERT_GT(held, 0);
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill{held};
  const pid_t daemon = servingPid();
  ASSERT_GT(daemon, 0);
  // Made the foreground only where the daemon's group is in the holder's session.
  if (c.foreground) holderForegrounds(daemon);
  if (c.key != 0) {
    ASSERT_TRUE(typed(c.key));
  } else {
    // The terminal hangs up and the holder's session ends with it; the tool is then the test's.
    master_.reset();
    const pid_t end = 0;
    ASSERT_EQ(::write(commands_.get(), &end, sizeof end), static_cast<ssize_t>(sizeof end));
    ASSERT_EQ(zuvu::proc::waitExit(tool_), 0);
    tool_ = daemon;
  }
  const std::string second = ask(signed_, action(signed_, childArgs(), false));
  EXPECT_NE(second.find("an elevated installer started for this user still runs"), std::string::npos) << second;
  EXPECT_EQ(::kill(held, 0), 0) << "the other user's child was ended";
  EXPECT_NE(testwatch::stateOf(held), 'T') << "the other user's child was stopped";
  EXPECT_NE(testwatch::stateOf(daemon), 'T') << "the daemon was stopped";
}

INSTANTIATE_TEST_SUITE_P(
    KeysAndHangUp, HelperToolDaemonTerminalTest,
    testing::Values(TerminalCase{"InterruptKeyInTheForeground", false, false, '\x03'},
                    TerminalCase{"HangUp", false, false, 0},
                    TerminalCase{"InterruptKeyOnceMadeTheForeground", true, true, '\x03'},
                    TerminalCase{"StopKeyOnceMadeTheForeground", true, true, '\x1a'}),
    [](const testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });

// The tool with an idle end of a few seconds: a request that waits for a child the user keeps
// running does not keep the tool alive past its idle end; the request is answered as it ends.
class HelperToolDaemonIdleTest : public HelperToolDaemonTest {
 protected:
  void SetUp() override {
    idleMs_ = "10000";
    HelperToolDaemonTest::SetUp();
  }
};

TEST_F(HelperToolDaemonIdleTest, WaitingForAChildDoesNotKeepTheToolFromItsIdleEnd) {
  const std::string output = world_ + "/reply";
  const pid_t requester = startAsNobody({signed_, "--request", socket_, action(signed_, heldChildArgs(600000)), "1"}, output);
  ASSERT_GT(requester, 0);
  const pid_t held = heldChild(signed_);
  struct Kill {
    pid_t requester, held;
    ~Kill() {
      if (held > 0) ::kill(held, SIGKILL);
      if (requester > 0) {
        ::kill(requester, SIGKILL);
        zuvu::proc::waitExit(requester);
      }
    }
  } kill{requester, held};
  ASSERT_GT(held, 0);
  bool ended = false;
  for (int i = 0; i < 90 * 20 && !ended; ++i) {
    ended = ::waitpid(tool_, nullptr, WNOHANG) == tool_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "the tool still serves 90 s after its last request";
  if (!ended) return;
  tool_ = -1;
  EXPECT_EQ(zuvu::proc::waitExit(requester), 0);
  kill.requester = -1;
  const std::string reply = channeltest::readText(output);
  EXPECT_NE(reply.find("still runs as the tool ends"), std::string::npos) << reply;
  EXPECT_EQ(::kill(held, 0), 0) << "the child is the user's to end, not the tool's";
}

// The tool started by root while another user is at the console (the login uid and the
// environment it was blessed with are root's): what it starts for an ordinary user's request,
// the elevated installer or the family installer, is that user's, whose hand-over goes to that
// user's session and logs to that user's home, never to the one who blessed the tool. A
// requester the password database does not know gets a child that belongs to nobody.
class HelperToolDaemonBlessedByRootTest : public HelperToolDaemonTest {
 protected:
  void SetUp() override {
    toolEnv_ = {"COMPAT_CONSOLE_USER=root"};
    HelperToolDaemonTest::SetUp();
  }
};

TEST_F(HelperToolDaemonBlessedByRootTest, WhatTheToolStartsForARequesterIsTheRequesters) {
  ASSERT_NO_FATAL_FAILURE(layOutFamilyInstaller());
  struct Case {
    const char* name;
    bool family;
    compat::ConsoleUser requester;
    std::string console;
  } cases[] = {
      {"the elevated installer, a user with a name", false, {"nobody", nobody_.uid, nobody_.gid, "/"},
       std::to_string(nobody_.uid)},
      {"the elevated installer, a user without a name", false, otherUser(), "none"},
      {"the family installer, a user with a name", true, {"nobody", nobody_.uid, nobody_.gid, "/"},
       std::to_string(nobody_.uid)},
      {"the family installer, a user without a name", true, otherUser(), "none"},
  };
  for (const Case& c : cases) {
    const std::string program = c.family ? family_ : signed_;
    const std::string record = fs::path(program).parent_path().string() + "/ran-console";
    fs::remove(record);
    const std::string reply =
        as(c.requester, {signed_, "--request", socket_,
                         action(program, c.family ? std::vector<std::string>{"--mode=blessHelper"} : childArgs()), "1"});
    EXPECT_NE(reply.find("<result>Success</result><retCode>0</retCode>"), std::string::npos) << c.name << ": " << reply;
    EXPECT_EQ(channeltest::readText(record), c.console + "\n") << c.name;
  }
}

// The family installer, which hands over in its requester's session, runs once at a time for one
// requester: a second request is refused while the first runs, even from the tool that the
// first run put in its place when it blessed the tool anew. Another user is served meanwhile,
// and so is the requester whose own elevated installer still runs (as it does while the
// installer asks for the family installer).
TEST_F(HelperToolDaemonTest, OneUserHasOneFamilyInstallerRunAtATimeWhateverToolServes) {
  ASSERT_NO_FATAL_FAILURE(layOutFamilyInstaller());
  const std::string folder = fs::path(family_).parent_path().string();
  const std::string bless = action(family_, {"--mode=blessHelper"}, false);
  std::ofstream(folder + "/hold-ms") << "600000";
  std::vector<pid_t> held;
  struct Kill {
    std::vector<pid_t>& pids;
    ~Kill() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
  } kill{held};
  auto heldRun = [&] {
    const pid_t pid = heldChild(family_);
    fs::remove(folder + "/ran-pid");
    if (pid > 0) held.push_back(pid);
    return pid;
  };
  auto succeeded = [](const std::string& reply) { return reply.find("<result>Success</result>") != std::string::npos; };
  const std::string refusal = "the family installer started for this user still runs";

  // The requester's elevated installer runs on while the family installer is asked for.
  const std::string child = ask(signed_, action(signed_, heldChildArgs(600000), false));
  ASSERT_TRUE(succeeded(child)) << child;
  const pid_t installer = heldChild(signed_);
  ASSERT_GT(installer, 0);
  held.push_back(installer);
  const std::string first = ask(signed_, bless);
  ASSERT_TRUE(succeeded(first)) << first;
  const pid_t run = heldRun();
  ASSERT_GT(run, 0);
  const std::string again = ask(signed_, bless);
  EXPECT_NE(again.find(refusal), std::string::npos) << again;
  const std::string other = as(otherUser(), {signed_, "--request", socket_, bless, "1"});
  EXPECT_TRUE(succeeded(other)) << other;
  EXPECT_GT(heldRun(), 0);

  ASSERT_NO_FATAL_FAILURE(stopTool());
  ASSERT_NO_FATAL_FAILURE(startServing());
  const std::string replaced = ask(signed_, bless);
  EXPECT_NE(replaced.find(refusal), std::string::npos) << replaced;

  // Once that run has ended the requester is served again.
  fs::remove(folder + "/hold-ms");
  ASSERT_EQ(::kill(run, SIGKILL), 0);
  std::string last;
  EXPECT_TRUE(waitFor([&] { return succeeded(last = ask(signed_, bless)); })) << last;
}

// Where pidfd_open fails (an older kernel, no descriptor left), the one-child rule cannot follow
// the elevated installer it started: the installer is ended and the request refused, with the
// reason, every time; nothing runs on unbounded.
class HelperToolDaemonWithoutPidfdTest : public HelperToolDaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() == 0 && !pidfdOpenCanBeRefused()) GTEST_SKIP() << "no seccomp filter can be set here";
    withoutPidfdOpen_ = true;
    HelperToolDaemonTest::SetUp();
  }
};

TEST_F(HelperToolDaemonWithoutPidfdTest, AnElevatedInstallerThatCannotBeFollowedIsEndedAndRefused) {
  for (int round = 0; round < 2; ++round) {
    const std::string reply = ask(signed_, action(signed_, heldChildArgs(600000), false));
    EXPECT_NE(reply.find("<result>Fail</result>"), std::string::npos) << round << ": " << reply;
    EXPECT_NE(reply.find("cannot be followed to its end"), std::string::npos) << round << ": " << reply;
  }
  // Whatever of it began has been ended.
  const std::string pidFile = fs::path(signed_).parent_path().string() + "/ran-pid";
  const std::string pid = channeltest::readText(pidFile);
  if (!pid.empty()) {
    EXPECT_TRUE(waitFor([&] { return ::kill(std::stoi(pid), 0) != 0; })) << pid;
  }
}

}  // namespace

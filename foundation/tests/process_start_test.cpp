// The one process starter, as root with an ordinary user (uid 65534) at the console: what root
// starts for the person at the console runs as that user, outside root's session, terminal,
// descriptors, folder and environment; with nobody at the console nothing starts; root starts as
// root only a program only root can change.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "compat/platform/root_session.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/process/process_utils.h"
#include "foundation/process/held_for_start.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/open_url.h"
#include "foundation/system/qev_utils.h"
#include "foundation/system/unique_fd.h"
#include "compat/platform/tests/handed_state.h"
#include "foundation/tests/support/process_watch.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using compat::test::kOtherUid;
using testwatch::eventually;
using testwatch::returnsByItself;
using testwatch::stateOf;
using zuvu::proc::RunAs;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record a stand-in wrote ("name=value" lines; environment entries keyed "env:NAME").
std::map<std::string, std::string> parseRecord(const std::string& text) {
  std::map<std::string, std::string> record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const bool env = line.rfind("env:", 0) == 0;
    const std::string entry = env ? line.substr(4) : line;
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    record[(env ? "env:" : "") + entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return record;
}

// Waits for a record of a start that is not waited for; empty when none comes.
std::string waitForRecord(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return readAll(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

std::string tools() { return std::string(std::getenv("TEST_BINARY_DIR")) + "/tools/bin"; }

// Fields 6 and 7 of /proc/<pid>/stat: session and controlling terminal.
std::pair<std::string, std::string> sessionAndTerminal(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  return {session, tty};
}

class ProcessStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "plays root with an ordinary user at the console";
    ASSERT_FALSE(dir.path().empty());
    fs::permissions(dir.path(), fs::perms(0755));
    home = dir.sub("home");
    fs::create_directory(home);
    auto& settings = compat::Settings::instance();
    // This test plays root, and says so.
    settings.setRootOverride(true);
    ASSERT_TRUE(compat::test::makeOtherUsersHome(home));
    settings.setToolsDir(tools());
    record = home + "/record";
    // Root's own environment, none of which may reach the user's program.
    for (const auto& [name, value] : kRootsEnvironment) {
      const char* before = std::getenv(name);
      saved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      ::setenv(name, value, 1);
    }
    ::setenv("BROWSER_STANDIN_RECORD", record.c_str(), 1);
    // Root holds supplementary groups of its own, and the starting thread holds signals and
    // ignores SIGPIPE (as the installer does): none of it is the user's program's.
    savedGroups.resize(static_cast<size_t>(::getgroups(0, nullptr)));
    ASSERT_EQ(::getgroups(static_cast<int>(savedGroups.size()), savedGroups.data()), static_cast<int>(savedGroups.size()));
    const gid_t rootsGroups[] = {0, kRootsExtraGroup};
    ASSERT_EQ(::setgroups(2, rootsGroups), 0);
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&held, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &savedMask), 0);
    savedPipe = std::signal(SIGPIPE, SIG_IGN);
    // A descriptor of root's that a start forgot to close: never the user's.
    forgotten = ::open(dir.sub("roots-file").c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(forgotten, 3);
  }
  void TearDown() override {
    std::signal(SIGPIPE, savedPipe);
    ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    ::setgroups(savedGroups.size(), savedGroups.data());
    if (forgotten >= 0) ::close(forgotten);
    for (const auto& [name, value] : saved) value ? (void)::setenv(name, value->c_str(), 1) : (void)::unsetenv(name);
    ::unsetenv("BROWSER_STANDIN_RECORD");
    compat::Settings::instance().reset();
  }

  // The checks on a program started as the console user.
  void expectStartedAsTheUser(const std::string& text, const std::string& road) {
    SCOPED_TRACE(road);
    ASSERT_FALSE(text.empty()) << "nothing started";
    auto r = parseRecord(text);
    const std::string user = std::to_string(kOtherUid);
    EXPECT_EQ(r["uid"], user);
    EXPECT_EQ(r["euid"], user);
    EXPECT_EQ(r["gid"], user);
    EXPECT_EQ(r["egid"], user);
    // The user's groups only, none of root's.
    std::set<std::string> groups;
    std::istringstream list(r["groups"]);
    for (std::string group; std::getline(list, group, ',');) groups.insert(group);
    EXPECT_TRUE(groups.count(user)) << r["groups"];
    EXPECT_FALSE(groups.count("0")) << r["groups"];
    EXPECT_FALSE(groups.count(std::to_string(kRootsExtraGroup))) << r["groups"];
    // An empty signal mask and default dispositions, whatever the starting thread held or ignored.
    EXPECT_EQ(r["sigblk"], "0000000000000000");
    EXPECT_EQ(r["sigign"], "0000000000000000");
    EXPECT_EQ(r["sid"], r["pid"]) << "shares a session";
    EXPECT_EQ(r["tty"], "0") << "has a controlling terminal";
    EXPECT_EQ(r["fds"], "0,1,2");
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r[fd], "/dev/null") << fd;
    EXPECT_EQ(r["cwd"], home);
    EXPECT_EQ(r["env:HOME"], home);
    EXPECT_EQ(r["env:USER"], "nobody");
    EXPECT_EQ(r["env:LOGNAME"], "nobody");
    EXPECT_EQ(r["env:PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(r["env:COMPAT_TOOLS_DIR"], tools());
    // Root's values never pass (HOME is there, the user's).
    for (const auto& [name, value] : kRootsEnvironment) {
      const std::string key = std::string("env:") + name;
      EXPECT_TRUE(r.count(key) == 0 || r[key] != value) << name;
    }
  }

  static constexpr std::pair<const char*, const char*> kRootsEnvironment[] = {
      {"HOME", "/root"},         {"TMPDIR", "/root/tmp"},         {"LD_LIBRARY_PATH", "/root/lib"},
      {"http_proxy", "http://127.0.0.1:9"}, {"ROOTS_SECRET", "hunter2"},
      {"XDG_RUNTIME_DIR", "/run/user/0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
  };
  // A supplementary group of root's besides its own (the disk readers' on Debian).
  static constexpr gid_t kRootsExtraGroup = 4;

  ScratchDir dir;
  std::string home, record;
  int forgotten = -1;
  std::vector<gid_t> savedGroups;
  sigset_t savedMask{};
  void (*savedPipe)(int) = SIG_DFL;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

// The roads by which root shows the person at the console something; each waits, or its
// record is waited for.
struct Road {
  const char* name;
  std::function<void()> start;
};

std::vector<Road> roads() {
  return {
      {"the URL opener", [] { ZUVUUtils::openURLInDefaultBrowser("http://127.0.0.1:9/", false); }},
      {"Open Activity Monitor", [] { QevUtils::openActivityMonitor(); }},
      {"open -a", [] { ProcessUtils::openApplication("/Applications/X.app", {}); }},
      {"the hand-over (de-elevated launch)",
       [] {
         int64_t error = 0, status = 0;
         ProcessUtils::launchProcessDeElevated(tools() + "/open", {"http://127.0.0.1:9/"}, error, true, status);
       }},
  };
}

TEST_F(ProcessStartTest, WhatRootShowsTheUserRunsAsThatUserOutsideRootsSession) {
  for (const Road& road : roads()) {
    fs::remove(record);
    road.start();
    expectStartedAsTheUser(waitForRecord(record), road.name);
  }
}

TEST_F(ProcessStartTest, WithNobodyAtTheConsoleRootStartsNothing) {
  compat::Settings::instance().setConsoleUser(std::nullopt);
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    fs::remove(record);
    road.start();
    EXPECT_FALSE(fs::exists(record));
  }
  zuvu::proc::SpawnFailure failure;
  EXPECT_LT(zuvu::proc::spawnWith({tools() + "/open", "x"}, zuvu::proc::SpawnOptions(RunAs::kConsoleUser), &failure), 0);
  EXPECT_EQ(failure.stage, zuvu::proc::SpawnStage::kNobody);
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(ProcessStartTest, RootStartsAsRootOnlyWhatOnlyRootCanChange) {
  // The same program, once where the user can change it and once in a place of root's alone.
  const std::string users = home + "/open";
  ASSERT_TRUE(compat::test::asOtherUser([&] {
    std::error_code ec;
    fs::copy_file(tools() + "/open", users, ec);
    return !ec && ::chmod(users.c_str(), 0755) == 0;
  }));
  const std::string roots = dir.sub("open");
  fs::copy_file(tools() + "/open", roots);
  ::setenv("BROWSER_STANDIN_RECORD", dir.sub("root-record").c_str(), 1);

  struct Case {
    const char* what;
    std::function<pid_t(zuvu::proc::SpawnFailure&)> start;
    bool starts;
  } cases[] = {
      {"by path, the user's", [&](auto& f) { return zuvu::proc::spawnWith({users, "x"}, zuvu::proc::SpawnOptions(RunAs::kRoot), &f); }, false},
      {"by descriptor, the user's",
       [&](auto& f) {
         zuvu::UniqueFd fd(::open(users.c_str(), O_RDONLY | O_CLOEXEC));
         zuvu::proc::SpawnOptions options(RunAs::kRoot);
         options.execFd = fd.get();
         return zuvu::proc::spawnWith({users, "x"}, options, &f);
       },
       false},
      {"by path, root's", [&](auto& f) { return zuvu::proc::spawnWith({roots, "x"}, zuvu::proc::SpawnOptions(RunAs::kRoot), &f); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir.sub("root-record"));
    zuvu::proc::SpawnFailure failure;
    const pid_t pid = c.start(failure);
    if (!c.starts) {
      EXPECT_LT(pid, 0);
      EXPECT_EQ(failure.stage, zuvu::proc::SpawnStage::kRefused);
      EXPECT_FALSE(fs::exists(dir.sub("root-record")));
      continue;
    }
    ASSERT_GT(pid, 0);
    zuvu::proc::waitExit(pid);
    // Root's own tool keeps root's identity but no descriptor of ours above 2.
    auto r = parseRecord(readAll(dir.sub("root-record")));
    EXPECT_EQ(r["uid"], "0");
    EXPECT_EQ(r["fds"], "0,1,2");
    EXPECT_EQ(r["sigign"], "0000000000000000");
  }
  int64_t error = 0, status = 0;
  EXPECT_FALSE(ProcessUtils::LaunchProcess(users, {"x"}, error, true, status));
}

// Root's terminal session ends (its leader exits and the terminal hangs up): the program started
// for the user, in a session of its own, lives on.
TEST_F(ProcessStartTest, TheUsersProgramSurvivesTheEndOfRootsTerminalSession) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t leader = ::fork();
  if (leader == 0) {
    // Root's shell: a session led on the terminal, the terminal on 0, 1 and 2.
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);
    if (tty < 0) ::_exit(1);
    for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
    const pid_t started =
        zuvu::proc::spawnWith({"/bin/sleep", "60"}, zuvu::proc::SpawnOptions(RunAs::kConsoleUser));
    ssize_t ignored = ::write(report[1], &started, sizeof started);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t started = -1;
  ASSERT_EQ(::read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  ::close(report[0]);
  ASSERT_GT(started, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started, 0));
  ASSERT_GE(pidfd, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  ::close(master);

  const auto [session, tty] = sessionAndTerminal(started);
  EXPECT_EQ(session, std::to_string(started));
  EXPECT_EQ(tty, "0");
  // A program the hang-up reached ends at once; this one must not end at all.
  pollfd ended{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 2000), 0) << "the program ended with root's session";
  ::kill(started, SIGKILL);
  ::close(pidfd);
}

// A root process that runs for another user (pkexec names user 65534), its own output on that
// user's pipe: a program it starts as root has a session of its own with no terminal and
// /dev/null for what the start gives no descriptor, never the user's pipe.
TEST_F(ProcessStartTest, RootsProgramForAnotherUserHasASessionAndDescriptorsOfItsOwn) {
  int usersPipe[2], report[2];
  ASSERT_EQ(::pipe2(usersPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t runner = ::fork();
  if (runner == 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(usersPipe[fd == STDIN_FILENO ? 0 : 1], fd);
    ::setenv("PKEXEC_UID", "65534", 1);
    char* runnerArgs[] = {const_cast<char*>("runner"), nullptr};
    compat::root_session::leaveRequesterSession(compat::root_session::Start::kForAnotherUser, runnerArgs);
    const pid_t started = zuvu::proc::spawnWith({"/usr/bin/sleep", "60"}, zuvu::proc::SpawnOptions(RunAs::kRoot));
    ssize_t ignored = ::write(report[1], &started, sizeof started);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t started = -1;
  ASSERT_EQ(::read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
  ::close(report[0]);
  ASSERT_GT(started, 0);
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } kill{started};
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  ::close(usersPipe[0]);
  ::close(usersPipe[1]);

  const auto [session, tty] = sessionAndTerminal(started);
  EXPECT_EQ(session, std::to_string(started));
  EXPECT_EQ(tty, "0");
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    const fs::path descriptor = "/proc/" + std::to_string(started) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(fs::read_symlink(descriptor).string(), "/dev/null") << fd;
  }
}

// A child held before its exec (as its user can stop it there): the start neither waits for it
// past its bound nor, once a termination signal has asked the run to end, past a short one; the
// child is killed and the start fails.
TEST_F(ProcessStartTest, AStartHeldBeforeItsExecIsGivenUpAndTheChildKilled) {
  struct Case {
    const char* name;
    bool ending;
    int error;
  };
  for (const Case& c : {Case{"ending", true, EINTR}, Case{"bound", false, ETIMEDOUT}}) {
    SCOPED_TRACE(c.name);
    ::setenv("SPAWN_TEST_STOP_BEFORE_EXEC", "1", 1);
    if (c.ending) compat::termination::record(SIGTERM);
    pid_t started = 0;
    zuvu::proc::SpawnFailure failure;
    const bool returned = returnsByItself(
        [&] { started = zuvu::proc::spawnWith({"/usr/bin/true"}, zuvu::proc::SpawnOptions(RunAs::kRoot), &failure); },
        [] { ::kill(0, SIGCONT); });
    ::unsetenv("SPAWN_TEST_STOP_BEFORE_EXEC");
    compat::termination::resetForTesting();
    EXPECT_TRUE(returned) << "the start waited on its stopped child";
    EXPECT_EQ(started, -1);
    EXPECT_EQ(failure.error, c.error);
    // Killed and reaped: no child of the test is left.
    EXPECT_TRUE(eventually([] { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }));
  }
}

// A process that is not root (a real one of uid 65534) starts "as the console user" as itself,
// still detached.
TEST_F(ProcessStartTest, AProcessThatIsNotRootStartsAsItselfButDetached) {
  ASSERT_TRUE(compat::test::asOtherUser([] {
    compat::Settings::instance().setRootOverride(std::nullopt);
    ProcessUtils::openApplication("/Applications/X.app", {});
    return true;
  }));
  auto r = parseRecord(waitForRecord(record));
  EXPECT_EQ(r["uid"], std::to_string(kOtherUid));
  EXPECT_EQ(r["sid"], r["pid"]);
  EXPECT_EQ(r["tty"], "0");
  EXPECT_EQ(r["fds"], "0,1,2");
}

// In a root process the seam's word that it is not root changes nothing: what root shows the
// user still runs as that user.
TEST_F(ProcessStartTest, ARootProcessTakesRootsRoadWhateverTheSeamSays) {
  compat::Settings::instance().setRootOverride(false);
  ProcessUtils::openApplication("/Applications/X.app", {});
  expectStartedAsTheUser(waitForRecord(record), "open -a");
}

// A program root starts as root begins in root's own state, not the caller's (a user may have
// handed it on through pkexec): none of the signals the starting thread holds (only the
// termination signals, when the start asks to hold them for the program's handlers), none it
// ignores, umask 022, no file-size limit, no core file, a stack limit of at least 8 MiB, and
// root's scheduling whatever the starting thread's (nice 19, SCHED_IDLE, one CPU, the idle I/O
// class, a 5 s timer slack, oom_score_adj 1000).
TEST_F(ProcessStartTest, RootsOwnProgramBeginsInRootsStateNotTheCallers) {
  const mode_t savedUmask = ::umask(0);
  struct rlimit savedSize {}, savedStack {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedSize), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &savedStack), 0);
  const std::string savedOomScoreAdj = handed::readText("/proc/self/oom_score_adj");
  struct rlimit lowered = savedSize;
  lowered.rlim_cur = handed::kUserFileSize;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  // The user's scheduling in a thread of its own, which starts the program; the test's main
  // thread keeps its own.
  std::thread([] {
    handed::takeUsersScheduling();
    for (const bool hold : {false, true}) {
      SCOPED_TRACE(hold ? "held for its handlers" : "nothing held");
      std::optional<zuvu::proc::StartsWithTerminationSignalsHeld> held;
      if (hold) held.emplace();
      // cat waits on a pipe of the test's meanwhile.
      int input[2];
      ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
      zuvu::UniqueFd reader(input[0]), writer(input[1]);
      zuvu::proc::SpawnOptions options(RunAs::kRoot);
      options.stdinFd = reader.get();
      const pid_t pid = zuvu::proc::spawnWith({"/usr/bin/cat"}, options);
      ASSERT_GT(pid, 0);
      const std::string text = handed::text(pid, pid);
      writer.reset();
      zuvu::proc::waitExit(pid);
      const handed::State state = handed::parse(text);
      ASSERT_TRUE(state.found) << text;
      EXPECT_EQ(state.umask, "0022");
      EXPECT_EQ(state.blocked, hold ? handed::bit(SIGTERM) | handed::bit(SIGINT) | handed::bit(SIGHUP) : 0u);
      EXPECT_EQ(state.ignored, 0u);
      EXPECT_EQ(state.fileSize, "unlimited");
      EXPECT_EQ(state.coreSize, "0");
      EXPECT_EQ(handed::schedulingDepartures(state), "") << text;
    }
  }).join();
  ::setrlimit(RLIMIT_STACK, &savedStack);
  ::setrlimit(RLIMIT_FSIZE, &savedSize);
  std::ofstream("/proc/self/oom_score_adj") << savedOomScoreAdj;
  ::umask(savedUmask);
}

// An opener is not waited for: with the user's opener stopped, each road root takes to show the
// user something returns (true: it started) while the opener still stands there.
TEST_F(ProcessStartTest, AnOpenerOfTheUsersIsNotWaitedFor) {
  const std::string stoppers = dir.sub("stoppers");
  fs::create_directory(stoppers);
  fs::permissions(stoppers, fs::perms(0755));
  for (const char* name : {"open", "xdg-open"}) testwatch::writeStopper(stoppers + "/" + name, "BROWSER_STANDIN_RECORD");
  compat::Settings::instance().setToolsDir(stoppers);
  struct Case {
    const char* road;
    std::function<bool()> start;
  } cases[] = {
      {"the URL opener", [] { return ZUVUUtils::openURLInDefaultBrowser("http://127.0.0.1:9/", false); }},
      {"Open Activity Monitor", [] { return QevUtils::openActivityMonitor(); }},
      {"open -a", [] { return ProcessUtils::openApplication("/Applications/X.app", {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    fs::remove(record);
    bool started = false;
    pid_t opener = -1;
    const auto stopped = [&] { return (opener = testwatch::stoppedPid(record)) > 0; };
    const bool returned = returnsByItself([&] { started = c.start(); },
                                          [&] {
                                            if (stopped()) ::kill(opener, SIGKILL);
                                          });
    if (!returned) {
      ADD_FAILURE() << "waited for the opener";
      continue;
    }
    EXPECT_TRUE(started);
    ASSERT_TRUE(eventually(stopped)) << "the opener is not there, stopped";
    // Stopped and never waited for, it is still reaped once it ends: nothing is left of it.
    ::kill(opener, SIGKILL);
    EXPECT_TRUE(eventually([&] { return stateOf(opener) == '\0'; })) << "left as a zombie";
  }
}

// A wait on a program of the user's: its end when it ends, else the bound, or sooner the word
// to give way (a Cancel, a Quit, a signal); a program not waited for to its end is still reaped.
TEST_F(ProcessStartTest, AWaitOnTheUsersProgramIsBoundedAndGivesWay) {
  const std::string stopper = dir.sub("stopper");
  testwatch::writeStopper(stopper, "BROWSER_STANDIN_RECORD");
  using zuvu::proc::WaitEnd;
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int64_t boundMs;
    bool giveWayOnceStopped;
    WaitEnd expected;
  } cases[] = {
      {"ends by itself", {"/bin/sh", "-c", "exit 3"}, 600000, false, WaitEnd::kEnded},
      {"stopped, the bound passes", {stopper}, 200, false, WaitEnd::kTimedOut},
      {"stopped, told to give way", {stopper}, 600000, true, WaitEnd::kGaveWay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    const pid_t pid = zuvu::proc::spawnWith(c.argv, zuvu::proc::SpawnOptions(RunAs::kConsoleUser));
    ASSERT_GT(pid, 0);
    int status = -1;
    bool signaled = true;
    WaitEnd end = WaitEnd::kEnded;
    const auto giveWay = [&] { return c.giveWayOnceStopped && stateOf(pid) == 'T'; };
    bool killed = false;
    if (!returnsByItself([&] { end = zuvu::proc::waitWithin(pid, c.boundMs, giveWay, status, signaled); },
                         [&] { killed = killed || ::kill(pid, SIGKILL) == 0; })) {
      ADD_FAILURE() << "waited past the bound or the word to give way";
      continue;
    }
    EXPECT_EQ(end, c.expected);
    if (c.expected == WaitEnd::kEnded) {
      EXPECT_FALSE(signaled);
      EXPECT_EQ(status, 3);
      continue;
    }
    EXPECT_NE(stateOf(pid), '\0');
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return stateOf(pid) == '\0'; })) << "left as a zombie";
  }
}

// The runtime folder and the session bus a program of the user's is told of are the user's own
// below the system root, each when it is there and the user's; root's never.
TEST_F(ProcessStartTest, TheUsersRuntimeFolderAndBusAreItsOwnOrNone) {
  auto& settings = compat::Settings::instance();
  const std::string machine = dir.sub("machine");
  settings.setSystemRoot(machine);
  const std::string runtime = machine + "/run/user/" + std::to_string(kOtherUid);
  const std::string bus = runtime + "/bus";
  const auto told = [&] {
    std::map<std::string, std::string> env;
    for (const std::string& e : zuvu::proc::userEnvironment("nobody", kOtherUid, home, {}))
      env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return std::make_pair(env.count("XDG_RUNTIME_DIR") ? env["XDG_RUNTIME_DIR"] : "-",
                          env.count("DBUS_SESSION_BUS_ADDRESS") ? env["DBUS_SESSION_BUS_ADDRESS"] : "-");
  };
  const auto makeBus = [&] {
    return compat::test::asOtherUser([&] {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", bus.c_str());
      const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) ::close(fd);
      return bound;
    });
  };
  fs::create_directories(machine + "/run/user");
  // None there: neither, and root's own never.
  EXPECT_EQ(told(), std::make_pair(std::string("-"), std::string("-")));
  // Root's folder where the user's should be (or a link to one): neither.
  fs::create_directory(runtime);
  EXPECT_EQ(told(), std::make_pair(std::string("-"), std::string("-")));
  fs::remove(runtime);
  fs::create_directory_symlink(dir.sub(""), runtime);
  ASSERT_EQ(::lchown(runtime.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(told(), std::make_pair(std::string("-"), std::string("-")));
  fs::remove(runtime);
  // The user's folder: it; with the user's bus in it, that too.
  fs::create_directory(runtime);
  ASSERT_EQ(::chown(runtime.c_str(), kOtherUid, kOtherUid), 0);
  ::chmod(runtime.c_str(), 0700);
  EXPECT_EQ(told(), std::make_pair(runtime, std::string("-")));
  ASSERT_TRUE(makeBus());
  EXPECT_EQ(told(), std::make_pair(runtime, "unix:path=" + bus));
  // A bus that is not the user's (a regular file of root's in its place): the folder only.
  fs::remove(bus);
  std::ofstream(bus) << "";
  EXPECT_EQ(told(), std::make_pair(runtime, std::string("-")));
}

// A program root starts to serve the starting thread alone ends with that thread, and never
// waits for a starter that is gone; one started without asking lives on.
TEST_F(ProcessStartTest, AProgramStartedToEndWithItsStarterEndsWithThatThread) {
  for (const bool tied : {true, false}) {
    SCOPED_TRACE(tied ? "tied to its starter" : "on its own");
    pid_t pid = -1;
    zuvu::proc::SpawnFailure failure;
    std::thread starter([&] {
      zuvu::proc::SpawnOptions options(RunAs::kRoot);
      options.endWithStarter = tied;
      pid = zuvu::proc::spawnWith({"/usr/bin/sleep", "600"}, options, &failure);
    });
    starter.join();
    ASSERT_GT(pid, 0) << static_cast<int>(failure.stage) << " " << failure.error;
    int status = 0;
    if (!tied) {
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "it ended with the thread";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      continue;
    }
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    EXPECT_TRUE(ended) << "it outlived the thread that started it";
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

}  // namespace

// The one process starter, as root with an ordinary user (uid 65534) at the console: what root
// starts for the person at the console runs as that user, outside root's session, terminal,
// descriptors, folder and environment; with nobody at the console nothing starts; root starts as
// root only a program only root can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/process/process_utils.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/open_url.h"
#include "foundation/system/qev_utils.h"
#include "foundation/system/unique_fd.h"
#include "foundation/tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using compat::test::kOtherUid;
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
    // A descriptor of root's that a start forgot to close: never the user's.
    forgotten = ::open(dir.sub("roots-file").c_str(), O_RDWR | O_CREAT, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(forgotten, 3);
  }
  void TearDown() override {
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
    EXPECT_EQ(("," + r["groups"] + ",").find(",0,"), std::string::npos) << r["groups"];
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
  };

  ScratchDir dir;
  std::string home, record;
  int forgotten = -1;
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

// A process that is not root starts "as the console user" as itself, still detached.
TEST_F(ProcessStartTest, AProcessThatIsNotRootStartsAsItselfButDetached) {
  compat::Settings::instance().setRootOverride(false);
  ProcessUtils::openApplication("/Applications/X.app", {});
  auto r = parseRecord(waitForRecord(record));
  EXPECT_EQ(r["uid"], std::to_string(::geteuid()));
  EXPECT_EQ(r["sid"], r["pid"]);
  EXPECT_EQ(r["tty"], "0");
  EXPECT_EQ(r["fds"], "0,1,2");
}

}  // namespace

#include "foundation/process/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "compat/platform/clock.h"
#include "compat/platform/root_session.h"
#include "compat/platform/root_state.h"
#include "compat/platform/settings.h"
#include "compat/platform/termination.h"
#include "foundation/files/private_copy.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/held_for_start.h"
#include "foundation/system/unique_fd.h"

extern char** environ;

namespace zuvu::proc {

int waitExit(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

constexpr const char* kModule = "ProcessStart";
// The PATH of a program started for the console user: the system's, never root's.
constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kDefaultShell = "/bin/sh";

// The users' runtime folders ("<uid>" below it, below the system root) and, in each, the
// session bus's socket.
constexpr const char* kRuntimeFolders = "/run/user/";
constexpr const char* kSessionBusSocket = "/bus";
// How long waitWithin pauses between its looks at the child and at giveWay.
constexpr int64_t kWaitSliceMs = 20;
// How long a start waits for its child to execute the program (or say why it could not), and,
// once a termination signal has asked the run to end, how long at most.
constexpr int64_t kExecReportBoundMs = 10000;
constexpr int64_t kExecReportEndingMs = 2000;
// How long a root program asked to end at the run's end has before it is killed.
constexpr int64_t kEndingProgramKillMs = 2000;

// Passed from this process's environment to a program started for the console user: the
// platform settings, the user's display and session type, the locale, and the test controls of
// the stand-in tools (names ending in "_" are prefixes). The runtime folder and the session bus
// are the user's own (userEnvironment), never this process's.
constexpr const char* kUserEnvironmentAllowed[] = {
    "COMPAT_", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
    "LANG", "LANGUAGE", "LC_", "TZ", "BROWSER_STANDIN_", "DESKTOP_STANDIN_", "BRAKT_SETUP_", "SKARN_SETUP_",
    "FAKE_QIR_", "LCT_STANDIN_", "LAUNCHCTL_RECORD", "VIVUZO_ZIDUZEZ_", "ZYNU_STANDIN_", "INSTALL_HELPER_",
    "TEST_BINARY_DIR", "STANDIN_RECORD",
};

bool allowedForUser(const std::string& name) {
  for (const std::string allowed : kUserEnvironmentAllowed) {
    if (allowed.back() == '_' ? name.compare(0, allowed.size(), allowed) == 0 : name == allowed) return true;
  }
  return false;
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// `base` with every entry of `extra` added, replacing a base entry of the same name.
std::vector<std::string> merged(std::vector<std::string> base, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (auto& entry : base) {
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// StartsWithTerminationSignalsHeld scopes alive in this thread.
thread_local int tHeldForStarts = 0;

// What the child reports through the error pipe before it gives up.
struct ChildReport {
  int stage;
  int error;
};

[[noreturn]] void childFail(int fd, SpawnStage stage) {
  ChildReport r{static_cast<int>(stage), errno};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
  _exit(127);
}

// Every descriptor above 2 is closed at exec (the error pipe's end too, which the child still
// needs until then).
void closeAboveStandardAtExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 ? limit : 65536); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// A root-only file open at fd: root's, a regular file nobody else may write.
bool rootOnlyDescriptor(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A user's passwd home and shell; empty when unknown. getpwuid_r: starts come from many threads.
struct PasswdEntry {
  std::string home;
  std::string shell;
};

PasswdEntry passwdOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return {found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

// The home of the user this process runs as, for its own detached starts.
std::string ownHome() {
  const std::string home = passwdOf(::geteuid()).home;
  return !home.empty() && home[0] == '/' ? home : "/";
}

// True when path is, itself and not through a link, of the given type and owned by uid.
bool ownedEntry(const std::string& path, mode_t type, uid_t uid) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type &&
         st.st_uid == uid;
}

// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS for a program of uid's: its own runtime folder and
// that folder's bus, each only when it is there and uid's. Only a name is handed over: the
// program looks them up as that user.
std::vector<std::string> runtimeEnvironment(uid_t uid) {
  const std::string& root = compat::Settings::instance().systemRoot();
  const std::string folder = (root == "/" ? std::string() : root) + kRuntimeFolders + std::to_string(uid);
  if (!ownedEntry(folder, S_IFDIR, uid)) return {};
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + folder};
  const std::string bus = folder + kSessionBusSocket;
  if (ownedEntry(bus, S_IFSOCK, uid)) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
  return env;
}

}  // namespace

StartsWithTerminationSignalsHeld::StartsWithTerminationSignalsHeld() { ++tHeldForStarts; }
StartsWithTerminationSignalsHeld::~StartsWithTerminationSignalsHeld() { --tHeldForStarts; }

std::vector<std::string> platformEnvironment() {
  const compat::Settings& settings = compat::Settings::instance();
  return {"COMPAT_SYSTEM_ROOT=" + settings.systemRoot(), "COMPAT_HOME_ROOT=" + settings.homeRoot(),
          "COMPAT_TOOLS_DIR=" + settings.toolsDir()};
}

std::vector<std::string> userEnvironment(const std::string& name, uid_t uid, const std::string& home,
                                         const std::vector<std::string>& extraEnv) {
  const std::string known = passwdOf(uid).shell;
  const std::string shell = !known.empty() && known[0] == '/' ? known : kDefaultShell;
  std::vector<std::string> env;
  for (const std::string& e : ownEnvironment())
    if (allowedForUser(nameOf(e))) env.push_back(e);
  env = merged(std::move(env), platformEnvironment());
  env = merged(std::move(env), runtimeEnvironment(uid));
  env = merged(std::move(env), {"HOME=" + home, "USER=" + name, "LOGNAME=" + name, "SHELL=" + shell,
                                std::string("PATH=") + kUserPath});
  return merged(std::move(env), extraEnv);
}

pid_t spawnWith(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnFailure* failure) {
  SpawnFailure local;
  SpawnFailure& fail = failure ? *failure : local;
  fail = {};
  if (argv.empty() || argv[0].find('/') == std::string::npos) {
    fail = {SpawnStage::kSetup, ENOENT};
    return -1;
  }
  const bool asUser = options.runAs == RunAs::kConsoleUser;
  const compat::Settings& settings = compat::Settings::instance();
  const bool root = compat::actsAsRoot();
  // A relative program is the current folder's, whatever folder the child then moves to.
  std::string program = argv[0];
  if (program[0] != '/') {
    char here[4096];
    if (!::getcwd(here, sizeof here)) {
      fail = {SpawnStage::kSetup, errno};
      return -1;
    }
    program = std::string(here) + "/" + program;
  }

  std::optional<Identity> identity;
  std::string home;
  std::vector<std::string> envStrings;
  if (asUser && root) {
    const auto& user = settings.consoleUser();
    if (!user || user->name.empty()) {
      utilLog(nullptr, kModule, LOG_LEVEL_WARN, "Nobody is at the console; not starting %s", argv[0].c_str());
      fail = {SpawnStage::kNobody, ESRCH};
      return -1;
    }
    // The console user may be root itself: then the ids stay, the rest still applies.
    identity = compat::nolinks::consoleIdentity();
    home = user->home.empty() ? "/" : user->home;
    envStrings = userEnvironment(user->name, user->uid, home, options.extraEnv);
  } else {
    if (asUser) home = ownHome();
    if (!asUser && root &&
        (options.execFd >= 0 ? !rootOnlyDescriptor(options.execFd) : !files::changeableOnlyByRoot(program))) {
      utilLog(nullptr, kModule, LOG_LEVEL_WARN, "%s can be changed by another user; not starting it as root",
              argv[0].c_str());
      fail = {SpawnStage::kRefused, EPERM};
      return -1;
    }
    envStrings = merged(ownEnvironment(), options.extraEnv);
  }

  // Everything the child needs is built here: after fork only async-signal-safe calls run.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (identity) {
    groups = identity->groups;
    if (groups.empty()) groups.push_back(identity->gid);
  }
  // A root program started by a root process that runs for another user gets its own session
  // and descriptors, never the requester's terminal or pipe (root_session.h).
  const bool rootStart = !asUser && ::geteuid() == 0;
  const bool ownSession = asUser || (rootStart && compat::root_session::runsForAnotherUser());
  UniqueFd devNull;
  if (ownSession) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.valid()) {
      fail = {SpawnStage::kSetup, errno};
      return -1;
    }
  }
  const int stdinFd = options.stdinFd >= 0 ? options.stdinFd : devNull.get();
  const int stdoutFd = options.stdoutFd >= 0 ? options.stdoutFd : devNull.get();
  const int stderrFd = options.stderrFd >= 0 ? options.stderrFd : devNull.get();

  // The child's mask: never the caller's (a user who started the caller may have held the
  // signals that end it), only what this start asks to hold.
  sigset_t childMask;
  sigemptyset(&childMask);
  if (!asUser && tHeldForStarts > 0) childMask = compat::root_state::terminationSignals();

#ifdef SPAWN_TEST_HOOK
  // The tests' build only: the child stops just before its exec, as a user can stop it there.
  const bool stopBeforeExec = std::getenv("SPAWN_TEST_STOP_BEFORE_EXEC") != nullptr;
#endif
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    fail = {SpawnStage::kSetup, errno};
    return -1;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  const pid_t starter = ::getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    fail = {SpawnStage::kSetup, errno};
    return -1;
  }
  if (pid == 0) {
    const int w = writeEnd.get();
    // Default dispositions, whatever this process set for itself, and the mask made above.
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    if (rootStart ? compat::root_state::settleInChild(childMask) != 0
                  : sigprocmask(SIG_SETMASK, &childMask, nullptr) != 0)
      childFail(w, SpawnStage::kSetup);
    // The user's program (and root's, for another user) leaves our session and terminal: it
    // neither reaches them nor ends with them.
    if (ownSession && setsid() < 0) childFail(w, SpawnStage::kSetup);
    if (stdinFd >= 0 && dup2(stdinFd, STDIN_FILENO) < 0) childFail(w, SpawnStage::kSetup);
    if (stdoutFd >= 0 && dup2(stdoutFd, STDOUT_FILENO) < 0) childFail(w, SpawnStage::kSetup);
    if (stderrFd >= 0 && dup2(stderrFd, STDERR_FILENO) < 0) childFail(w, SpawnStage::kSetup);
    closeAboveStandardAtExec();
    if (identity) {
      const uid_t uid = identity->uid;
      const gid_t gid = identity->gid;
      // (uid_t)-1 would mean "leave unchanged" to the calls below: refuse it.
      if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) {
        errno = EINVAL;
        childFail(w, SpawnStage::kIdentity);
      }
      // Groups first: once the uid is dropped the process may no longer change them.
      if (setgroups(groups.size(), groups.data()) != 0) childFail(w, SpawnStage::kIdentity);
      if (setresgid(gid, gid, gid) != 0) childFail(w, SpawnStage::kIdentity);
      if (setresuid(uid, uid, uid) != 0) childFail(w, SpawnStage::kIdentity);
      uid_t ru, eu, su;
      gid_t rg, eg, sg;
      if (getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != uid || eu != uid ||
          su != uid || rg != gid || eg != gid || sg != gid) {
        errno = EPERM;
        childFail(w, SpawnStage::kIdentity);
      }
    }
    // Entered as the user: a home that user cannot enter leaves the child at "/", never in ours.
    if (asUser && chdir(home.c_str()) != 0 && chdir("/") != 0) childFail(w, SpawnStage::kSetup);
    // Set after the identity change, which clears it; a starter gone before it was set is seen
    // in the parent's pid having changed.
    if (options.endWithStarter && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != starter))
      childFail(w, SpawnStage::kSetup);
#ifdef SPAWN_TEST_HOOK
    if (stopBeforeExec) ::raise(SIGSTOP);
#endif
    if (options.execFd >= 0)
      execveat(options.execFd, "", args.data(), envp.data(), AT_EMPTY_PATH);
    else
      execve(program.c_str(), args.data(), envp.data());
    childFail(w, SpawnStage::kExec);
  }

  writeEnd.reset();
  ChildReport report{};
  ssize_t n = 0;
  // Until its exec, a console user's child runs with that user's ids (a home the user serves, or
  // the user stopping it, would hold it there): the wait is bounded, gives way to a termination
  // signal, and a child given up is killed.
  const int64_t start = compat::steadyMs();
  for (;;) {
    struct pollfd ready {readEnd.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(kWaitSliceMs));
    if (polled > 0) {
      do {
        n = ::read(readEnd.get(), &report, sizeof report);
      } while (n < 0 && errno == EINTR);
      break;
    }
    if (polled < 0 && errno != EINTR) break;
    const bool gaveWay = compat::termination::requested();
    if (compat::steadyMs() - start >= (gaveWay ? kExecReportEndingMs : kExecReportBoundMs)) {
      ::kill(pid, SIGKILL);
      reapInBackground(pid);
      utilLog(nullptr, kModule, LOG_LEVEL_WARN, "%s did not start %s; stopped", argv[0].c_str(),
              gaveWay ? "before the run ends" : "in time");
      fail = {SpawnStage::kSetup, gaveWay ? EINTR : ETIMEDOUT};
      return -1;
    }
  }
  if (n == static_cast<ssize_t>(sizeof report)) {
    // The child never reached the program: collect it and report why.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fail = {static_cast<SpawnStage>(report.stage), report.error};
    return -1;
  }
  return pid;
}

bool spawnAndWait(RunAs who, const std::vector<std::string>& argv, int& exitStatus) {
  const pid_t pid = spawnWith(argv, SpawnOptions(who));
  if (pid < 0) return false;
  exitStatus = waitExit(pid);
  return true;
}

// A reaped child's wait status as its exit status, or the signal that ended it.
static bool decoded(int raw, int& status, bool& signaled) {
  signaled = WIFSIGNALED(raw);
  status = signaled ? WTERMSIG(raw) : WEXITSTATUS(raw);
  return true;
}

bool waitStatus(pid_t pid, int& status, bool& signaled) {
  if (pid <= 0) return false;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid && decoded(raw, status, signaled);
}

bool runCapture(RunAs who, const std::vector<std::string>& argv, std::string& output, int& exitStatus,
                const std::vector<std::string>& extraEnv, bool withStderr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnOptions options(who);
  options.stdinFd = devNull.get();
  options.stdoutFd = writeEnd.get();
  if (withStderr) options.stderrFd = writeEnd.get();
  options.extraEnv = extraEnv;
  const pid_t pid = spawnWith(argv, options);
  writeEnd.reset();
  if (pid < 0) return false;
  output.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  int status = 0;
  bool signaled = false;
  if (!waitStatus(pid, status, signaled)) return false;
  exitStatus = signaled ? -1 : status;
  return true;
}

void reapInBackground(pid_t pid) {
  if (pid <= 0) return;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool startUnwaited(RunAs who, const std::vector<std::string>& argv, SpawnFailure* failure) {
  const pid_t pid = spawnWith(argv, SpawnOptions(who), failure);
  if (pid < 0) return false;
  reapInBackground(pid);
  return true;
}

bool waitEndingWithRun(pid_t pid, int64_t graceMs, int& status, bool& signaled) {
  if (pid <= 0) return false;
  int64_t askAt = -1, killAt = -1;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return decoded(raw, status, signaled);
    if (r < 0 && errno != EINTR) return false;
    const int64_t now = compat::steadyMs();
    if (askAt < 0 && compat::termination::requested()) askAt = now + graceMs;
    if (askAt >= 0 && killAt < 0 && now >= askAt) {
      ::kill(pid, SIGTERM);
      killAt = now + kEndingProgramKillMs;
    }
    // Still ours (not reaped), so the number cannot have passed to another process.
    if (killAt >= 0 && now >= killAt) {
      ::kill(pid, SIGKILL);
      return waitStatus(pid, status, signaled);
    }
    // A real nap, not the clock's sleep: a test clock must not run the grace out under a program
    // that is about to end by itself.
    ::poll(nullptr, 0, static_cast<int>(kWaitSliceMs));
  }
}

WaitEnd waitWithin(pid_t pid, int64_t boundMs, const std::function<bool()>& giveWay, int& status, bool& signaled) {
  const int64_t start = compat::steadyMs();
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      decoded(raw, status, signaled);
      return WaitEnd::kEnded;
    }
    if (r < 0 && errno != EINTR) {
      // Not ours to wait for (or gone already): nothing is left to reap.
      signaled = false;
      status = -1;
      return WaitEnd::kEnded;
    }
    const bool gaveWay = giveWay && giveWay();
    if (gaveWay || compat::steadyMs() - start >= boundMs) {
      reapInBackground(pid);
      return gaveWay ? WaitEnd::kGaveWay : WaitEnd::kTimedOut;
    }
    compat::sleepMs(kWaitSliceMs);
  }
}

}  // namespace zuvu::proc

#include "foundation/process/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "compat/platform/settings.h"
#include "foundation/system/unique_fd.h"

extern char** environ;

namespace zuvu::proc {

pid_t spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const bool hasSlash = argv[0].find('/') != std::string::npos;
  int rc = hasSlash ? posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ)
                    : posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  return rc == 0 ? pid : -1;
}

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

bool spawnAndWait(const std::vector<std::string>& argv, int& exitStatus) {
  pid_t pid = spawn(argv);
  if (pid < 0) return false;
  exitStatus = waitExit(pid);
  return true;
}

namespace {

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

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::vector<std::string> platformEnvironment() {
  const compat::Settings& settings = compat::Settings::instance();
  return {"COMPAT_SYSTEM_ROOT=" + settings.systemRoot(), "COMPAT_HOME_ROOT=" + settings.homeRoot(),
          "COMPAT_TOOLS_DIR=" + settings.toolsDir()};
}

pid_t spawnWith(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnFailure* failure) {
  SpawnFailure local;
  SpawnFailure& fail = failure ? *failure : local;
  fail = {};
  if (argv.empty() || argv[0].find('/') == std::string::npos) {
    fail = {SpawnStage::kSetup, ENOENT};
    return -1;
  }
  // Everything the child needs is built here: after fork only async-signal-safe calls run.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> envStrings = mergedEnvironment(options.extraEnv);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  if (options.identity) {
    groups = options.identity->groups;
    if (groups.empty()) groups.push_back(options.identity->gid);
  }

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    fail = {SpawnStage::kSetup, errno};
    return -1;
  }
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);

  const pid_t pid = fork();
  if (pid < 0) {
    fail = {SpawnStage::kSetup, errno};
    return -1;
  }
  if (pid == 0) {
    const int w = writeEnd.get();
    signal(SIGPIPE, SIG_DFL);
    if (options.stdinFd >= 0 && dup2(options.stdinFd, STDIN_FILENO) < 0) childFail(w, SpawnStage::kSetup);
    if (options.stdoutFd >= 0 && dup2(options.stdoutFd, STDOUT_FILENO) < 0) childFail(w, SpawnStage::kSetup);
    if (options.stderrFd >= 0 && dup2(options.stderrFd, STDERR_FILENO) < 0) childFail(w, SpawnStage::kSetup);
    if (options.identity) {
      const uid_t uid = options.identity->uid;
      const gid_t gid = options.identity->gid;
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
    if (options.execFd >= 0)
      execveat(options.execFd, "", args.data(), envp.data(), AT_EMPTY_PATH);
    else
      execve(args[0], args.data(), envp.data());
    childFail(w, SpawnStage::kExec);
  }

  writeEnd.reset();
  ChildReport report{};
  ssize_t n;
  do {
    n = ::read(readEnd.get(), &report, sizeof report);
  } while (n < 0 && errno == EINTR);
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

bool waitStatus(pid_t pid, int& status, bool& signaled) {
  if (pid <= 0) return false;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return false;
  signaled = WIFSIGNALED(raw);
  status = signaled ? WTERMSIG(raw) : WEXITSTATUS(raw);
  return true;
}

bool runCapture(const std::vector<std::string>& argv, std::string& output, int& exitStatus,
                const std::vector<std::string>& extraEnv, bool withStderr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnOptions options;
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

}  // namespace zuvu::proc

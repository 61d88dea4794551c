#include "compat/platform/root_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "compat/platform/root_state.h"

namespace compat::root_session {
namespace {

std::atomic<bool> gForAnotherUser{false};

// The signals the process that stays behind in the requester's session takes itself: the
// terminal's keys and hang-up, which it drops, SIGTERM, which it passes on, and its child's end.
constexpr int kStayingBehind[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD};

// The controlling terminal's device number, from the kernel; 0 with none.
long controllingTerminal() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the command's name, which may hold spaces and brackets: state, parent,
  // process group, session, terminal.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  char state = 0;
  long parent = 0, group = 0, session = 0, terminal = 0;
  if (std::sscanf(stat.c_str() + end + 1, " %c %ld %ld %ld %ld", &state, &parent, &group, &session, &terminal) != 5)
    return 0;
  return terminal;
}

// Stays in the requester's session for good: passes SIGTERM on to `worker`, drops the rest, and
// ends as it ends. Called with kStayingBehind blocked.
[[noreturn]] void stayBehindFor(pid_t worker, const sigset_t& taken) {
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&taken, &info);
    if (signal == SIGTERM) ::kill(worker, SIGTERM);
    int status = 0;
    const pid_t ended = ::waitpid(worker, &status, WNOHANG);
    if (ended == worker && WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (ended == worker) {
      // Ended by a signal: so does this process, for whoever waits for it.
      const int with = WTERMSIG(status);
      ::signal(with, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, with);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(with);
      ::_exit(128 + with);
    }
    if (ended < 0 && signal < 0 && errno != EINTR) ::_exit(1);
  }
}

void ownSession(char** argv) {
  if (::getsid(0) == ::getpid() && controllingTerminal() == 0) return;
  if (::getpgrp() != ::getpid()) {
    ::setsid();
    return;
  }
  // Leading its group (or its session, with a terminal): only a child can make a new session.
  sigset_t taken, before;
  sigemptyset(&taken);
  for (int signal : kStayingBehind) sigaddset(&taken, signal);
  // A SIGCHLD ignored would take the worker's status away.
  ::signal(SIGCHLD, SIG_DFL);
  ::sigprocmask(SIG_BLOCK, &taken, &before);
  const pid_t worker = ::fork();
  if (worker > 0) stayBehindFor(worker, taken);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  // Without a fork, the run goes on where it is rather than not at all.
  if (worker != 0) return;
  ::setsid();
  // Started again, whole: the libraries' own threads of this copy were not forked.
  if (argv && argv[0]) ::execv("/proc/self/exe", argv);
}

std::string parentOf(const std::string& cgroup) {
  const size_t slash = cgroup.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : cgroup.substr(0, slash);
}

// Out of a control group (cgroup v2) a user was delegated, where that user could freeze or
// starve the daemon: into the nearest one of root's above every folder of the user's, up to the
// root group. Where it cannot (no cgroup v2, a read-only hierarchy, a container that may not
// move it), it stays and says so.
void leaveUsersCgroup() {
  constexpr const char* kHierarchy = "/sys/fs/cgroup";
  std::ifstream in("/proc/self/cgroup");
  std::string group;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) group = line.substr(3);
  if (group.empty() || group[0] != '/') return;
  std::string above;
  for (std::string at = group;; at = parentOf(at)) {
    struct stat st {};
    if (::stat((kHierarchy + at).c_str(), &st) == 0 && st.st_uid != 0) above = parentOf(at);
    if (at == "/") break;
  }
  if (above.empty()) return;
  for (std::string to = above;; to = parentOf(to)) {
    const std::string procs = kHierarchy + (to == "/" ? std::string() : to) + "/cgroup.procs";
    const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    const bool moved = fd >= 0 && ::write(fd, "0", 1) == 1;
    if (fd >= 0) ::close(fd);
    if (moved) return;
    if (to == "/") break;
  }
  std::fprintf(stderr, "Staying in the control group %s, which another user may change: it cannot be left.\n",
               group.c_str());
}

void onDevNull(int fd) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  if (null != fd) {
    ::dup2(null, fd);
    ::close(null);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

// A descriptor a user can hold a writer on: a terminal, a pipe or FIFO, a socket.
enum class Kind { kClosed, kStays, kTerminalOrPipe, kSocket };

Kind kindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Kind::kClosed;
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd))) return Kind::kTerminalOrPipe;
  if (S_ISSOCK(st.st_mode)) return Kind::kSocket;
  return Kind::kStays;
}

// The same terminal or pipe, opened anew (the requester's open description keeps its own flags)
// so that writes to it never block; /dev/null when it cannot be.
void writeWithoutBlocking(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return onDevNull(fd);
  ::dup2(own, fd);
  ::close(own);
}

void ownDescriptors() {
  if (kindOf(STDIN_FILENO) != Kind::kStays) onDevNull(STDIN_FILENO);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    switch (kindOf(fd)) {
      case Kind::kStays: break;
      case Kind::kTerminalOrPipe: writeWithoutBlocking(fd); break;
      case Kind::kClosed:
      case Kind::kSocket: onDevNull(fd); break;
    }
  }
}

}  // namespace

void leaveRequesterSession(Start start, char** argv) {
  if (::geteuid() != 0) return;
  if (start == Start::kForAnotherUser && root_state::startedByRoot()) return;
  gForAnotherUser = true;
  ownSession(argv);
  ownDescriptors();
  if (start == Start::kAlways) leaveUsersCgroup();
}

bool runsForAnotherUser() { return gForAnotherUser; }

}  // namespace compat::root_session

// Starting a program the way an ordinary user hands it to root through pkexec from a shell:
// pkexec clears the environment but keeps the umask, the resource limits and the blocked and
// ignored signals. And reading, from the kernel's words, the state a program runs with.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace handed {

// The user's shell: umask 000, TERM, HUP, INT and QUIT blocked and ignored, a file-size limit of
// 64 KiB (`ulimit -S -f 64`), and pkexec's word that user 65534 asked.
constexpr rlim_t kUserFileSize = 64 * 1024;
constexpr int kTermination[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

inline uint64_t bit(int signal) { return 1ull << (signal - 1); }
inline uint64_t terminationBits() {
  uint64_t bits = 0;
  for (int signal : kTermination) bits |= bit(signal);
  return bits;
}

// Takes, in the calling process, the user's state above (but pkexec's word).
inline void takeUsersState() {
  ::umask(0);
  sigset_t held;
  sigemptyset(&held);
  for (int signal : kTermination) {
    sigaddset(&held, signal);
    ::signal(signal, SIG_IGN);
  }
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = kUserFileSize;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Forks and executes argv (argv[0] a path) as root with the user's state above, the test's own
// environment with extraEnv added (a later entry of the same name wins) and PKEXEC_UID=65534,
// its standard output and error to outFd when given. The child's pid, or -1. With usersState
// false, in the test's own state and environment (plus extraEnv), past the checks of the one
// starter: a program of another user's that a test starts as root all the same.
inline pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outFd = -1,
                   bool usersState = true) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  if (usersState) env.push_back("PKEXEC_UID=65534");
  std::vector<std::string> kept;
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string name = env[i].substr(0, env[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < env.size() && !later; ++j) later = env[j].substr(0, env[j].find('=')) == name;
    if (!later) kept.push_back(env[i]);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : kept) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (usersState) takeUsersState();
  if (outFd >= 0) {
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(outFd, STDERR_FILENO);
  }
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// The state as /proc shows it (status and limits lines), of a process or from a report.
struct State {
  bool found = false;
  std::string umask;
  uint64_t blocked = 0;
  uint64_t ignored = 0;
  std::string fileSize;  // the soft limits, as the kernel writes them
  std::string coreSize;
};

inline std::string softLimit(const std::string& line, const std::string& name) {
  std::istringstream rest(line.substr(name.size()));
  std::string soft;
  rest >> soft;
  return soft;
}

// From text holding the lines of /proc/<pid>/status and /proc/<pid>/limits (or a report of them).
inline State parse(const std::string& text) {
  State state;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Umask:", 0) == 0) {
      state.found = true;
      std::istringstream(line.substr(6)) >> state.umask;
    } else if (line.rfind("SigBlk:", 0) == 0) {
      state.blocked = std::stoull(line.substr(7), nullptr, 16);
    } else if (line.rfind("SigIgn:", 0) == 0) {
      state.ignored = std::stoull(line.substr(7), nullptr, 16);
    } else if (line.rfind("Max file size", 0) == 0) {
      state.fileSize = softLimit(line, "Max file size");
    } else if (line.rfind("Max core file size", 0) == 0) {
      state.coreSize = softLimit(line, "Max core file size");
    }
  }
  return state;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The state of a running process's main thread.
inline State of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return parse(readText(proc + "/status") + readText(proc + "/limits"));
}

// The text after the last "root state:" line a program reported (the tests' build of the root
// entry points writes it when ROOT_STATE_TEST_REPORT is set); empty when none.
inline std::string report(const std::string& output) {
  const size_t at = output.rfind("root state:\n");
  return at == std::string::npos ? std::string() : output.substr(at);
}

}  // namespace handed

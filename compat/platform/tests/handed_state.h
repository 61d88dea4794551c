// Starting a program the way an ordinary user hands it to root through pkexec from a shell:
// pkexec clears the environment but keeps the umask, the resource limits, the blocked and
// ignored signals and the scheduling. And reading, from the kernel's words, the state a program
// runs with.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace handed {

// The user's shell: umask 000, TERM, HUP, INT and QUIT blocked and ignored, a file-size limit of
// 64 KiB (`ulimit -S -f 64`), a small stack limit, nice 19, SCHED_IDLE, one CPU, the idle I/O
// class, oom_score_adj 1000, a timer slack of 5 s, and pkexec's word that user 65534 asked.
constexpr rlim_t kUserFileSize = 64 * 1024;
constexpr rlim_t kUserStack = 64 * 1024;
constexpr unsigned long kUserTimerSlackNs = 5'000'000'000ul;
constexpr int kTermination[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

inline uint64_t bit(int signal) { return 1ull << (signal - 1); }
inline uint64_t terminationBits() {
  uint64_t bits = 0;
  for (int signal : kTermination) bits |= bit(signal);
  return bits;
}

// Takes the user's stack limit and scheduling above: the nice value, policy, CPUs, I/O class
// and timer slack for the calling thread (and the threads it starts), the stack limit and
// oom_score_adj for the process.
inline void takeUsersScheduling() {
  struct rlimit limit {};
  ::getrlimit(RLIMIT_STACK, &limit);
  limit.rlim_cur = kUserStack;
  ::setrlimit(RLIMIT_STACK, &limit);
  ::setpriority(PRIO_PROCESS, 0, 19);
  const sched_param none{};
  ::sched_setscheduler(0, SCHED_IDLE, &none);
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    int first = 0;
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &cpus)) ++first;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
  }
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
  if (const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, "1000", 4);
    ::close(fd);
  }
  ::prctl(PR_SET_TIMERSLACK, kUserTimerSlackNs, 0, 0, 0);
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
  takeUsersScheduling();
}

// Forks and executes argv (argv[0] a path) as root with the user's state above, the test's own
// environment with extraEnv added (a later entry of the same name wins) and PKEXEC_UID=65534,
// its standard output and error to outFd when given. The child's pid, or -1. With usersState
// false, in the test's own state and environment (plus extraEnv), past the checks of the one
// starter: a program of another user's that a test starts as root all the same.
// The test's own environment with extraEnv added, a later entry of the same name winning.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> kept;
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string name = env[i].substr(0, env[i].find('='));
    bool later = false;
    for (size_t j = i + 1; j < env.size() && !later; ++j) later = env[j].substr(0, env[j].find('=')) == name;
    if (!later) kept.push_back(env[i]);
  }
  return kept;
}

inline pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int outFd = -1,
                   bool usersState = true) {
  std::vector<std::string> extra = extraEnv;
  if (usersState) extra.push_back("PKEXEC_UID=65534");
  const std::vector<std::string> kept = environmentWith(extra);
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
  std::string stackSize;
  // Scheduling, of one thread (the process's for oom_score_adj); empty when not shown.
  std::string nice, policy, cpus, ioPriority, oomScoreAdj, timerSlack;
  std::string threadStack;  // the default for new threads: only a process's own report shows it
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
    } else if (line.rfind("Max stack size", 0) == 0) {
      state.stackSize = softLimit(line, "Max stack size");
    } else {
      const std::pair<const char*, std::string*> labelled[] = {
          {"Cpus_allowed_list:", &state.cpus},   {"Nice:", &state.nice},
          {"Policy:", &state.policy},            {"IoPriority:", &state.ioPriority},
          {"OomScoreAdj:", &state.oomScoreAdj},  {"TimerSlack:", &state.timerSlack},
          {"ThreadStack:", &state.threadStack},
      };
      for (const auto& [label, field] : labelled)
        if (line.rfind(label, 0) == 0) std::istringstream(line.substr(std::strlen(label))) >> *field;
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

// The lines of one thread of a running process, its scheduling included (labelled as a
// process's own report labels it; all but the default thread stack, which only it knows).
inline std::string text(pid_t pid, pid_t tid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string task = proc + "/task/" + std::to_string(tid);
  std::string text = readText(task + "/status") + readText(proc + "/limits");
  // After the command's closing parenthesis: state is the 1st field, nice the 17th, policy the 39th.
  const std::string stat = readText(task + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> after{std::istream_iterator<std::string>(fields), {}};
  if (after.size() > 38) text += "Nice:\t" + after[16] + "\nPolicy:\t" + after[38] + "\n";
  text += "IoPriority:\t" + std::to_string(::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid)) + "\n";
  text += "OomScoreAdj:\t" + readText(proc + "/oom_score_adj");
  text += "TimerSlack:\t" + readText("/proc/" + std::to_string(tid) + "/timerslack_ns");
  return text;
}

// The state of one thread of a running process.
inline State of(pid_t pid, pid_t tid) { return parse(text(pid, tid)); }

// The state of a running process's main thread.
inline State of(pid_t pid) { return of(pid, pid); }

// Polls cond for at most ten minutes. A program handed a background job's scheduling (SCHED_IDLE
// on one CPU) runs at whatever pace a loaded machine leaves it until it resets it: only a hang
// reaches this bound.
template <typename Cond>
bool patiently(Cond cond) {
  for (int i = 0; i < 30000; ++i) {
    if (cond()) return true;
    ::usleep(20000);
  }
  return cond();
}

// True once a child of ours has ended (a zombie not yet waited for) or is gone.
inline bool ended(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// The ids of a running process's threads.
inline std::vector<pid_t> threads(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!tasks) return ids;
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
  ::closedir(tasks);
  return ids;
}

// The CPUs this process may use, as the kernel lists them (the tests leave theirs whole).
inline std::string ownCpus() { return parse(readText("/proc/self/status")).cpus; }

// Where a state's scheduling departs from root's own (nice 0, SCHED_OTHER, every CPU the test
// may use, no I/O priority of its own, oom_score_adj 0, the kernel's 50,000 ns timer slack, and,
// where shown, a default thread stack and a stack limit of at least 8 MiB), one line each;
// empty when it does not.
inline std::string schedulingDepartures(const State& state) {
  std::string departures;
  const auto expect = [&](const char* what, const std::string& seen, const std::string& wanted) {
    if (seen != wanted) departures += std::string(what) + " " + (seen.empty() ? "not shown" : seen) + "\n";
  };
  expect("nice", state.nice, "0");
  expect("policy", state.policy, std::to_string(SCHED_OTHER));
  expect("CPUs", state.cpus, ownCpus());
  expect("I/O priority", state.ioPriority, "0");
  expect("oom_score_adj", state.oomScoreAdj, "0");
  expect("timer slack", state.timerSlack, "50000");
  constexpr unsigned long long kLeast = 8ull * 1024 * 1024;
  const auto atLeast = [&](const char* what, const std::string& seen) {
    if (seen.empty() || seen == "unlimited") return;
    if (std::stoull(seen) < kLeast) departures += std::string(what) + " " + seen + "\n";
  };
  atLeast("default thread stack", state.threadStack);
  atLeast("stack limit", state.stackSize);
  return departures;
}

// The text after the last "root state:" line a program reported (the tests' build of the root
// entry points writes it when ROOT_STATE_TEST_REPORT is set); empty when none.
inline std::string report(const std::string& output) {
  const size_t at = output.rfind("root state:\n");
  return at == std::string::npos ? std::string() : output.substr(at);
}

}  // namespace handed

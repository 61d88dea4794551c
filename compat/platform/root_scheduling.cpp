#include "compat/platform/root_scheduling.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace compat::root_state {
namespace {

// Each takes a thread id, 0 for the calling thread. Async-signal-safe for 0: system calls only.
bool defaultNice(pid_t tid) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0) == 0; }

bool defaultPolicy(pid_t tid) {
  const sched_param none{};
  return ::sched_setscheduler(tid, SCHED_OTHER, &none) == 0;
}

// A mask of every CPU there can be: the kernel keeps of it those the process's cpuset allows,
// those that come online later included.
bool everyCpu(pid_t tid) {
  unsigned long all[8192 / (8 * sizeof(unsigned long))];
  std::memset(all, 0xff, sizeof all);
  return ::syscall(SYS_sched_setaffinity, tid, sizeof all, all) == 0;
}

// Class "none": the I/O priority follows the nice value, best effort at level 4 for nice 0.
bool defaultIoPriority(pid_t tid) {
  return ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)) == 0;
}

// The kernel's default explicitly: PR_SET_TIMERSLACK with 0 would return to the inherited one.
bool defaultTimerSlack(pid_t tid) {
  if (tid == 0) return ::prctl(PR_SET_TIMERSLACK, kDefaultTimerSlackNs, 0, 0, 0) == 0;
  // Each thread's own file is /proc/<tid>/timerslack_ns (its task folder has none).
  const std::string path = "/proc/" + std::to_string(tid) + "/timerslack_ns";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string value = std::to_string(kDefaultTimerSlackNs);
  const bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

struct PerThread {
  const char* name;
  bool (*set)(pid_t tid);
};
constexpr PerThread kPerThread[] = {
    {"nice", defaultNice},
    {"SCHED_OTHER", defaultPolicy},
    {"every CPU", everyCpu},
    {"I/O priority", defaultIoPriority},
    {"timer slack", defaultTimerSlack},
};

// Async-signal-safe: open, write and close only.
bool defaultOomScoreAdj() {
  const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "0", 1) == 1;
  const int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

bool leastThreadStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) != 0) return false;
  size_t size = 0;
  bool set = ::pthread_attr_getstacksize(&attr, &size) == 0;
  if (set && size < kLeastThreadStack)
    set = ::pthread_attr_setstacksize(&attr, kLeastThreadStack) == 0 && ::pthread_setattr_default_np(&attr) == 0;
  ::pthread_attr_destroy(&attr);
  return set;
}

void add(std::string& refused, const char* what) {
  if (refused.find(what) != std::string::npos) return;
  refused += (refused.empty() ? "" : ", ") + std::string(what);
}

// The ids of the process's other threads now.
std::set<pid_t> otherThreads() {
  std::set<pid_t> ids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return ids;
  const pid_t self = ::gettid();
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t id = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (id > 0 && id != self) ids.insert(id);
  }
  ::closedir(tasks);
  return ids;
}

}  // namespace

void settleScheduling(std::string& refused) {
  for (const PerThread& step : kPerThread)
    if (!step.set(0)) add(refused, step.name);
  // Threads started before us (a library's constructor) inherited the user's; a thread they start
  // meanwhile inherits theirs, so look again until no thread is new.
  std::set<pid_t> done;
  for (std::set<pid_t> now = otherThreads(); !now.empty(); now = otherThreads()) {
    bool fresh = false;
    for (pid_t tid : now) {
      if (!done.insert(tid).second) continue;
      fresh = true;
      for (const PerThread& step : kPerThread)
        if (!step.set(tid) && errno != ESRCH && errno != ENOENT) add(refused, step.name);  // it has ended
    }
    if (!fresh) break;
  }
  if (!defaultOomScoreAdj()) add(refused, "oom_score_adj");
  if (!leastThreadStack()) add(refused, "thread stack");
}

int settleSchedulingInChild() {
  for (const PerThread& step : kPerThread)
    if (!step.set(0)) return -1;
  return defaultOomScoreAdj() ? 0 : -1;
}

#ifdef ROOT_STATE_TEST_HOOK
std::string schedulingReport() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  const long ioPriority = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
  std::string oomScoreAdj;
  if (const int fd = ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char text[16] = {};
    if (::read(fd, text, sizeof text - 1) > 0) oomScoreAdj = std::to_string(std::strtol(text, nullptr, 10));
    ::close(fd);
  }
  size_t stack = 0;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  return "Nice:\t" + std::to_string(nice) + "\nPolicy:\t" + std::to_string(::sched_getscheduler(0)) +
         "\nIoPriority:\t" + std::to_string(ioPriority) + "\nOomScoreAdj:\t" + oomScoreAdj +
         "\nTimerSlack:\t" + std::to_string(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) + "\nThreadStack:\t" +
         std::to_string(stack) + "\n";
}
#endif

}  // namespace compat::root_state

#include "compat/platform/root_state.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "compat/platform/root_scheduling.h"
#include "compat/platform/settings.h"

namespace compat::root_state {
namespace {

// The limits that would end a root run early, and the least each must allow (RLIM_INFINITY:
// none at all). A larger limit than this is left as it is.
struct Floor {
  int resource;
  const char* name;
  rlim_t least;
};
constexpr Floor kFloors[] = {
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", RLIM_INFINITY},     {RLIMIT_CPU, "RLIMIT_CPU", RLIM_INFINITY},
    {RLIMIT_AS, "RLIMIT_AS", RLIM_INFINITY},           {RLIMIT_DATA, "RLIMIT_DATA", RLIM_INFINITY},
    {RLIMIT_STACK, "RLIMIT_STACK", 8 * 1024 * 1024},   {RLIMIT_NOFILE, "RLIMIT_NOFILE", 1024},
};

// The signals an entry point's own handlers take.
constexpr int kTermination[] = {SIGTERM, SIGINT, SIGHUP};
// The signals that end a run, which only root itself may have it ignore.
constexpr int kIgnoredOnlyByRoot[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Async-signal-safe: getrlimit and setrlimit only.
bool raiseTo(const Floor& floor) {
  struct rlimit limit {};
  if (::getrlimit(floor.resource, &limit) != 0) return false;
  if (limit.rlim_cur >= floor.least) return true;
  limit.rlim_cur = floor.least;
  if (limit.rlim_max < floor.least) limit.rlim_max = floor.least;
  return ::setrlimit(floor.resource, &limit) == 0;
}

// No core file of root's memory, where the one who started it could read it.
bool noCore() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return false;
  limit.rlim_cur = 0;
  return ::setrlimit(RLIMIT_CORE, &limit) == 0;
}

// The real uid of the parent process, from the kernel; -1 when unknown.
long parentUid() {
  std::ifstream status("/proc/" + std::to_string(::getppid()) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return -1;
}

#ifdef ROOT_STATE_TEST_HOOK
// The tests' build only: with ROOT_STATE_TEST_REPORT set, says on standard error the state just
// set, as the kernel shows it, for the tests of each entry point.
void reportForTests() {
  if (!std::getenv("ROOT_STATE_TEST_REPORT")) return;
  std::string report = "root state:\n";
  for (const char* file : {"/proc/self/status", "/proc/self/limits"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Umask:", 0) == 0 || line.rfind("Sig", 0) == 0 || line.rfind("Max ", 0) == 0 ||
          line.rfind("Cpus_allowed_list:", 0) == 0)
        report += line + "\n";
  }
  report += schedulingReport();
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}
#endif

}  // namespace

bool startedByRoot() {
  const char* requester = std::getenv("PKEXEC_UID");
  if (requester && std::strcmp(requester, "0") != 0) return false;
  return parentUid() == 0;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTermination) sigaddset(&set, signal);
  return set;
}

int settleInChild(const sigset_t& held) {
  ::umask(kRootUmask);
  if (::sigprocmask(SIG_SETMASK, &held, nullptr) != 0) return -1;
  for (const Floor& floor : kFloors)
    if (!raiseTo(floor)) return -1;
  if (settleSchedulingInChild() != 0) return -1;
  return noCore() ? 0 : -1;
}

bool settle(const sigset_t& heldForHandlers) {
  if (::geteuid() != 0) return true;
  ::umask(kRootUmask);
  const bool keepIgnored = startedByRoot();
  const auto unignore = [](int signal) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) ::signal(signal, SIG_DFL);
  };
  if (!keepIgnored)
    for (int signal : kIgnoredOnlyByRoot) unignore(signal);
  // Ignored, it would take every child's exit status away.
  unignore(SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &heldForHandlers, nullptr);
  std::string refused;
  for (const Floor& floor : kFloors) {
    if (raiseTo(floor)) continue;
    struct rlimit limit {};
    ::getrlimit(floor.resource, &limit);
    refused += (refused.empty() ? "" : ", ") + std::string(floor.name) + " " + std::to_string(limit.rlim_cur);
  }
  if (!noCore()) refused += (refused.empty() ? "" : ", ") + std::string("RLIMIT_CORE");
  // After the limits: the default thread stack is sized once the stack limit is root's.
  std::string unset;
  settleScheduling(unset);
#ifdef ROOT_STATE_TEST_HOOK
  reportForTests();
#endif
  if (!refused.empty())
    std::fprintf(stderr, "Not running as root with the resource limits it was started with (%s): they cannot be raised.\n",
                 refused.c_str());
  if (!unset.empty())
    std::fprintf(stderr, "Not running as root with the scheduling it was started with (%s): it cannot be reset.\n",
                 unset.c_str());
  return refused.empty() && unset.empty();
}

bool settle() {
  sigset_t none;
  sigemptyset(&none);
  return settle(none);
}

}  // namespace compat::root_state

namespace compat {

bool actsAsRoot() { return ::geteuid() == 0 || Settings::instance().isRoot(); }

}  // namespace compat

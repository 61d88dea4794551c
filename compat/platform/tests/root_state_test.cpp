// Root's own process state, set by every root entry point over what the user who started it
// handed on (pkexec keeps the umask, limits, blocked and ignored signals and scheduling). Each
// case runs in a forked child of the test (root, as CI runs), which takes the user's state first.
#include "compat/platform/root_state.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "compat/platform/tests/handed_state.h"

namespace {

// What the child saw after settle().
struct Seen {
  bool settled = false;
  mode_t umask = 0;
  sigset_t blocked;
  bool ignored[NSIG] = {};
  rlim_t fileSize = 0;
  rlim_t fileSizeHard = 0;
  rlim_t core = 0;
  rlim_t openFiles = 0;
  // The scheduling lines (handed_state.h) of the thread that settled, with its default thread
  // stack, and of a thread started before settle() ran (as a library's constructor may).
  char settling[4096] = {};
  char earlier[4096] = {};
};

enum class Who {
  kPkexecForAUser,  // pkexec names user 65534 as the one who asked
  kRootItself,      // a root parent, no pkexec: root's own nohup
  kNotRoot,         // the process is an ordinary user's (uid 65534)
};

struct Case {
  const char* name;
  Who who;
  bool holdForHandlers;
  bool keepsIgnored;  // TERM, HUP, INT and QUIT stay ignored
};

using handed::kTermination;
using handed::kUserFileSize;

// Takes the user's state (handed_state.h) and more: SIGUSR1 blocked, SIGCHLD ignored,
// descriptors down to 64, a core of any size, and the default thread stack glibc would have
// sized from the user's stack limit at start-up (a forked child keeps the test's).
void takeUsersState() {
  handed::takeUsersState();
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, handed::kUserStack);
    ::pthread_setattr_default_np(&attr);
    ::pthread_attr_destroy(&attr);
  }
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  ::signal(SIGCHLD, SIG_IGN);
  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_CORE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_CORE, &limit);
}

Seen look(bool settled) {
  Seen seen;
  seen.settled = settled;
  seen.umask = ::umask(0);
  ::sigprocmask(SIG_SETMASK, nullptr, &seen.blocked);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    seen.ignored[signal] = ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
  }
  struct rlimit limit {};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  seen.fileSize = limit.rlim_cur;
  seen.fileSizeHard = limit.rlim_max;
  ::getrlimit(RLIMIT_CORE, &limit);
  seen.core = limit.rlim_cur;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  seen.openFiles = limit.rlim_cur;
  return seen;
}

void copyText(char (&into)[4096], const std::string& text) { std::snprintf(into, sizeof into, "%s", text.c_str()); }

// Runs prepare, takes the user's state and settles in a forked child; what it then saw.
template <typename Prepare>
Seen settledInAChild(Who who, bool holdForHandlers, Prepare prepare) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (who == Who::kPkexecForAUser) ::setenv("PKEXEC_UID", "65534", 1);
    else ::unsetenv("PKEXEC_UID");
    takeUsersState();
    prepare();
    if (who == Who::kNotRoot && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int started[2], release[2];
    if (::pipe(started) != 0 || ::pipe(release) != 0) ::_exit(2);
    std::thread earlier([&] {
      const pid_t id = ::gettid();
      char byte = 0;
      if (::write(started[1], &id, sizeof id) == sizeof id && ::read(release[0], &byte, 1) < 0) byte = 0;
    });
    pid_t earlierId = 0;
    if (::read(started[0], &earlierId, sizeof earlierId) != sizeof earlierId) ::_exit(2);
    const bool settled = holdForHandlers ? compat::root_state::settle(compat::root_state::terminationSignals())
                                         : compat::root_state::settle();
    Seen seen = look(settled);
    pthread_attr_t attr;
    size_t stack = 0;
    if (::pthread_getattr_default_np(&attr) == 0) ::pthread_attr_getstacksize(&attr, &stack);
    copyText(seen.settling, handed::text(::getpid(), ::gettid()) + "ThreadStack:\t" + std::to_string(stack) + "\n");
    copyText(seen.earlier, handed::text(::getpid(), earlierId));
    [[maybe_unused]] const ssize_t sent = ::write(release[1], "x", 1);
    earlier.join();
    const bool written = ::write(fds[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  Seen seen;
  size_t got = 0;
  for (ssize_t n = 1; n > 0 && got < sizeof seen; got += static_cast<size_t>(n))
    n = std::max<ssize_t>(::read(fds[0], reinterpret_cast<char*>(&seen) + got, sizeof seen - got), 0);
  EXPECT_EQ(got, sizeof seen);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return seen;
}

class RootStateTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "root's state is set only as root";
  }
};

TEST_P(RootStateTest, SetsRootsOwnStateOverTheUsers) {
  const Case& c = GetParam();
  const Seen seen = settledInAChild(c.who, c.holdForHandlers, [] {});
  ASSERT_TRUE(seen.settled);
  if (c.who == Who::kNotRoot) {
    // A user's own process keeps what the user chose.
    EXPECT_EQ(seen.umask, 0u);
    EXPECT_EQ(seen.fileSize, kUserFileSize);
    EXPECT_TRUE(sigismember(&seen.blocked, SIGTERM));
    EXPECT_TRUE(seen.ignored[SIGTERM]);
    const handed::State settling = handed::parse(seen.settling);
    EXPECT_EQ(settling.nice, "19") << seen.settling;
    EXPECT_EQ(settling.timerSlack, std::to_string(handed::kUserTimerSlackNs)) << seen.settling;
    EXPECT_EQ(settling.oomScoreAdj, "1000") << seen.settling;
    EXPECT_EQ(settling.threadStack, std::to_string(handed::kUserStack)) << seen.settling;
    return;
  }
  // The thread that settled, with the default stack of the threads it starts, and one started
  // before it.
  const handed::State settling = handed::parse(seen.settling);
  EXPECT_NE(settling.threadStack, "") << seen.settling;
  EXPECT_EQ(handed::schedulingDepartures(settling), "") << seen.settling;
  EXPECT_EQ(handed::schedulingDepartures(handed::parse(seen.earlier)), "") << seen.earlier;
  EXPECT_EQ(seen.umask, 022u);
  EXPECT_EQ(seen.fileSize, RLIM_INFINITY);
  EXPECT_GE(seen.openFiles, 1024u);
  EXPECT_EQ(seen.core, 0u);
  EXPECT_FALSE(seen.ignored[SIGCHLD]);
  for (int signal = 1; signal < NSIG; ++signal) {
    const bool heldForHandlers = c.holdForHandlers && (signal == SIGTERM || signal == SIGINT || signal == SIGHUP);
    EXPECT_EQ(sigismember(&seen.blocked, signal) == 1, heldForHandlers) << sigabbrev_np(signal);
  }
  for (int signal : kTermination) EXPECT_EQ(seen.ignored[signal], c.keepsIgnored) << sigabbrev_np(signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RootStateTest,
    testing::Values(Case{"ThroughPkexecForAUser", Who::kPkexecForAUser, false, false},
                    Case{"HeldForTheHandlersThatFollow", Who::kPkexecForAUser, true, false},
                    Case{"RootsOwnNohup", Who::kRootItself, false, true},
                    Case{"AnOrdinaryUsersProcess", Who::kNotRoot, false, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Takes a capability away from the calling process, as a root without it runs.
void dropCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(3);
  data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
  data[CAP_TO_INDEX(capability)].permitted &= ~CAP_TO_MASK(capability);
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
}

// A hard file-size limit root may not raise (the process lacks the capability to) cannot be
// restored: settle() says so and the entry point refuses to run.
TEST_F(RootStateTest, RefusesALimitItCannotRaise) {
  const Seen seen = settledInAChild(Who::kPkexecForAUser, false, [] {
    struct rlimit limit {kUserFileSize, kUserFileSize};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    dropCapability(CAP_SYS_RESOURCE);
  });
  EXPECT_FALSE(seen.settled);
  EXPECT_EQ(seen.fileSizeHard, kUserFileSize);
  // What could be set still was.
  EXPECT_EQ(seen.umask, 022u);
  EXPECT_FALSE(seen.ignored[SIGTERM]);
}

// Nice 19 and SCHED_IDLE cannot be left by a root without the capability to raise its
// priority: settle() says so and the entry point refuses to run.
TEST_F(RootStateTest, RefusesASchedulingItCannotReset) {
  const Seen seen = settledInAChild(Who::kPkexecForAUser, false, [] { dropCapability(CAP_SYS_NICE); });
  EXPECT_FALSE(seen.settled);
  const handed::State settling = handed::parse(seen.settling);
  EXPECT_EQ(settling.nice, "19") << seen.settling;
  // What could be set still was.
  EXPECT_EQ(settling.timerSlack, "50000") << seen.settling;
  EXPECT_EQ(settling.oomScoreAdj, "0") << seen.settling;
  EXPECT_EQ(seen.umask, 022u);
}

}  // namespace

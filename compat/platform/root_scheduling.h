// Root's own scheduling, timer slack and thread stack. Like the umask and the limits, a process
// keeps across exec the nice value, scheduling policy, CPU affinity, I/O priority,
// oom_score_adj and timer slack of whoever started it (pkexec resets none of them), and glibc
// sizes every later thread's default stack from the stack limit it found at start-up: a user
// could slow root's every wait and bound, have it killed first, or crash its threads. The root
// side of compat/platform/root_state.h; only settle() and settleInChild() call these.
#pragma once

#include <string>

namespace compat::root_state {

// The timer slack every root thread runs with: the kernel's own default. Setting it to 0 would
// return to the slack inherited at exec, the user's.
constexpr unsigned long kDefaultTimerSlackNs = 50000;
// The least default stack a thread started after settle() gets.
constexpr unsigned long kLeastThreadStack = 8ul * 1024 * 1024;

// Sets, for every thread of the process (a library's constructor may have started some before
// main), nice 0, SCHED_OTHER, every CPU the process's cpuset allows, no I/O priority of its own
// (the kernel's default for nice 0), and the default timer slack; for the process, oom_score_adj
// 0 and a default thread stack of at least kLeastThreadStack (after the stack limit was raised).
// Appends what it could not set to `refused` (", "-separated).
void settleScheduling(std::string& refused);

// The part of settleScheduling() a child between fork and exec can run (async-signal-safe), for
// its one thread; the stack is the exec's to size from the raised limit. 0, or -1 with errno set.
int settleSchedulingInChild();

#ifdef ROOT_STATE_TEST_HOOK
// The tests' build only: the calling thread's nice value, policy, I/O priority, timer slack and
// default thread stack, and the process's oom_score_adj, as "Name:\tvalue" lines.
std::string schedulingReport();
#endif

}  // namespace compat::root_state

// Root's own process state. A process keeps, across exec, the umask, resource limits, blocked
// and ignored signals, nice value, scheduling policy, CPU affinity, I/O priority, oom_score_adj
// and timer slack of whoever started it, and pkexec resets none of them: every program of ours
// that runs as root sets its own first, so a user's shell cannot decide the modes root installs
// with, hold off or ignore the signals that end it, cut it short half-way, or slow its every
// wait and bound.
#pragma once

#include <signal.h>

#include <string>

namespace compat::root_state {

// The mask every root program of ours runs with.
constexpr mode_t kRootUmask = 022;

// The termination signals an entry point handles itself (TERM, INT, HUP): settle() can leave
// them held for handlers that let them in once installed, so that one sent before then is
// handled rather than lost or fatal.
sigset_t terminationSignals();

// In a process the kernel says is root (geteuid), sets root's own state; elsewhere does nothing
// (a user's own mask, limits and scheduling are the user's choice). The state: umask 022; no
// signal blocked but those in `heldForHandlers`; SIGCHLD at its default, and TERM, INT, HUP and
// QUIT at their defaults unless root itself started us ignoring them (a root parent, not through
// pkexec for another user: an administrator's nohup); no core file; no limit that would end the
// run early (file size, CPU time, address space, data, stack below 8 MiB, descriptors below
// 1024); and, in every thread it finds, nice 0, SCHED_OTHER, every CPU the process's cpuset
// allows, the default I/O priority and a 50,000 ns timer slack, with oom_score_adj 0 and a
// default stack of at least 8 MiB for the threads started later (root_scheduling.h). True when
// set; false when a limit cannot be restored (the process may not raise its hard limit) or the
// scheduling cannot be reset (no CAP_SYS_NICE), after saying which on standard error: the
// caller then refuses to run. Called first in main. What runs before it is what the dynamic
// loader runs: the static constructors of the program and of the libraries it links (the
// installer's link GTK and WebKit). With Debian's WebKit none starts a thread: the installer's
// first thread besides main is its signal watcher, after settle(). Should a library's
// constructor start one, settle() sets that thread's scheduling as it does the caller's, but
// the thread keeps the stack it was given and its own signal mask.
bool settle(const sigset_t& heldForHandlers);
bool settle();

// True when root itself started this process: a root parent, and not pkexec run for another
// user (pkexec names who asked). Asked first thing: the parent may end later.
bool startedByRoot();

// The part of settle() a child between fork and exec can run (async-signal-safe): umask, the
// limits, the scheduling and oom_score_adj, and the mask set to `held`; the dispositions are the
// starter's to reset, the default thread stack the exec's (from the raised stack limit).
// Returns 0, or -1 with errno set when a limit or the scheduling could not be restored.
int settleInChild(const sigset_t& held);

}  // namespace compat::root_state

namespace compat {

// True in a process the kernel says is root, whatever the test seam (Settings::isRoot) says, and
// where the seam plays root: what guards root (which programs it starts and how, what it reads
// of a user's, which bundle files it takes) never takes the road of a process that is not root
// in one that is.
bool actsAsRoot();

}  // namespace compat

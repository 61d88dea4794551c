// The one process starter: every program this system starts goes through here, with an
// argument vector (never a shell) and an identity the caller names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "compat/platform/no_links.h"

namespace zuvu::proc {

// Whom a started program runs as. There is no default: every start says it.
enum class RunAs {
  // The person at the console. In a root process: that user's uid, gid and groups, in a new
  // session with no controlling terminal, standard descriptors on /dev/null unless given,
  // no other descriptor, the user's home as working folder, default signal mask and
  // dispositions, and an environment built for the user (see userEnvironment); with nobody
  // at the console nothing starts. In a process that is not root: the process itself, with
  // the same new session, descriptors, folder, signals, and its own environment.
  kConsoleUser,
  // This process's own identity. In a root process only a program only root can change
  // (changeableOnlyByRoot), or an open descriptor of a root-only file (execFd); it keeps this
  // process's session and environment, none of the caller's mask (held_for_start.h), no fd
  // above 2, default dispositions, and started by root, root's own state (root_state.h).
  kRoot,
};

// The user a child runs as: the no-links layer's identity.
using Identity = compat::nolinks::Identity;

struct SpawnOptions {
  explicit SpawnOptions(RunAs who) : runAs(who) {}
  RunAs runAs;
  // -1: /dev/null for kConsoleUser, inherited for kRoot.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::vector<std::string> extraEnv;  // "NAME=value" entries added to (or replacing in) the environment
  // >= 0: the child executes this open descriptor (argv[0] is then only its name), so what
  // was checked through the descriptor is what runs, whatever the path names by then.
  int execFd = -1;
  // The child is killed (SIGKILL) when the thread that started it ends, the process's end
  // included, and never runs at all when that has happened before it could be told; the program
  // may clear it (prctl PR_SET_PDEATHSIG 0) once it should outlive its starter. For a helper
  // that must not be left waiting for a starter that is gone.
  bool endWithStarter = false;
};

// Why spawnWith started nothing.
enum class SpawnStage {
  kNone = 0,      // started
  kSetup = 1,     // the arguments were unusable or the process could not be created
  kIdentity = 2,  // dropping to the requested identity failed in the child; nothing ran
  kExec = 3,      // the program could not be executed
  kNobody = 4,    // a root process asked for the console user and nobody is at the console
  kRefused = 5,   // a root start of a program someone other than root can change
};

struct SpawnFailure {
  SpawnStage stage = SpawnStage::kNone;
  int error = 0;  // errno of the failed step
};

// The settings a child of ours needs to see the same folders and tools as this process: the
// system root, the home root and the tools folder, as "NAME=value" entries for extraEnv.
std::vector<std::string> platformEnvironment();

// The environment a root process gives a program it starts as `user` (name, home): HOME,
// USER, LOGNAME and SHELL from the user's entry, a fixed PATH, the user's own runtime folder
// ("/run/user/<uid>" below the system root) as XDG_RUNTIME_DIR and its "bus" socket as
// DBUS_SESSION_BUS_ADDRESS when each is there and the user's (else neither), and from this
// process's own environment only the platform settings (COMPAT_*), the display and session
// type, the locale, and the stand-in tools' test controls; then extraEnv. Root's HOME, TMPDIR,
// runtime folder, session bus, LD_*, proxies and anything else never pass.
std::vector<std::string> userEnvironment(const std::string& name, uid_t uid, const std::string& home,
                                         const std::vector<std::string>& extraEnv);

// Starts argv[0] (a path with a "/"; a relative one is taken from the current folder) with
// argv as options.runAs says; -1 and failure filled when nothing started (logged when it was
// refused or nobody is at the console).
pid_t spawnWith(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnFailure* failure = nullptr);

// Starts and waits. True when the program ran; exitStatus is then its status (-1 on a signal).
bool spawnAndWait(RunAs who, const std::vector<std::string>& argv, int& exitStatus);

// Waits for a started child; the exit status, or -1 when it did not exit normally
// (killed by a signal) or cannot be waited for.
int waitExit(pid_t pid);

// Waits for a started child. True when it was waited for; status is its exit code, or the
// number of the signal that ended it (signaled then true).
bool waitStatus(pid_t pid, int& status, bool& signaled);

// Waits for a root program of ours to its end, as long as it takes, but not past the run's
// end: once a termination signal was recorded it has graceMs more to finish, is then asked to
// end (SIGTERM) and, 2 s later, killed. True with its status when it was waited for.
bool waitEndingWithRun(pid_t pid, int64_t graceMs, int& status, bool& signaled);

// Starts argv as `who` with standard output (and, with withStderr, standard error) on one
// pipe, reads that pipe to its end and waits. True when the program ran; output and
// exitStatus (-1 on a signal) are set.
bool runCapture(RunAs who, const std::vector<std::string>& argv, std::string& output, int& exitStatus,
                const std::vector<std::string>& extraEnv = {}, bool withStderr = true);

// Reaps a child that nobody waits for, on a detached thread, so it leaves no zombie.
void reapInBackground(pid_t pid);

// Starts argv as `who` and reaps it in the background, never waiting for it: for an opener,
// which hands its work to the desktop, and which a desktop may run for as long as the browser
// stays open (or the user may stop). True when it started.
bool startUnwaited(RunAs who, const std::vector<std::string>& argv, SpawnFailure* failure = nullptr);

// How waitWithin ended.
enum class WaitEnd {
  kEnded,     // the child ended: status and signaled as waitStatus sets them (-1 when it cannot be waited for)
  kTimedOut,  // boundMs passed first
  kGaveWay,   // giveWay said so first
};

// Waits for a started child at most boundMs on the compat clock, asking giveWay (when set)
// every few milliseconds; a child it stops waiting for is reaped in the background. The wait
// for a program of the user's, who may keep it running or stop it: the run never waits on it
// without a bound, nor past a Cancel, a Quit or a termination signal (giveWay's to tell).
WaitEnd waitWithin(pid_t pid, int64_t boundMs, const std::function<bool()>& giveWay, int& status, bool& signaled);

}  // namespace zuvu::proc

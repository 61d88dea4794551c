// Starting programs with an argument vector, never through a shell.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zuvu::proc {

// Starts argv[0] (a path, or a name looked up in PATH) with argv; -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv);

// Waits for a started child; the exit status, or -1 when it did not exit normally
// (killed by a signal) or cannot be waited for.
int waitExit(pid_t pid);

// Starts and waits. True when the program ran; exitStatus is then its status (-1 on a signal).
bool spawnAndWait(const std::vector<std::string>& argv, int& exitStatus);

// The user a child runs as: set in the child before exec, real and effective alike.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups; the primary group is used when empty
};

struct SpawnOptions {
  const Identity* identity = nullptr;  // null: the child keeps the caller's identity
  int stdinFd = -1;                    // -1: inherited
  int stdoutFd = -1;
  int stderrFd = -1;
  std::vector<std::string> extraEnv;   // "NAME=value" entries added to (or replacing in) the environment
  // >= 0: the child executes this open descriptor (argv[0] is then only its name), so what
  // was checked through the descriptor is what runs, whatever the path names by then.
  int execFd = -1;
};

// Why spawnWith started nothing.
enum class SpawnStage {
  kNone = 0,      // started
  kSetup = 1,     // the arguments were unusable or the process could not be created
  kIdentity = 2,  // dropping to the requested identity failed in the child; nothing ran
  kExec = 3,      // the program could not be executed
};

struct SpawnFailure {
  SpawnStage stage = SpawnStage::kNone;
  int error = 0;  // errno of the failed step
};

// The settings a child of ours needs to see the same folders and tools as this process: the
// system root, the home root and the tools folder, as "NAME=value" entries for extraEnv.
std::vector<std::string> platformEnvironment();

// Starts argv[0] (a path with a "/") with argv and the options; -1 and failure filled when
// nothing started. The child gets SIGPIPE back at its default even when the caller ignores it.
pid_t spawnWith(const std::vector<std::string>& argv, const SpawnOptions& options, SpawnFailure* failure = nullptr);

// Waits for a started child. True when it was waited for; status is its exit code, or the
// number of the signal that ended it (signaled then true).
bool waitStatus(pid_t pid, int& status, bool& signaled);

// Starts argv with standard output (and, with withStderr, standard error) on one pipe, reads
// that pipe to its end and waits. True when the program ran; output and exitStatus (-1 on a
// signal) are set.
bool runCapture(const std::vector<std::string>& argv, std::string& output, int& exitStatus,
                const std::vector<std::string>& extraEnv = {}, bool withStderr = true);

// Reaps a child that nobody waits for, on a detached thread, so it leaves no zombie.
void reapInBackground(pid_t pid);

}  // namespace zuvu::proc

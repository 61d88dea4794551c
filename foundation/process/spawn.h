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

}  // namespace zuvu::proc

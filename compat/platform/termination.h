// Whether a termination signal (SIGTERM, SIGINT, SIGHUP) has asked the process to end, seen by
// every library: the installer's signal watcher records it, and the waits of the lower libraries on
// what another user can hold or fill give way to it at once.
#pragma once

namespace compat::termination {

// Records that signal asked the process to end; the first one counts. Any thread.
void record(int signal);
// The signal that asked the process to end; 0 while none has.
int signal();
// Whether a termination signal has asked the process to end.
inline bool requested() { return signal() != 0; }
// Forgets the request (tests).
void resetForTesting();

}  // namespace compat::termination

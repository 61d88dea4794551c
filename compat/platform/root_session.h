// The session, terminal and standard descriptors of a root process that runs for another user.
// A set-uid start (pkexec) keeps the caller's session, process group, controlling terminal and
// descriptors: the user's terminal keys would stop or end root, and a terminal or pipe the user
// stops reading would hold every write root makes to it. Such a process leaves all of them first.
#pragma once

namespace compat::root_session {

enum class Start {
  // Left only when not root's own start (pkexec for another user, a parent that is not root):
  // an administrator's run from a terminal keeps its job control and its output.
  kForAnotherUser,
  // Always left: the helper daemon, which serves every user whoever blessed it.
  kAlways,
};

// In a process the kernel says is root and that runs for another user (or always, as `start`
// says): a session of its own with no controlling terminal, and standard descriptors nobody can
// hold it on. A process leading its process group (a start from a user's shell) cannot leave its
// session itself: it forks, the child makes a session and starts this program again (`argv`,
// this process's arguments: a fresh start, so no thread a library started is missing), and the
// first process stays behind taking none of the terminal's keys, passes SIGTERM on to the one
// that goes on and ends as it ends. Standard input is
// then /dev/null where a user could hold it (a terminal, pipe or socket); standard output and
// error, where a terminal or pipe, are reopened so that each write is made without blocking
// (what does not fit at once is dropped; the log keeps every line), a socket or a closed one is
// /dev/null, and a file stays. Called first in every root entry point, before settle() and before
// a thread of ours is started. Elsewhere it does nothing.
void leaveRequesterSession(Start start, char** argv);

// Whether leaveRequesterSession() left the requester's session: the root programs this process
// starts then get a session and descriptors of their own too (spawn.h).
bool runsForAnotherUser();

}  // namespace compat::root_session

// Whom the no-links layer acts as, and the switch of the calling thread's file identity that
// makes it so. A process whose effective uid is really 0 works in the console user's home only as
// that user; whether it is root is asked of the kernel (geteuid), never of a test seam, and where
// a call works is decided by what its walk reaches (no_links.h), never by the spelling of a path.
//
// The switch is per thread (setfsuid, setfsgid and the raw setgroups call): the process's other
// threads keep their identity. Subtleties a caller must know:
// - The shared lock. Every ActAs scope holds one process-wide lock shared; a ProcessIdsChange
//   holds it exclusively, because a change of the process's effective ids (seteuid and the like,
//   which glibc applies to every thread) also resets every thread's file identity and would
//   change a layer call's identity half way. So the layer's calls wait while such a change runs,
//   and the change waits until the calls running have ended.
// - The counters. The lock is taken once per thread: nested ActAs scopes (a layer call inside a
//   scope that already switched) only count, and each restores what it changed itself.
// - A switch from inside a walk's callback. A ProcessIdsChange made on a thread that is inside an
//   ActAs scope (a callback of a walk, a SwitchToLoginUser scope's look-ups) neither takes nor
//   waits for the lock: it would wait for itself. Inside a ProcessIdsChange of its own thread an
//   ActAs switches nothing: the thread already acts with the ids that change set.
// - A thread started inside a switched scope inherits the identity the scope set, for its whole
//   life (the kernel copies the credentials of the thread that starts it): start none there.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace compat::nolinks {

// A user's file identity: what the kernel checks and records for files.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
};

// The console user's identity when this process's effective uid is 0 and the console user is
// somebody else; empty otherwise.
std::optional<Identity> consoleIdentity();

// The identity of the user `uid` (its passwd group and groups) when this process's effective uid
// is 0 and `uid` is not; empty otherwise, or when the user is unknown.
std::optional<Identity> identityOf(uid_t uid);

// Whom this layer acts as at the absolute `path`: the console user when the path's walk from "/"
// reaches that user's home (the folder itself, by device and inode, whatever the spelling or a
// link above the home), empty (this process itself) when it does not. Empty too when the path is
// relative or holds "..", which the layer refuses.
std::optional<Identity> identityAt(const std::string& path);

// Whom this layer acts as in the open folder `folder`: the console user in a folder of that
// user's or below that user's home (found by going up through the folder's parents to "/",
// wherever it stands now), empty elsewhere.
std::optional<Identity> identityIn(int folder);

// A folder as the kernel knows it, whatever names lead to it.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// The homes a walk recognises, each opened once by its configured path (configuration, trusted
// as it is) and known from then on by device and inode: the console user's, entered as that
// user by a root process, and this process's own (the home root), where root acts as itself.
// Either is empty when it cannot be opened or is "/".
struct Homes {
  std::optional<FolderId> console;
  std::optional<FolderId> own;
  std::optional<Identity> consoleActor;  // consoleIdentity()
  std::vector<std::string> unopened;     // configured homes that could not be opened
  static Homes now();
};

// The calling thread's file uid now.
uid_t fileUid();

// Runs its scope with the calling thread's file identity set to `who` (nothing to do when
// empty or when the process's effective uid is not 0), restored when the scope ends, on every
// path: only what was changed is put back. Per thread: the process's other threads keep theirs.
// ok() is false (errno EPERM) when the switch did not take, e.g. in a process without
// CAP_SETGID or CAP_SETUID; nothing is then left changed, and the scope must not touch anything.
class ActAs {
 public:
  explicit ActAs(const std::optional<Identity>& who);
  ~ActAs();
  ActAs(const ActAs&) = delete;
  ActAs& operator=(const ActAs&) = delete;
  bool ok() const { return ok_; }

 private:
  bool counted_ = false;
  bool ok_ = true;
  bool groupsChanged_ = false;
  bool gidChanged_ = false;
  bool uidChanged_ = false;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
  std::vector<gid_t> savedGroups_;
};

// Held by a scope that changes the process's effective ids (see the shared lock above): the
// layer's calls on other threads wait until it ends, and on its own thread they act with the
// ids it set.
class ProcessIdsChange {
 public:
  ProcessIdsChange();
  ~ProcessIdsChange();
  ProcessIdsChange(const ProcessIdsChange&) = delete;
  ProcessIdsChange& operator=(const ProcessIdsChange&) = delete;

 private:
  bool locked_ = false;
};

}  // namespace compat::nolinks

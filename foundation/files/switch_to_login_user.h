// Scope guard that runs its scope with the console user's file identity, so an elevated process
// resolves and makes per-user folders as the person at the console.
#pragma once

#include <memory>

namespace compat::nolinks {
class ActAs;
}

class SwitchToLoginUser {
 public:
  // Takes the process-wide recursive lock "SwitchToLoginUserCriticalSection", then, when a
  // console user exists and differs from the effective user, sets the calling thread's file
  // identity (uid, gid and groups) to that user's through the no-links layer's per-thread
  // switch: the look-ups and files of this scope act as the user, while the process's effective
  // ids and every other thread stay as they are. A process that is not root stays as it is.
  SwitchToLoginUser();
  // Puts the thread's identity back (when it was switched), then releases the lock.
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;

  // The effective uid at construction when this scope switched; -1 when nothing was switched.
  int savedEffectiveUid() const { return savedEuid_; }

  // True while a scope of the calling thread acts as the console user (then that thread's home is
  // the console user's, not the home root).
  static bool isSwitched();

 private:
  int savedEuid_ = -1;
  std::unique_ptr<compat::nolinks::ActAs> actAs_;
};

// Scope guard that runs its scope with the console user's effective uid, so an elevated
// process resolves per-user folders as the person at the console.
#pragma once

#include <sys/types.h>

class SwitchToLoginUser {
 public:
  // Takes the process-wide recursive lock "SwitchToLoginUserCriticalSection", then, when a
  // console user exists and differs from the effective user, switches to it (unchecked: a
  // process that is not root stays as it is).
  SwitchToLoginUser();
  // Restores the saved effective uid (when one was saved), then releases the lock.
  ~SwitchToLoginUser();
  SwitchToLoginUser(const SwitchToLoginUser&) = delete;
  SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;

  // The effective uid saved at construction; -1 when nothing was switched.
  int savedEffectiveUid() const { return savedEuid_; }

  // True while a scope of this process runs with the console user's uid in place of the
  // process's own (then the effective user's home is the console user's, not the home root).
  static bool isSwitched();

 private:
  int savedEuid_ = -1;
};

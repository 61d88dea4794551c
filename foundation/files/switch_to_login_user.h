// Scope guard that runs its scope with the console user's effective ids, so an elevated process
// resolves per-user folders as the person at the console.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

namespace compat::nolinks {
class ProcessIdsChange;
}

class SwitchToLoginUser {
 public:
  // Takes the process-wide recursive lock "SwitchToLoginUserCriticalSection", then, when a
  // console user exists and differs from the effective user, switches the process's effective
  // uid, gid and supplementary groups to that user's (unchecked: a process that is not root
  // stays as it is).
  SwitchToLoginUser();
  // Restores the saved effective ids (when they were switched), then releases the lock.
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
  gid_t savedEgid_ = 0;
  std::vector<gid_t> savedGroups_;
  // Keeps the no-links layer's calls of other threads out while the process's ids are not its own.
  std::unique_ptr<compat::nolinks::ProcessIdsChange> idsChange_;
};

#include "foundation/files/switch_to_login_user.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

#include "compat/platform/settings.h"
#include "foundation/system/effective_uid.h"

namespace {

// "SwitchToLoginUserCriticalSection": the effective uid is process-wide, so every scope in
// the process holds this one lock from before the switch until after the restore.
std::recursive_mutex& switchToLoginUserCriticalSection() {
  static std::recursive_mutex lock;
  return lock;
}

// Depth of scopes that switched; only the outermost can switch (inner ones find the id equal).
std::atomic<int> gSwitchedScopes{0};

}  // namespace

SwitchToLoginUser::SwitchToLoginUser() {
  switchToLoginUserCriticalSection().lock();
  const auto& console = compat::Settings::instance().consoleUser();
  if (console && console->uid != geteuid()) {
    savedEuid_ = static_cast<int>(geteuid());
    // Unchecked, as designed: a process that is not root simply stays as it is.
    if (seteuid(console->uid) != 0) {
    }
    zuvu::noteEffectiveUidChanged();
    if (geteuid() == console->uid) ++gSwitchedScopes;
  }
}

SwitchToLoginUser::~SwitchToLoginUser() {
  if (savedEuid_ != -1) {
    if (geteuid() != static_cast<uid_t>(savedEuid_)) {
      if (seteuid(static_cast<uid_t>(savedEuid_)) != 0) {
      }
      zuvu::noteEffectiveUidChanged();
      --gSwitchedScopes;
    }
  }
  switchToLoginUserCriticalSection().unlock();
}

bool SwitchToLoginUser::isSwitched() { return gSwitchedScopes.load() > 0; }

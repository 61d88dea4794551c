#include "foundation/files/switch_to_login_user.h"

#include <unistd.h>

#include <mutex>

#include "compat/platform/no_links.h"
#include "compat/platform/settings.h"

namespace {

// "SwitchToLoginUserCriticalSection": one scope at a time in the process, as designed.
std::recursive_mutex& switchToLoginUserCriticalSection() {
  static std::recursive_mutex lock;
  return lock;
}

// Scopes of this thread that switched; only the outermost can (inner ones find it done).
thread_local int tSwitchedScopes = 0;

}  // namespace

SwitchToLoginUser::SwitchToLoginUser() {
  switchToLoginUserCriticalSection().lock();
  const auto& console = compat::Settings::instance().consoleUser();
  if (!console || console->uid == geteuid() || tSwitchedScopes > 0) return;
  // Only this thread's file identity: a process-wide seteuid would make every other thread's
  // calls the user's for as long as the scope lasts.
  const auto who = compat::nolinks::consoleIdentity();
  if (!who) return;
  actAs_ = std::make_unique<compat::nolinks::ActAs>(who);
  if (!actAs_->ok()) {
    actAs_.reset();
    return;
  }
  savedEuid_ = static_cast<int>(geteuid());
  ++tSwitchedScopes;
}

SwitchToLoginUser::~SwitchToLoginUser() {
  if (actAs_) {
    actAs_.reset();
    --tSwitchedScopes;
  }
  switchToLoginUserCriticalSection().unlock();
}

bool SwitchToLoginUser::isSwitched() { return tSwitchedScopes > 0; }

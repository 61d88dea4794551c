#include "foundation/files/switch_to_login_user.h"

#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "compat/platform/no_links.h"
#include "compat/platform/settings.h"
#include "foundation/system/effective_uid.h"

namespace {

// "SwitchToLoginUserCriticalSection": the effective ids are process-wide, so every scope in
// the process holds this one lock from before the switch until after the restore.
std::recursive_mutex& switchToLoginUserCriticalSection() {
  static std::recursive_mutex lock;
  return lock;
}

// Depth of scopes that switched; only the outermost can switch (inner ones find the id equal).
std::atomic<int> gSwitchedScopes{0};

std::vector<gid_t> processGroups() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, groups.data()) != count) groups.clear();
  return groups;
}

}  // namespace

SwitchToLoginUser::SwitchToLoginUser() {
  switchToLoginUserCriticalSection().lock();
  const auto& console = compat::Settings::instance().consoleUser();
  if (console && console->uid != geteuid()) {
    idsChange_ = std::make_unique<compat::nolinks::ProcessIdsChange>();
    savedEuid_ = static_cast<int>(geteuid());
    savedEgid_ = getegid();
    savedGroups_ = processGroups();
    // Unchecked, as designed: a process that is not root simply stays as it is. Groups and
    // group first, while the process may still change them; what the user makes then carries
    // the user's group, not root's.
    if (const auto who = compat::nolinks::consoleIdentity()) {
      if (setgroups(who->groups.size(), who->groups.data()) != 0) {
      }
      if (setegid(who->gid) != 0) {
      }
    }
    if (seteuid(console->uid) != 0) {
    }
    zuvu::noteEffectiveUidChanged();
    if (geteuid() == console->uid) {
      ++gSwitchedScopes;
    } else {
      idsChange_.reset();
    }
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
    if (getegid() != savedEgid_ && setegid(savedEgid_) != 0) {
    }
    if (setgroups(savedGroups_.size(), savedGroups_.data()) != 0) {
    }
  }
  idsChange_.reset();
  switchToLoginUserCriticalSection().unlock();
}

bool SwitchToLoginUser::isSwitched() { return gSwitchedScopes.load() > 0; }

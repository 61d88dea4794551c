#include "compat/platform/identity.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "compat/platform/owned_fd.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"

namespace compat::nolinks {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr uid_t kAskUid = static_cast<uid_t>(-1);  // not an id: setfsuid only answers the current one
constexpr gid_t kAskGid = static_cast<gid_t>(-1);

std::shared_mutex& idsLock() {
  static std::shared_mutex lock;
  return lock;
}
thread_local int tChangingIds = 0;  // ProcessIdsChange scopes of this thread
thread_local int tActing = 0;       // ActAs scopes of this thread

gid_t fileGid() { return static_cast<gid_t>(::setfsgid(kAskGid)); }

// The raw call: glibc's setgroups() sets the groups of every thread of the process.
bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

std::vector<gid_t> threadGroups() {
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0 && ::getgroups(count, groups.data()) != count) groups.clear();
  return groups;
}

std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) {
  // The user database is read once per user, not on every call.
  static std::mutex lock;
  static std::string cachedName;
  static gid_t cachedGid = 0;
  static std::vector<gid_t> cached;
  std::lock_guard<std::mutex> held(lock);
  if (name != cachedName || gid != cachedGid || cached.empty()) {
    std::vector<gid_t> groups(32);
    int count = static_cast<int>(groups.size());
    while (!name.empty() && ::getgrouplist(name.c_str(), gid, groups.data(), &count) == -1 &&
           static_cast<size_t>(count) > groups.size()) {
      groups.resize(static_cast<size_t>(count));
    }
    groups.resize(name.empty() || count <= 0 ? 0 : static_cast<size_t>(count));
    if (groups.empty()) groups.push_back(gid);
    cachedName = name;
    cachedGid = gid;
    cached = std::move(groups);
  }
  return cached;
}

std::optional<FolderId> idOf(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

}  // namespace

uid_t fileUid() { return static_cast<uid_t>(::setfsuid(kAskUid)); }

std::optional<Identity> consoleIdentity() {
  const auto& user = Settings::instance().consoleUser();
  if (::geteuid() != 0 || !user || user->uid == 0) return std::nullopt;
  return Identity{user->uid, user->gid, groupsOf(user->name, user->gid)};
}

std::optional<Identity> identityOf(uid_t uid) {
  if (::geteuid() != 0 || uid == 0) return std::nullopt;
  const auto user = lookupUser(uid);
  if (!user) return std::nullopt;
  return Identity{uid, user->gid, groupsOf(user->name, user->gid)};
}

Homes Homes::now() {
  Homes homes;
  const std::optional<FolderId> top = idOf(OwnedFd(::open("/", kFolderFlags)).get());
  const auto mark = [&](const std::string& path, std::optional<FolderId>& into) {
    if (path.empty() || path.front() != '/') return;
    into = idOf(OwnedFd(::open(path.c_str(), kFolderFlags)).get());
    if (!into) homes.unopened.push_back(path);
    if (into == top) into.reset();
  };
  const auto& user = Settings::instance().consoleUser();
  if (user) mark(user->home, homes.console);
  homes.consoleActor = consoleIdentity();
  mark(paths::home(), homes.own);
  if (homes.own == homes.console) homes.own.reset();
  return homes;
}

std::optional<Identity> identityIn(int folder) {
  auto actor = consoleIdentity();
  struct stat info {};
  if (!actor || ::fstat(folder, &info) != 0) return std::nullopt;
  if (info.st_uid == actor->uid) return actor;
  const Homes homes = Homes::now();
  if (!homes.console) return std::nullopt;
  // Up through the parents to "/", whose parent is itself: wherever the folder stands now.
  OwnedFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (std::optional<FolderId> id = idOf(current.get()); id;) {
    if (*id == *homes.console) return actor;
    current.reset(::openat(current.get(), "..", kFolderFlags));
    const std::optional<FolderId> up = idOf(current.get());
    if (up == id) break;
    id = up;
  }
  return std::nullopt;
}

ActAs::ActAs(const std::optional<Identity>& who) {
  // A thread that changed the process's ids itself already acts with them.
  if (tChangingIds > 0) return;
  if (tActing++ == 0) idsLock().lock_shared();
  counted_ = true;
  // A process that is not really root cannot switch, and has nothing to switch from.
  if (!who || ::geteuid() != 0) return;
  const int error = errno;
  savedUid_ = fileUid();
  savedGid_ = fileGid();
  savedGroups_ = threadGroups();
  // Groups and group first: once the file uid is not root, the file capabilities are gone. Each
  // step is taken only when the one before it took, and only what took is put back.
  groupsChanged_ = setThreadGroups(who->groups);
  if (groupsChanged_) {
    ::setfsgid(who->gid);
    gidChanged_ = fileGid() == who->gid;
  }
  if (gidChanged_) {
    ::setfsuid(who->uid);
    uidChanged_ = fileUid() == who->uid;
  }
  ok_ = uidChanged_;
  errno = ok_ ? error : EPERM;
}

ActAs::~ActAs() {
  const int error = errno;
  bool restored = true;
  if (uidChanged_) {
    ::setfsuid(savedUid_);
    restored = fileUid() == savedUid_;
  }
  if (gidChanged_) {
    ::setfsgid(savedGid_);
    restored = restored && fileGid() == savedGid_;
  }
  if (groupsChanged_) restored = setThreadGroups(savedGroups_) && restored;
  // What this scope changed it could change back; a thread that cannot would act with another
  // identity from then on, unseen.
  if (!restored) std::abort();
  if (counted_ && --tActing == 0) idsLock().unlock_shared();
  errno = error;
}

ProcessIdsChange::ProcessIdsChange() {
  // A change made from inside a call here (a callback of a walk) cannot wait for that call.
  locked_ = tChangingIds++ == 0 && tActing == 0;
  if (locked_) idsLock().lock();
}

ProcessIdsChange::~ProcessIdsChange() {
  --tChangingIds;
  if (locked_) idsLock().unlock();
}

}  // namespace compat::nolinks

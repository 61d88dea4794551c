#include "compat/platform/no_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "compat/platform/paths.h"
#include "compat/platform/settings.h"

namespace compat::nolinks {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr uid_t kAskUid = static_cast<uid_t>(-1);  // not an id: setfsuid only answers the current one
constexpr gid_t kAskGid = static_cast<gid_t>(-1);

std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// `rest` is what follows `base` when `path` lies below (or is) the folder `base`.
bool below(const std::string& path, const std::string& base, std::string& rest) {
  if (base.empty() || base == "/" || path.compare(0, base.size(), base) != 0) return false;
  if (path.size() != base.size() && path[base.size()] != '/') return false;
  rest = path.substr(base.size());
  return true;
}

// ---- The thread's file identity ----

// Shared by every call here, exclusive while the process changes its effective ids: glibc
// applies those to all threads, which would change a call's identity half way.
std::shared_mutex& idsLock() {
  static std::shared_mutex lock;
  return lock;
}
thread_local int tChangingIds = 0;  // ProcessIdsChange scopes of this thread
thread_local int tActing = 0;       // ActAs scopes of this thread

uid_t fsuidNow() { return static_cast<uid_t>(::setfsuid(kAskUid)); }
gid_t fsgidNow() { return static_cast<gid_t>(::setfsgid(kAskGid)); }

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

// ---- Where a path lies and as whom it is reached ----

struct Place {
  std::string home;  // the walk's base; empty for the system's folders
  std::string rest;  // the path below it
  std::optional<Identity> actor;
};

// The console user's home is entered as that user; this process's own home as itself.
Place placeOf(const std::string& path) {
  Place place;
  const auto& user = Settings::instance().consoleUser();
  if (user && below(path, trimmed(user->home), place.rest)) {
    place.home = trimmed(user->home);
    place.actor = consoleIdentity();
    return place;
  }
  const std::string own = trimmed(paths::home());
  if (below(path, own, place.rest)) {
    place.home = own;
    return place;
  }
  place.rest = path;
  return place;
}

}  // namespace

std::optional<Identity> identityAt(const std::string& path) { return placeOf(trimmed(path)).actor; }

namespace {

// The console user in a folder of that user's or in that user's home (where the folder is now),
// when root.
std::optional<Identity> actorIn(int folder) {
  auto actor = consoleIdentity();
  struct stat info {};
  if (!actor || ::fstat(folder, &info) != 0) return std::nullopt;
  if (info.st_uid == actor->uid) return actor;
  char where[4096];
  const ssize_t size = ::readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), where, sizeof where - 1);
  std::string rest;
  const auto& user = Settings::instance().consoleUser();
  if (size > 0 && below(std::string(where, static_cast<size_t>(size)), trimmed(user->home), rest)) return actor;
  return std::nullopt;
}

// ---- Walking ----

// Opens each component of `rest` below the open folder `current`; see openFolder. Runs with
// the identity its caller set.
int walk(OwnedFd current, const std::string& rest, bool create, mode_t mode, bool noFollow, bool* created,
         const MadeFolder& onMade = {}, const FolderCheck& check = {}) {
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (noFollow && component == "..") {
      errno = EINVAL;
      return -1;
    }
    bool made = false;
    if (create) {
      if (::mkdirat(current.get(), component.c_str(), mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return -1;
      }
    }
    OwnedFd next(::openat(current.get(), component.c_str(), kFolderFlags | (noFollow ? O_NOFOLLOW : 0)));
    if (next.get() == -1) {
      // A link answers "not a folder" to O_DIRECTORY | O_NOFOLLOW; the log should say what it is.
      struct stat info {};
      if (errno == ENOTDIR && ::fstatat(current.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(info.st_mode)) {
        errno = ELOOP;
      }
      return -1;
    }
    struct stat status {};
    if ((check || made) && ::fstat(next.get(), &status) != 0) return -1;
    // What opens at a name just made must be that folder: made by this identity, still empty
    // of folders. Anything swapped in meanwhile is not.
    if (made && (status.st_uid != fsuidNow() || status.st_nlink > 2)) {
      errno = EACCES;
      return -1;
    }
    if (check && !check(status)) {
      errno = EACCES;
      return -1;
    }
    if (made) {
      if (created) *created = true;
      if (onMade) onMade(current.get(), next.get());
    }
    current.reset(next.release());
  }
  return current.release();
}

// Opens the folder at `place` with the identity already set: from its home (opened as it is)
// without following a link, or from "/" (or ".") as the system's folders are.
int openAt(const Place& place, bool create, mode_t mode, bool* created = nullptr, const MadeFolder& onMade = {}) {
  if (place.home.empty()) {
    const bool absolute = !place.rest.empty() && place.rest.front() == '/';
    return walk(OwnedFd(::open(absolute ? "/" : ".", kFolderFlags)), place.rest, create, mode, false, created, onMade);
  }
  // The home itself is configuration, trusted as it is and never made here.
  OwnedFd base(::open(place.home.c_str(), kFolderFlags));
  if (base.get() == -1) return -1;
  return walk(std::move(base), place.rest, create, mode, true, created, onMade);
}

// The folder part and the last component of a file's path.
bool split(const std::string& path, std::string& folder, std::string& name) {
  const std::string p = trimmed(path);
  name = paths::lastComponent(p);
  folder = paths::folderOf(p);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    errno = EINVAL;
    return false;
  }
  return true;
}

bool oneName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  return true;
}

// openFileAt with the identity already set.
int openFileIn(int folder, const std::string& name, int flags, mode_t mode) {
  if (!oneName(name)) return -1;
  const bool truncate = (flags & O_TRUNC) != 0;
  // Without O_EXCL a made file is told from an existing one by trying O_EXCL first.
  bool made = false;
  OwnedFd file;
  const int base = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    file.reset(::openat(folder, name.c_str(), base | O_EXCL, mode));
    made = file.get() != -1;
    if (!made && errno != EEXIST) return -1;
  }
  if (file.get() == -1) {
    file.reset(::openat(folder, name.c_str(), base, mode));
    if (file.get() == -1) return -1;
    made = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return -1;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  // A second name could be a hard link to a file the user may not touch, which the caller
  // might then change, give away or send.
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
    errno = EINVAL;
    return -1;
  }
  // A file made here is this identity's; another owner means the switch did not hold.
  if (made && info.st_uid != fsuidNow()) {
    errno = EACCES;
    return -1;
  }
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status == -1 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
  if (truncate && writes && ::ftruncate(file.get(), 0) != 0) return -1;
  return file.release();
}

// A name beside `name` that nobody can guess: a link planted in advance cannot meet it.
std::string temporaryName(const std::string& name) {
  unsigned char bytes[12];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness from the kernel: nothing safe to fall back on
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  // Built piece by piece: GCC 12 misreads a chain of concatenations as an overlapping copy.
  std::string temporary(1, '.');
  temporary.append(name, 0, 200);
  temporary.push_back('.');
  for (unsigned char byte : bytes) {
    temporary.push_back(kHex[byte >> 4]);
    temporary.push_back(kHex[byte & 15]);
  }
  temporary.append(".tmp");
  return temporary;
}

// replaceFile in the open folder, with the identity already set.
bool replaceIn(int folder, const std::string& name, const std::string& content, mode_t mode) {
  if (!oneName(name)) return false;
  std::string temporary;
  OwnedFd file;
  for (int attempt = 0; attempt < 16 && file.get() == -1; ++attempt) {
    temporary = temporaryName(name);
    file.reset(openFileIn(folder, temporary, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (file.get() == -1 && errno != EEXIST) return false;
  }
  if (file.get() == -1) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t wrote = ::write(file.get(), content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    ok = wrote > 0;
    if (ok) done += static_cast<size_t>(wrote);
  }
  ok = ok && ::fsync(file.get()) == 0;
  const int descriptor = file.release();
  ok = ::close(descriptor) == 0 && ok;
  ok = ok && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    errno = error;
  }
  return ok;
}

bool removeIn(int folder, const std::string& name) {
  if (!oneName(name)) return false;
  if (::unlinkat(folder, name.c_str(), 0) == 0) return true;
  return errno == EISDIR && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes `name` in the open folder `folder` and whatever lies below it, entering folders only
// without following a link.
bool removeTree(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int inner = ::openat(folder, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (inner == -1) return false;
  DIR* listing = ::fdopendir(inner);
  if (listing == nullptr) {
    OwnedFd closing(inner);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(listing, &::closedir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  for (const std::string& child : names) {
    if (!removeTree(::dirfd(dir.get()), child)) return false;
  }
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

std::optional<Identity> consoleIdentity() {
  const auto& user = Settings::instance().consoleUser();
  if (!Settings::instance().isRoot() || !user || user->uid == 0) return std::nullopt;
  return Identity{user->uid, user->gid, groupsOf(user->name, user->gid)};
}

ActAs::ActAs(const std::optional<Identity>& who) {
  // A thread that changed the process's ids itself already acts with them.
  if (tChangingIds > 0) return;
  if (tActing++ == 0) idsLock().lock_shared();
  counted_ = true;
  // A process that is not really root cannot switch, and has nothing to switch from.
  if (!who || ::geteuid() != 0) return;
  const int error = errno;
  savedUid_ = fsuidNow();
  savedGid_ = fsgidNow();
  savedGroups_ = threadGroups();
  switched_ = true;
  // Groups and group first: once the file uid is not root, the file capabilities are gone.
  ok_ = setThreadGroups(who->groups);
  if (ok_) ::setfsgid(who->gid);
  ok_ = ok_ && fsgidNow() == who->gid;
  if (ok_) ::setfsuid(who->uid);
  ok_ = ok_ && fsuidNow() == who->uid;
  errno = ok_ ? error : EPERM;
}

ActAs::~ActAs() {
  const int error = errno;
  if (switched_) {
    ::setfsuid(savedUid_);
    ::setfsgid(savedGid_);
    // A thread left with another identity would act wrongly from then on, unseen.
    if (!setThreadGroups(savedGroups_) || fsuidNow() != savedUid_ || fsgidNow() != savedGid_) std::abort();
  }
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

bool inUserHome(const std::string& path) { return !placeOf(trimmed(path)).home.empty(); }

int openFolder(const std::string& path, bool create, mode_t mode, bool* created, const MadeFolder& onMade) {
  if (created) *created = false;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  const Place place = placeOf(trimmed(path));
  const ActAs as(place.actor);
  if (!as.ok()) return -1;
  return openAt(place, create, mode, created, onMade);
}

int openFolderChecked(const std::string& path, const FolderCheck& check) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  const ActAs as(placeOf(trimmed(path)).actor);
  if (!as.ok()) return -1;
  OwnedFd top(::open("/", kFolderFlags));
  struct stat status {};
  if (top.get() == -1 || ::fstat(top.get(), &status) != 0) return -1;
  if (!check(status)) {
    errno = EACCES;
    return -1;
  }
  return walk(std::move(top), path, false, 0, true, nullptr, {}, check);
}

int openFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t mode) {
  if (base.empty()) {
    errno = ENOENT;
    return -1;
  }
  const std::string start = trimmed(base);
  const ActAs as(placeOf(trimmed(start + "/" + relative)).actor);
  if (!as.ok()) return -1;
  OwnedFd folder(openAt(placeOf(start), false, 0));
  if (folder.get() == -1) return -1;
  return walk(std::move(folder), relative, create, mode, true, nullptr);
}

int openFolderIn(int folder, const std::string& relative, bool create, mode_t mode) {
  const ActAs as(actorIn(folder));
  if (!as.ok()) return -1;
  OwnedFd start(::openat(folder, ".", kFolderFlags));
  if (start.get() == -1) return -1;
  return walk(std::move(start), relative, create, mode, true, nullptr);
}

int openFileAt(int folder, const std::string& name, int flags, mode_t mode) {
  const ActAs as(actorIn(folder));
  if (!as.ok()) return -1;
  return openFileIn(folder, name, flags, mode);
}

int openFile(const std::string& path, int flags, mode_t mode, bool makeFolders, mode_t folderMode) {
  std::string folderPath;
  std::string name;
  if (!split(path, folderPath, name)) return -1;
  const Place place = placeOf(trimmed(folderPath));
  const ActAs as(place.actor);
  if (!as.ok()) return -1;
  OwnedFd folder(openAt(place, makeFolders, folderMode));
  if (folder.get() == -1) return -1;
  return openFileIn(folder.get(), name, flags, mode);
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  const Place place = placeOf(trimmed(folderPath));
  const ActAs as(place.actor);
  if (!as.ok()) return false;
  OwnedFd folder(openAt(place, false, 0));
  return folder.get() != -1 && replaceIn(folder.get(), name, content, mode);
}

bool rename(const std::string& from, const std::string& to) {
  std::string fromFolder, fromName, toFolder, toName;
  if (!split(from, fromFolder, fromName) || !split(to, toFolder, toName)) return false;
  const Place source = placeOf(trimmed(fromFolder));
  const Place target = placeOf(trimmed(toFolder));
  // Either side in the user's home: the user's own rights decide, on both.
  const ActAs as(source.actor ? source.actor : target.actor);
  if (!as.ok()) return false;
  OwnedFd sourceFolder(openAt(source, false, 0));
  if (sourceFolder.get() == -1) return false;
  OwnedFd targetFolder(openAt(target, false, 0));
  if (targetFolder.get() == -1) return false;
  return ::renameat(sourceFolder.get(), fromName.c_str(), targetFolder.get(), toName.c_str()) == 0;
}

bool remove(const std::string& path) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  const Place place = placeOf(trimmed(folderPath));
  const ActAs as(place.actor);
  if (!as.ok()) return false;
  OwnedFd parent(openAt(place, false, 0));
  return parent.get() != -1 && removeIn(parent.get(), name);
}

bool removeAll(const std::string& path) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  const Place place = placeOf(trimmed(folderPath));
  const ActAs as(place.actor);
  if (!as.ok()) return false;
  OwnedFd parent(openAt(place, false, 0));
  if (parent.get() == -1) return errno == ENOENT;
  return removeTree(parent.get(), name);
}

bool isNewPrivateFolder(int fd, uid_t owner) {
  struct stat info {};
  return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
         (info.st_mode & 077) == 0 && info.st_nlink <= 2;
}

// ---- PrivateFolder ----

bool PrivateFolder::open(const std::string& path, const Options& options) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  const Place place = placeOf(trimmed(folderPath));
  actor_ = place.actor;
  const ActAs as(actor_);
  if (!as.ok()) return false;
  const OwnedFd parent(openAt(place, options.create && options.makeParents, options.parentMode));
  return parent.get() != -1 && openIn(parent.get(), name, options);
}

bool PrivateFolder::openChild(const std::string& name, const Options& options, PrivateFolder& child) const {
  child.actor_ = actor_;
  const ActAs as(actor_);
  return as.ok() && child.openIn(fd_.get(), name, options);
}

// With the identity set: made or found at `name` in `parent`, and checked through the
// descriptor that is then kept.
bool PrivateFolder::openIn(int parent, const std::string& name, const Options& options) {
  fd_.reset();
  made_ = false;
  if (!oneName(name)) return false;
  owner_ = fsuidNow();
  if (options.create) {
    made_ = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made_ && errno != EEXIST) return false;
  }
  OwnedFd folder(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
  struct stat info {};
  if (folder.get() == -1) {
    if (errno == ENOTDIR && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
      errno = ELOOP;
    return false;
  }
  if (::fstat(folder.get(), &info) != 0) return false;
  const bool trusted = info.st_uid == owner_ || (options.peer && info.st_uid == *options.peer);
  if (made_ ? !isNewPrivateFolder(folder.get(), owner_) : !S_ISDIR(info.st_mode) || !trusted || (info.st_mode & 077) != 0) {
    errno = EACCES;
    return false;
  }
  fd_ = std::move(folder);
  return true;
}

int PrivateFolder::openFile(const std::string& name, int flags, mode_t mode) const {
  const ActAs as(actor_);
  return as.ok() ? openFileIn(fd_.get(), name, flags, mode) : -1;
}

int PrivateFolder::openEntry(const std::string& name, int flags) const {
  const ActAs as(actor_);
  if (!as.ok() || !oneName(name)) return -1;
  return ::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

int PrivateFolder::makeFifo(const std::string& name, mode_t mode) const {
  const ActAs as(actor_);
  if (!as.ok() || !oneName(name) || ::mkfifoat(fd_.get(), name.c_str(), mode) != 0) return -1;
  // Opened to read without blocking, which waits for nobody; anything swapped in at the name
  // since the mkfifo is refused.
  OwnedFd made(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (made.get() == -1 || ::fstat(made.get(), &info) != 0) return -1;
  if (!S_ISFIFO(info.st_mode) || info.st_uid != owner_ || (info.st_mode & 077) != 0 || info.st_nlink != 1) {
    errno = EACCES;
    return -1;
  }
  return made.release();
}

bool PrivateFolder::status(const std::string& name, struct stat& out) const {
  const ActAs as(actor_);
  return as.ok() && oneName(name) && ::fstatat(fd_.get(), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

bool PrivateFolder::replaceFile(const std::string& name, const std::string& content, mode_t mode) const {
  const ActAs as(actor_);
  return as.ok() && replaceIn(fd_.get(), name, content, mode);
}

bool PrivateFolder::rename(const std::string& from, const std::string& to) const {
  const ActAs as(actor_);
  return as.ok() && oneName(from) && oneName(to) &&
         ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) == 0;
}

bool PrivateFolder::remove(const std::string& name) const {
  const ActAs as(actor_);
  return as.ok() && removeIn(fd_.get(), name);
}

std::string causeOf(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link stands at the name or on its way, refused";
    case ENOTDIR:
      return "something that is not a folder stands on the way, refused";
    case EINVAL:
      return "not a regular file of its own (a folder, device, pipe or second name), refused";
    default:
      return std::strerror(error);
  }
}

}  // namespace compat::nolinks

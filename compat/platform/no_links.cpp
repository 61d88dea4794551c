#include "compat/platform/no_links.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <utility>

#include "compat/platform/paths.h"

namespace compat::nolinks {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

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

// Collapses "//" and "/./" and a trailing "/", as the kernel reads them (no ".." here).
std::string lexical(const std::string& path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    if (!component.empty() && component != ".") out += "/" + component;
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

// ---- Walking ----

std::optional<FolderId> idOf(int fd) {
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return std::nullopt;
  return FolderId{info.st_dev, info.st_ino};
}

struct Walk {
  bool create = false;
  mode_t mode = 0;
  bool followSystemLinks = true;  // above a home, read a link and walk its target
  bool stopAtMissing = false;     // a missing component ends the walk where it is, not in failure
  bool* created = nullptr;
  const MadeFolder* onMade = nullptr;
  const FolderCheck* check = nullptr;
};

// Where a walk is: the folder, whether it has entered a home, and whom it acts as there.
struct Reached {
  OwnedFd folder;
  bool inHome = false;
  std::optional<Identity> actor;
};

// Opens each component of `rest` below `at`. Above a home it acts as the thread is (a link of
// the system's is read and its target walked in turn, ".." only from such a target); from the
// folder that is a home on it acts as whom that home is entered as and follows no link.
bool walk(Reached& at, const std::string& rest, const Walk& how, const Homes& homes) {
  const ActAs held(std::nullopt);  // the shared lock: no change of the process's ids meanwhile
  std::optional<ActAs> as;
  if (at.inHome) {
    as.emplace(at.actor);
    if (!as->ok()) return false;
  }
  std::deque<std::pair<std::string, bool>> todo;  // a component, and whether a link's target gave it
  const auto push = [&todo](const std::string& text, bool fromLink) {
    std::deque<std::pair<std::string, bool>> parts;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      parts.emplace_back(text.substr(start, end - start), fromLink);
      start = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push(rest, false);
  int links = 0;
  while (!todo.empty()) {
    const auto [component, fromLink] = todo.front();
    todo.pop_front();
    if (component.empty() || component == ".") continue;
    if (component == ".." && (at.inHome || !fromLink)) {
      errno = EINVAL;
      return false;
    }
    const bool follow = !at.inHome && how.followSystemLinks;
    bool made = false;
    if (how.create && component != "..") {
      if (::mkdirat(at.folder.get(), component.c_str(), how.mode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return false;
      }
    }
    OwnedFd next(::openat(at.folder.get(), component.c_str(), kFolderFlags | O_NOFOLLOW));
    if (next.get() == -1) {
      if (errno == ENOENT && how.stopAtMissing) return true;
      // A link answers "not a folder" to O_DIRECTORY | O_NOFOLLOW.
      struct stat info {};
      const bool link = (errno == ENOTDIR || errno == ELOOP) &&
                        ::fstatat(at.folder.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(info.st_mode);
      if (!link || !follow) {
        if (link) errno = ELOOP;
        return false;
      }
      std::string target(4096, '\0');
      const ssize_t size = ::readlinkat(at.folder.get(), component.c_str(), target.data(), target.size());
      if (++links > 40 || size <= 0 || static_cast<size_t>(size) >= target.size()) {
        errno = ELOOP;
        return false;
      }
      target.resize(static_cast<size_t>(size));
      if (target.front() == '/') at.folder.reset(::open("/", kFolderFlags));
      push(target, true);
      continue;
    }
    struct stat status {};
    if ((how.check || made) && ::fstat(next.get(), &status) != 0) return false;
    // What opens at a name just made must be that folder: made by this identity, still empty
    // of folders. Anything swapped in meanwhile is not.
    if (made && (status.st_uid != fileUid() || status.st_nlink > 2)) {
      errno = EACCES;
      return false;
    }
    if (how.check && !(*how.check)(status)) {
      errno = EACCES;
      return false;
    }
    if (made) {
      if (how.created) *how.created = true;
      if (how.onMade && *how.onMade) (*how.onMade)(at.folder.get(), next.get());
    }
    at.folder.reset(next.release());
    if (at.inHome) continue;
    const std::optional<FolderId> id = idOf(at.folder.get());
    if (homes.console && id == homes.console) {
      at.inHome = true;
      at.actor = homes.consoleActor;
      as.emplace(at.actor);
      if (!as->ok()) return false;
    } else if (homes.own && id == homes.own) {
      at.inHome = true;
    }
  }
  return true;
}

// Walks the absolute `path` from "/"; see walk. A home that is missing is never made.
bool reach(const std::string& path, const Walk& how, Reached& at) {
  if (path.empty() || path.front() != '/' || (path + "/").find("/../") != std::string::npos) {
    errno = path.empty() ? ENOENT : EINVAL;
    return false;
  }
  const Homes homes = Homes::now();
  std::string rest;
  for (const std::string& missing : homes.unopened) {
    if (below(lexical(path), lexical(missing), rest)) {
      errno = ENOENT;
      return false;
    }
  }
  at.folder.reset(::open("/", kFolderFlags));
  return at.folder.valid() && walk(at, path, how, homes);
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
  if (made && info.st_uid != fileUid()) {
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

std::optional<Identity> identityAt(const std::string& path) {
  Reached at;
  Walk probe;
  probe.stopAtMissing = true;
  // Whatever stops the walk after it reached a home, the place is in that home.
  reach(path, probe, at);
  return at.inHome ? at.actor : std::nullopt;
}

bool inUserHome(const std::string& path) {
  Reached at;
  Walk probe;
  probe.stopAtMissing = true;
  reach(path, probe, at);
  return at.inHome;
}

bool status(const std::string& path, struct stat& out, bool followLink) {
  if (::geteuid() != 0) return (followLink ? ::stat(path.c_str(), &out) : ::lstat(path.c_str(), &out)) == 0;
  // A ".." is taken by its spelling, as the walk follows no link where it matters.
  const std::string named = (path + "/").find("/../") == std::string::npos
                                ? path
                                : std::filesystem::path(path).lexically_normal().string();
  if (trimmed(named) == "/") return ::stat("/", &out) == 0;
  std::string folderPath, name;
  if (!split(named, folderPath, name)) return false;
  Reached at;
  if (!reach(folderPath, {}, at)) return false;
  const ActAs as(at.actor);
  return as.ok() && ::fstatat(at.folder.get(), name.c_str(), &out, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

int openFolder(const std::string& path, bool create, mode_t mode, bool* created, const MadeFolder& onMade) {
  if (created) *created = false;
  Reached at;
  const Walk how{.create = create, .mode = mode, .created = created, .onMade = &onMade};
  return reach(path, how, at) ? at.folder.release() : -1;
}

int openFolderChecked(const std::string& path, const FolderCheck& check) {
  if (path.empty() || path.front() != '/') {
    errno = EINVAL;
    return -1;
  }
  Reached at;
  at.folder.reset(::open("/", kFolderFlags));
  struct stat status {};
  if (!at.folder.valid() || ::fstat(at.folder.get(), &status) != 0) return -1;
  if (!check(status)) {
    errno = EACCES;
    return -1;
  }
  const Walk how{.followSystemLinks = false, .check = &check};
  return walk(at, path, how, Homes::now()) ? at.folder.release() : -1;
}

int openFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t mode) {
  Reached at;
  if (!reach(base, {}, at)) return -1;
  const Walk how{.create = create, .mode = mode, .followSystemLinks = false};
  return walk(at, relative, how, Homes::now()) ? at.folder.release() : -1;
}

int openFolderIn(int folder, const std::string& relative, bool create, mode_t mode) {
  // Below an open folder no link is followed, whatever place it is; the identity is the one
  // its folder is used with.
  Reached at;
  at.folder.reset(::openat(folder, ".", kFolderFlags));
  if (!at.folder.valid()) return -1;
  at.inHome = true;
  at.actor = identityIn(folder);
  const Walk how{.create = create, .mode = mode, .followSystemLinks = false};
  return walk(at, relative, how, Homes::now()) ? at.folder.release() : -1;
}

int openFileAt(int folder, const std::string& name, int flags, mode_t mode) {
  const ActAs as(identityIn(folder));
  if (!as.ok()) return -1;
  return openFileIn(folder, name, flags, mode);
}

int openFile(const std::string& path, int flags, mode_t mode, bool makeFolders, mode_t folderMode) {
  std::string folderPath;
  std::string name;
  if (!split(path, folderPath, name)) return -1;
  Reached at;
  if (!reach(folderPath, {.create = makeFolders, .mode = folderMode}, at)) return -1;
  const ActAs as(at.actor);
  if (!as.ok()) return -1;
  return openFileIn(at.folder.get(), name, flags, mode);
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  Reached at;
  if (!reach(folderPath, {}, at)) return false;
  const ActAs as(at.actor);
  return as.ok() && replaceIn(at.folder.get(), name, content, mode);
}

bool rename(const std::string& from, const std::string& to) {
  std::string fromFolder, fromName, toFolder, toName;
  if (!split(from, fromFolder, fromName) || !split(to, toFolder, toName)) return false;
  Reached source;
  Reached target;
  if (!reach(fromFolder, {}, source) || !reach(toFolder, {}, target)) return false;
  // Either side in the user's home: the user's own rights decide, on both.
  const ActAs as(source.actor ? source.actor : target.actor);
  return as.ok() && ::renameat(source.folder.get(), fromName.c_str(), target.folder.get(), toName.c_str()) == 0;
}

bool remove(const std::string& path) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  Reached at;
  if (!reach(folderPath, {}, at)) return false;
  const ActAs as(at.actor);
  return as.ok() && removeIn(at.folder.get(), name);
}

bool removeAll(const std::string& path) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  Reached at;
  if (!reach(folderPath, {}, at)) return errno == ENOENT;
  const ActAs as(at.actor);
  return as.ok() && removeTree(at.folder.get(), name);
}

bool isNewPrivateFolder(int fd, uid_t owner) {
  struct stat info {};
  return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == owner &&
         (info.st_mode & 077) == 0 && info.st_nlink <= 2;
}

// ---- PrivateFolder ----

bool PrivateFolder::open(const std::string& path, const Options& options) { return open(path, options, std::nullopt); }

bool PrivateFolder::open(const std::string& path, const Options& options, const std::optional<Identity>& actAs) {
  std::string folderPath, name;
  if (!split(path, folderPath, name)) return false;
  Reached at;
  if (!reach(folderPath, {.create = options.create && options.makeParents, .mode = options.parentMode}, at)) return false;
  if (actAs && at.actor && at.actor->uid != actAs->uid) {
    errno = EACCES;
    return false;
  }
  actor_ = at.actor ? at.actor : actAs;
  const ActAs as(actor_);
  return as.ok() && openIn(at.folder.get(), name, options);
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
  owner_ = fileUid();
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

bool readBounded(int fd, size_t limit, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // What a regular file holds from here on is known before a byte is read.
  if (S_ISREG(info.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && info.st_size > at && static_cast<uint64_t>(info.st_size - at) > limit) {
      errno = EFBIG;
      return false;
    }
  }
  std::string text;
  char block[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    if (static_cast<size_t>(got) > limit - text.size()) {
      errno = EFBIG;
      return false;
    }
    text.append(block, static_cast<size_t>(got));
  }
  out = std::move(text);
  return true;
}

bool readFile(const std::string& path, size_t limit, std::string& out) {
  const OwnedFd file(openFile(path, O_RDONLY, 0));
  return file.valid() && readBounded(file.get(), limit, out);
}

std::string causeOf(int error) {
  switch (error) {
    case ELOOP:
      return "a symbolic link stands at the name or on its way, refused";
    case ENOTDIR:
      return "something that is not a folder stands on the way, refused";
    case EINVAL:
      return "not a regular file of its own (a folder, device, pipe or second name), refused";
    case EPERM:
      // What the layer answers when a root process may not take the owner's identity.
      return "not permitted (without CAP_SETUID and CAP_SETGID root cannot act as the place's owner)";
    case EFBIG:
      return "larger than its reader takes, refused";
    default:
      return std::strerror(error);
  }
}

}  // namespace compat::nolinks

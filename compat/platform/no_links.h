// Files and folders a process that may run as root uses in a user's home, where that user can
// plant links. Every path is absolute and holds no ".." (EINVAL otherwise). A walk opens it from
// "/" one component at a time; the system's folders above or outside a home are trusted as they
// are (a link among them is read and walked in turn), and once the walk reaches a home, known by
// device and inode (identity.h), every component below it is opened relative to its parent's
// descriptor without following a link. A root process works below the console user's home only
// as that user:
// each call here sets the calling thread's file identity (uid, gid and groups) to the console
// user for its length, so what it makes there is the user's because the user made it, and a
// link or a folder the user cannot write stops it as it would stop the user. Below this
// process's own home (the home root, when it is not the console user's) root acts as itself,
// still following no link. Nothing is handed over. Both SDKs and the installer reach those
// files through here. Every function that answers a descriptor gives it to the caller, who
// owns and closes it; -1 means failure, with errno set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "compat/platform/identity.h"
#include "compat/platform/owned_fd.h"

namespace compat::nolinks {

// True when the walk of `path` reaches the console user's home or the home root: where this
// layer follows no link.
bool inUserHome(const std::string& path);

// The status of the entry at `path`, as stat(2), or lstat(2) when `followLink` is false. In a
// root process the folder is reached as openFolder reaches it and the name is looked at with the
// identity of that place: below the console user's home the look-up is that user's and answers
// only what the user could see, whatever link stands at the name; a ".." in the path is taken
// by its spelling. Any other process looks the path up itself. False with errno.
bool status(const std::string& path, struct stat& out, bool followLink = true);

// Called with each folder a walk makes, once it is open and found to be the one made: the
// descriptor of the folder it was made in and its own, e.g. to set its exact mode through them.
// It runs with the walk's identity.
using MadeFolder = std::function<void(int parent, int made)>;

// Opens the folder at `path`. With `create`, missing folders are made with `mode`, one level at
// a time; `created` (when given) tells whether any was, and `onMade` sees each. Below a home a
// link on the way, or anything that is not a folder, fails the walk (ELOOP or ENOTDIR); a
// missing home itself is not made (ENOENT). A name just made that then opens as something not
// made by the walk's identity fails it (EACCES).
int openFolder(const std::string& path, bool create, mode_t mode, bool* created = nullptr,
               const MadeFolder& onMade = {});

// Who may change what: the status of a folder as a walk reaches it, answered true to go on.
using FolderCheck = std::function<bool(const struct stat& status)>;

// Opens the folder at the absolute `path` from "/" following no link anywhere on the way (not
// only below a home), with `check` seeing "/" and then each folder as it is reached; false from
// it stops the walk (EACCES). For a root process deciding whether a place is root's alone.
int openFolderChecked(const std::string& path, const FolderCheck& check);

// Opens `base` as openFolder does (never made here), then `relative` below it with no link
// followed, made with `mode` when `create`; the identity is the one of `base`/`relative`.
int openFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t mode);

// Opens `relative` below the open folder `folder` as the walk below a home goes: one component
// at a time, no link followed, ".." refused (EINVAL), missing folders made with `mode` when
// `create` and each one made checked as openFolder checks it. The identity is the one
// openFileAt takes in `folder`.
int openFolderIn(int folder, const std::string& relative, bool create, mode_t mode);

// Opens `name` in the open folder `folder` with the open(2) flags `flags` (access mode, O_CREAT,
// O_EXCL, O_TRUNC, O_APPEND), never through a link at the name (ELOOP). Only a regular file with
// one name passes (EINVAL otherwise), and O_TRUNC empties it only after that check. A root
// process acts as the console user in a folder of that user's or one in that user's home.
int openFileAt(int folder, const std::string& name, int flags, mode_t mode);

// openFolder of the file's folder (made with `folderMode` when `makeFolders`), then openFileAt.
int openFile(const std::string& path, int flags, mode_t mode, bool makeFolders = false, mode_t folderMode = 0755);

// Replaces the content of the file at `path` at once: a new file (`mode`, under a name nobody
// can guess) beside it, written, flushed and renamed over the name through the folder's
// descriptor, so a reader never sees half of it and a link at the name is replaced, never
// written through. The folder must exist. False with errno on failure, the name then as it was.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode);

// Reads what is left of the file open at `fd` into `out` when that is at most `limit` bytes: the
// size is checked on the descriptor before anything is read, and the read stops once more than
// `limit` bytes came, should the file grow meanwhile. A user's file is read whole only within a
// bound its reader names, so nobody who can write the file makes a root process take gigabytes.
// `out` then holds it; false with errno (EFBIG when larger), `out` untouched.
bool readBounded(int fd, size_t limit, std::string& out);

// openFile of `path` to read, then readBounded.
bool readFile(const std::string& path, size_t limit, std::string& out);

// Renames a file or folder from one name to another, each reached through its folder's
// descriptor: a link on the way fails the call, a link at either name is renamed or replaced,
// never followed. As the console user when either lies in that user's home. False with errno.
bool rename(const std::string& from, const std::string& to);

// Removes the file or empty folder at `path` through its folder's descriptor; a link at the
// name is removed itself, never followed. False with errno on failure.
bool remove(const std::string& path);

// Removes `path` and, when it is a folder, everything below it, each entry through its folder's
// descriptor: a link is removed itself, never followed or entered. A missing path counts as
// removed. False with errno on failure.
bool removeAll(const std::string& path);

// True when the folder open at `fd` is one just made private for `owner`: a folder of that
// owner's, with no group or other bits and no folder inside. What a mkdir made is checked so,
// once opened without following a link at its name, before anything goes into it.
bool isNewPrivateFolder(int fd, uid_t owner);

// A private folder of this process (no group or other bits), owned by whom the layer acts as at
// its place: the console user below that user's home when root, else this process. It keeps
// the descriptor it was checked by, and everything in it is reached through that descriptor
// with the folder's identity, never by the folder's name again. Movable, never copied.
class PrivateFolder {
 public:
  struct Options {
    bool create = false;          // make it (0700) when missing
    bool makeParents = false;     // with create: its missing parents too, with parentMode
    mode_t parentMode = 0755;
    std::optional<uid_t> peer;    // another owner accepted for a folder found there
  };

  // Opens the folder at `path`, its parents reached as openFolder reaches them. False (errno)
  // when it cannot, when a link stands at its name (ELOOP), or when it is not private, not its
  // owner's (or the peer's) or, just made, not the empty folder made (EACCES).
  bool open(const std::string& path, const Options& options);
  // The same with `as` the identity a root process acts as in the folder (it is made, and
  // everything in it is made and opened, as that user) where the layer would act as the process
  // itself, e.g. a channel in /tmp that must be its unprivileged peer's. The parents are reached
  // as the layer reaches them. Below the console user's home only that user is accepted (EACCES).
  bool open(const std::string& path, const Options& options, const std::optional<Identity>& as);
  // The same for the folder `name` inside this one, with this one's identity.
  bool openChild(const std::string& name, const Options& options, PrivateFolder& child) const;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Whom the folder and what is made in it belong to.
  uid_t owner() const { return owner_; }
  // True when open() made it.
  bool made() const { return made_; }

  // openFileAt of `name` in this folder.
  int openFile(const std::string& name, int flags, mode_t mode) const;
  // openat of `name` with `flags`, never through a link at the name, whatever its type.
  int openEntry(const std::string& name, int flags) const;
  // Makes the FIFO `name` (`mode`) and opens it to read without blocking; -1 with EEXIST when
  // the name is taken, EACCES when what opens there is not the private FIFO just made.
  int makeFifo(const std::string& name, mode_t mode) const;
  // fstatat of `name` without following a link.
  bool status(const std::string& name, struct stat& out) const;
  // replaceFile of `name` in this folder.
  bool replaceFile(const std::string& name, const std::string& content, mode_t mode) const;
  bool rename(const std::string& from, const std::string& to) const;
  // Removes the file or empty folder `name`.
  bool remove(const std::string& name) const;

 private:
  bool openIn(int parent, const std::string& name, const Options& options);

  OwnedFd fd_;
  std::optional<Identity> actor_;
  uid_t owner_ = 0;
  bool made_ = false;
};

// A short text naming why a file was refused or failed for errno `error`, for log lines.
std::string causeOf(int error);

}  // namespace compat::nolinks

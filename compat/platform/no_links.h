// Files and folders a process that may run as root writes in a user's home, where that user
// can plant links. Below the home every component is opened relative to its parent's
// descriptor without following a link; the home itself and the system's folders above or
// outside it are trusted as they are. What root makes in a user's home belongs to that user,
// handed over through its own descriptor as it is made. Both SDKs and the installer reach
// those files through here. Every function that answers a descriptor gives it to the caller,
// who owns and closes it; -1 means failure, with errno set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace compat::nolinks {

// Who gets what this process makes in a user's home: the console user (uid and gid) while the
// process runs as root and the console user is somebody else; empty otherwise.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};
std::optional<Owner> homeOwner();

// True when `path` lies below (or is) the console user's home or the home root.
bool inUserHome(const std::string& path);

// Called with each folder a walk makes, once it is open (and handed over): the descriptor of the
// folder it was made in and its own, e.g. to set its exact mode or owner through them.
using MadeFolder = std::function<void(int parent, int made)>;

// Opens the folder at `path`. With `create`, missing folders are made with `mode`, one level at
// a time; `created` (when given) tells whether any was, and `onMade` sees each. Below a user's
// home a link on the way, or anything that is not a folder, fails the walk (ELOOP or ENOTDIR)
// and a folder made there goes to homeOwner(); a missing home itself is not made (ENOENT).
int openFolder(const std::string& path, bool create, mode_t mode, bool* created = nullptr,
               const MadeFolder& onMade = {});

// Who may change what: the status of a folder as a walk reaches it, answered true to go on.
using FolderCheck = std::function<bool(const struct stat& status)>;

// Opens the folder at the absolute `path` from "/" following no link anywhere on the way (not
// only below a home), with `check` seeing "/" and then each folder as it is reached; false from
// it stops the walk (EACCES). For a root process deciding whether a place is root's alone.
int openFolderChecked(const std::string& path, const FolderCheck& check);

// Opens this process's own folder at `path`: its parents reached as openFolder reaches them
// (with `create`, missing ones made with `parentMode` and handed over as usual), the folder
// itself made with `mode` when missing and kept by this process, never handed over, and opened
// without following a link at its name. The caller checks the owner and mode it needs.
int openOwnFolder(const std::string& path, bool create, mode_t parentMode, mode_t mode);

// As openFolder for `base`/`relative`, with `base` trusted as it is (a user's home as the caller
// found it) and no link followed below it; folders made below it go to homeOwner().
int openFolderBelow(const std::string& base, const std::string& relative, bool create, mode_t mode);

// Opens `name` in the open folder `folder` with the open(2) flags `flags` (access mode, O_CREAT,
// O_EXCL, O_TRUNC, O_APPEND), never through a link at the name (ELOOP). Only a regular file with
// one name passes (EINVAL otherwise), and O_TRUNC empties it only after that check. A file made
// here goes to homeOwner() when `handOver`.
int openFileAt(int folder, const std::string& name, int flags, mode_t mode, bool handOver);

// openFolder of the file's folder (made with `folderMode` when `makeFolders`), then openFileAt;
// a file made in a user's home goes to its user.
int openFile(const std::string& path, int flags, mode_t mode, bool makeFolders = false, mode_t folderMode = 0755);

// Replaces the content of the file at `path` at once: a new file (`mode`) beside it, written,
// flushed and renamed over the name through the folder's descriptor, so a reader never sees
// half of it and a link at the name is replaced, never written through. The folder must exist.
// False with errno on failure, the name then as it was.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode);

// Renames a file or folder from one name to another, each reached through its folder's
// descriptor: a link on the way fails the call, a link at either name is renamed or replaced,
// never followed. False with errno on failure.
bool rename(const std::string& from, const std::string& to);

// Removes the file or empty folder at `path` through its folder's descriptor; a link at the
// name is removed itself, never followed. False with errno on failure.
bool remove(const std::string& path);

// Removes `path` and, when it is a folder, everything below it, each entry through its folder's
// descriptor: a link is removed itself, never followed or entered. A missing path counts as
// removed. False with errno on failure.
bool removeAll(const std::string& path);

// A short text naming why a file was refused or failed for errno `error`, for log lines.
std::string causeOf(int error);

}  // namespace compat::nolinks

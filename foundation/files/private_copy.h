// What root runs, loads or reads must be something the requester cannot change: either it lies
// in a place only root can change, or root works on a private copy that it checks and then
// uses. A copy is taken through one descriptor, bounded in size before a byte is written, into
// a fresh folder only this user can enter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace zuvu::files {

// The largest file a private copy takes: well above the installer's own programs and libraries,
// also as the sanitizer builds make them (about 240 MiB), and small enough that the copies the
// tool's connections may ask for at once cannot fill a disk.
inline constexpr int64_t kMaxPrivateCopyBytes = int64_t{512} << 20;

// The largest signature a private copy takes beside its file: a detached signature with its
// certificate chain is a few KB.
inline constexpr int64_t kMaxSignatureBytes = int64_t{64} << 10;

// True when the regular file described by st may be copied whole: no larger than maxBytes and
// not sparse (a file with holes would be written out far larger than it is on disk).
bool copyableFile(const struct stat& st, int64_t maxBytes = kMaxPrivateCopyBytes);

// Copies the regular file open at in to a new file name in the folder dirFd (never through a
// link; an existing entry refuses), mode kept within 0755. Refused before anything is written
// when copyableFile says no; copies no more than the size that was checked, and fails should
// the file grow or shrink meanwhile.
bool copyOpenFile(int in, int dirFd, const std::string& name, int64_t maxBytes = kMaxPrivateCopyBytes);

// As copyOpenFile, into the file open for writing at `out`, which the caller made (and may have
// handed over through that descriptor).
bool copyOpenFileTo(int in, int out, int64_t maxBytes = kMaxPrivateCopyBytes);

// FUSE's file system type, as statfs names it.
inline constexpr int64_t kFuseSuperMagic = 0x65735546;

// True when owners and modes on a file system mean what they say: not mounted nosuid (as
// removable media, loop images and mounts a user made are) and not served by a FUSE process,
// which may be a user's. Takes statvfs's f_flag and statfs's f_type.
bool ownersHoldOn(unsigned long mountFlags, int64_t fileSystemType);

// True when every component of the absolute path, from "/", is no link and can be changed by
// root alone: owned by root and writable by nobody else (a sticky folder, whose entries only
// their owners may replace, counts when what follows in the path is root's), on file systems
// whose owners hold (ownersHoldOn); a mount crossed on the way that is neither "/"'s, the
// last folder's nor the last component's refuses.
bool changeableOnlyByRoot(const std::string& path);

// Opens the regular file `name` in the open folder `folder` for reading: never through a link at
// the name (ELOOP), and without blocking. Its status is looked at first, and anything that is
// not a regular file is refused (EINVAL) before it is opened, so a FIFO or a device node is
// never opened at all; the opened file must then be the one looked at. -1 with errno on failure.
int openRegularFileAt(int folder, const std::string& name);

// For tests: called in openRegularFileAt between the look at the entry and its open, where
// another user would swap what stands at the name. Empty (the default) does nothing.
void setBetweenLookAndOpen(std::function<void(int folder, const std::string& name)> hook);

// The name a private copy's folder starts with (followed by random letters).
inline constexpr const char* kPrivateCopyFolderPrefix = "private.";

// Makes a fresh folder (0700) below base and copies the regular file open at `in` into it as
// `name`, with the regular file open at `signature` (when >= 0) beside it as name plus
// signatureSuffix. Either refused by copyableFile refuses the copy before a byte is written.
// The copy's path, or empty when a step fails; a failed copy leaves nothing behind.
std::string makePrivateCopyOf(int in, const std::string& name, int signature, const std::string& base,
                              const std::string& signatureSuffix);

// As makePrivateCopyOf for the file at path and the file of the same name plus signatureSuffix
// beside it, when there is one. Both are opened once, by openRegularFileAt in their folder as
// compat::nolinks::openFolder reaches it (no link followed below a user's home), and copied
// through those descriptors; anything but a regular file at either name refuses the copy.
std::string makePrivateCopy(const std::string& path, const std::string& base, const std::string& signatureSuffix);

// Removes a copy made by makePrivateCopy, its signature and its folder.
void removePrivateCopy(const std::string& copy, const std::string& signatureSuffix);

}  // namespace zuvu::files

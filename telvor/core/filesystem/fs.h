// File operations of the SDK. None throws: each logs the failure (module "fs") and answers
// false. Below the user's home none follows a link on the way or at the name (a link is removed
// itself, never entered), and what a root process makes there belongs to the console user
// (compat/platform/no_links.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "telvor/core/filesystem/path.h"

namespace telvor::fs {

// Creates the folder and its missing parents; true only when something was created.
bool makeDirectories(const Path& path);
// Truncates or extends a regular file to `size` bytes.
bool resizeFile(const Path& path, uint64_t size);
// Deletes one file or empty folder; a missing path counts as deleted.
bool remove(const Path& path);
// Deletes a folder and everything in it.
bool removeAll(const Path& path);

// The user's Application Support folder; empty (with an error line) when there is none.
Path getApplicationSupportDirectory();
// The user's Library folder (created when missing) / "Logs"; empty when there is none.
Path getLoggingDirectory();

// Calls `callback` with the name of each entry of `folder` that does not begin with "." until
// it answers false. A user can fill the folder: at most compat::kFolderEntryCap entries are
// read, and none once a termination signal was recorded (compat/platform/folder_names.h). A
// missing folder answers true without a call; false when the folder cannot be opened or read.
bool listDirectory(const Path& folder, const std::function<bool(const std::string& name)>& callback);

// Takes a non-blocking flock (exclusive or shared) on an existing folder or file. On success
// `fd` holds the lock until it is closed; on failure `fd` is -1 and `busy` tells whether
// another holder has the lock.
bool trylock(const Path& path, bool exclusive, int& fd, bool& busy);
// Closes the descriptor, which releases its lock.
bool unlock(const Path& path, int fd);

}  // namespace telvor::fs

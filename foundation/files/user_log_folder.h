// The user's log folder below a home folder: home + "/Library/Logs", shared by FolderType 41
// and the log targets' marker and location look-ups.
#pragma once

#include <string>

namespace zuvu::files {

// Creates home + "/Library" and then home + "/Library/Logs" with mode 0700 when missing (an
// "already exists" failure is accepted) and sets logs to home + "/Library/Logs". False for
// any other creation failure, a link or non-folder at either name, or when the path does not
// fit the system's 512-byte buffer. The walk starts at the home itself; below the console
// user's home a root process makes the folders as that user.
bool makeUserLogFolder(const std::string& home, std::string& logs);

// Makes each missing folder of relative ("/"-separated, as "/Lumora/OLU") below base, walking
// from base with descriptors that follow no symbolic link, so that no folder is ever made
// through a link planted on the way. False, with errno set (ELOOP or ENOTDIR when a component
// is a link or not a folder), when a component cannot be made or opened. Below the console
// user's home a root process makes them as that user (see compat::nolinks).
bool makeFoldersBelow(const std::string& base, const std::string& relative);

}  // namespace zuvu::files

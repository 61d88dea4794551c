// The user's log folder below a home folder: home + "/Library/Logs", shared by FolderType 41
// and the log targets' marker and location look-ups.
#pragma once

#include <string>

namespace zuvu::files {

// Creates home + "/Library" and then home + "/Library/Logs" with mode 0700 when missing (an
// "already exists" failure is accepted) and sets logs to home + "/Library/Logs". False for
// any other creation failure, or when the path does not fit the system's 512-byte buffer.
bool makeUserLogFolder(const std::string& home, std::string& logs);

}  // namespace zuvu::files

// Where a program lies: the folder that holds it, as the standard folder type 20 gives it for
// the running program, for any executable path.
#pragma once

#include <string>

namespace zuvu::files {

// The folder around the "X.app" bundle when exe lies in "X.app/Contents/MacOS", else the
// executable's own folder.
std::string programParentFolder(const std::string& exe);

}  // namespace zuvu::files

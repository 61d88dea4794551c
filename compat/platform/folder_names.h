// The names in a folder, read through the descriptor the no-links layer opens it by
// (compat/platform/no_links.h): below a user's home as whom the layer acts there, following no
// link on the way or at the folder's own name; elsewhere as the folder is found. The SDK's and
// the installer's folder listings both read them here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace compat {

// The folder's entry names in sorted order, "." and ".." left out; none (errno set) when it
// cannot be opened or read.
std::optional<std::vector<std::string>> folderNames(const std::string& folder);

}  // namespace compat

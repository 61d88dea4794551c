// Reading the top-level dictionary of an XML property list (a bundle's Info.plist).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "compat/platform/no_links.h"

namespace zuvu::files {

// An Info.plist is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxPlistSize = 1 << 20;

// The string-valued entries (<string>, and <integer>/<real>/<true/>/<false/> as text) of
// the property list's top-level <dict>. False when the file cannot be read or its root is
// not a dictionary. The file is opened through compat::nolinks::openFile (no link at its name,
// never a FIFO waited on, only a regular file with one name) and read only up to
// kMaxPlistSize; with `as`, the whole read acts as that identity, so a root process reads a
// file of another user's program only as far as that user could.
bool readPlistDictionary(const std::string& path, std::map<std::string, std::string>& entries,
                         const std::optional<compat::nolinks::Identity>& as = std::nullopt);

}  // namespace zuvu::files

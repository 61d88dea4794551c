// Reading the top-level dictionary of an XML property list (a bundle's Info.plist).
#pragma once

#include <map>
#include <string>

namespace zuvu::files {

// The string-valued entries (<string>, and <integer>/<real>/<true/>/<false/> as text) of
// the property list's top-level <dict>. False when the file cannot be read or its root is
// not a dictionary.
bool readPlistDictionary(const std::string& path, std::map<std::string, std::string>& entries);

}  // namespace zuvu::files

// Every folder of the Mac layout goes through here: machine-domain paths resolve below the
// system root, user-domain paths below the home root, outside tools to the tools folder.
#pragma once

#include <string>

namespace compat::paths {

// The Linux path of a machine-domain path such as "/Applications" or "/Library/Logs".
// Paths outside the Mac-only top folders (/Applications, /Library, /System, /Users,
// /Volumes, /private) are returned unchanged.
std::string machine(const std::string& macPath);

// The home root, or a path below it when relative is not empty ("Library/Logs").
std::string home(const std::string& relative = "");

// The stand-in executable that plays the Mac tool of this name ("hdiutil", "codesign").
std::string tool(const std::string& name);

// The folder part of `path`: "." when it holds no "/", "/" for a name right below the root.
// Trailing "/" are not trimmed first ("a/b/" gives "a/b").
std::string folderOf(const std::string& path);

// What follows the last "/" of `path` (all of it when it holds none).
std::string lastComponent(const std::string& path);

}  // namespace compat::paths

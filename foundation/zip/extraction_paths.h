// Path rules that keep an extraction inside its destination folder: entry names must be
// relative without "..", links must point inside, and files are opened through a walk that
// never follows a symbolic link below the destination.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace zuvu::zip {

// The components of a "/"-separated path, empty and "." components left out.
std::vector<std::string> pathComponents(const std::string& path);
// True when text holds a NUL byte, where every system call would cut it short.
bool holdsNul(const std::string& text);
// True when name is relative, holds no NUL and none of its components is "..".
bool isContainedName(const std::string& name);
// True when target, an absolute path or one that climbs out when read from the folder of
// linkName (relative to the destination), would leave the destination; text only. A target
// or name holding a NUL counts as leaving.
bool linkTargetLeaves(const std::string& linkName, const std::string& target);
// True when the link at linkName below destination, following the links already on disk,
// resolves inside destination. ".." after a component that does not exist yet is refused,
// since a later link there could move it.
bool linkResolvesInside(const std::string& destination, const std::string& linkName, const std::string& target);
// True when no component of relative that exists below destination is a symbolic link.
bool noLinkBelow(const std::string& destination, const std::string& relative);
// Opens relative below destination, following no link below destination (open(2) flags and
// mode); -1 with errno set otherwise.
int openBelow(const std::string& destination, const std::string& relative, int flags, mode_t mode);
// Opens the folder below destination named by components (destination itself when empty),
// following no link below destination; -1 with errno set otherwise.
int openFolderBelow(const std::string& destination, const std::vector<std::string>& components);
// Makes the symbolic link relative -> target below destination, through the same walk.
bool symlinkBelow(const std::string& destination, const std::string& relative, const std::string& target);

}  // namespace zuvu::zip

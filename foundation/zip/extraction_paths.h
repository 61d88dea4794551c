// Path rules that keep an extraction inside its destination folder: entry names must be
// relative without "..", links must point inside, and everything below the destination is
// reached through the destination's descriptor without following a symbolic link.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "compat/platform/no_links.h"
#include "compat/platform/owned_fd.h"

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

// compat::nolinks::openFileAt of `name` in the open folder `folder`: never through a link, only
// a regular file with one name (EINVAL otherwise), a pipe never waited on.
int openFileIn(int folder, const std::string& name, int flags, mode_t mode);

// The destination of an extraction, given as the descriptor compat::nolinks::openFolder answered
// for its path (no link below a user's home, and there as that user) and used only through that
// descriptor from then on. Every entry below it is reached one component at a time with *at
// calls that never follow a link, so a link found or planted inside the destination, before or
// during the extraction, fails the entry instead of leading out. Failures answer -1 or false
// with errno: ELOOP for a link on the way, ENOTDIR for something else that is no folder.
class ExtractionFolder {
 public:
  // `path` names the destination `folder` holds; in the console user's home a root process
  // makes and changes what lies below it as that user.
  ExtractionFolder(compat::OwnedFd folder, std::string path);
  bool valid() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // Opens the folder named by `components` (this one itself when empty), making missing ones
  // (0775) when `create`.
  int openFolder(const std::vector<std::string>& components, bool create) const;
  // Opens the folder that holds the last component of `relative`; `name` receives that component.
  int openParent(const std::string& relative, bool create, std::string& name) const;
  // compat::nolinks::openFileAt of `relative` in its folder (made when `makeFolders`): never
  // through a link, only a regular file with one name.
  int openFile(const std::string& relative, int flags, mode_t mode, bool makeFolders) const;
  // Runs `apply` on `relative` opened to read, a regular file with one name as openFile opens
  // it or else a folder as openFolder opens it (never the destination itself, never through a
  // link), with the identity of the destination's place: what `apply` sets there is set as
  // whom the layer acts as. False with errno when it opens as neither.
  bool withEntry(const std::string& relative, const std::function<void(int fd)>& apply) const;
  // Makes the symbolic link `relative` -> `target` in its existing folder.
  bool symlink(const std::string& relative, const std::string& target) const;
  // Sets mode & 0777 on `relative` itself, never through a link.
  bool setMode(const std::string& relative, mode_t mode) const;
  // True when the link at linkName, following the links already below this folder, resolves
  // inside it. ".." after a component that does not exist yet is refused, since a later link
  // there could move it.
  bool linkResolvesInside(const std::string& linkName, const std::string& target) const;

 private:
  bool resolve(std::vector<std::string>& stack, const std::vector<std::string>& steps, int depth,
               bool& pastMissing) const;

  compat::OwnedFd fd_;
  std::string path_;
  std::optional<compat::nolinks::Identity> identity_;
};

}  // namespace zuvu::zip

/*
 * Keeps an extraction inside its destination, first by text and then on disk. The free functions
 * judge names as text: pathComponents splits them, and isContainedName and linkTargetLeaves reject
 * absolute, NUL-holding and climbing paths. ExtractionFolder keeps the destination descriptor and
 * the identity of its place. Each operation first opens a parent through openFolder, which joins
 * checked components for compat::nolinks::openFolderIn, then acts with *at calls under ActAs.
 * resolve and linkResolvesInside check a link again against what is on disk, putting each link
 * they meet in place of its target.
 */
#include "foundation/zip/extraction_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/platform/no_links.h"

namespace zuvu::zip {

namespace {

// Bounds how deep resolve recurses through chains of links; a 41st link in a chain fails the
// check.
constexpr int kMaxLinkDepth = 40;
constexpr mode_t kFolderMode = 0775;  // as the destination itself is made

// Example: "a/b/c" gives {"a","b"}, and a name with one component gives {}, the destination
// itself.
std::vector<std::string> parentComponents(const std::string& name) {
  std::vector<std::string> components = pathComponents(name);
  if (!components.empty()) components.pop_back();
  return components;
}

}  // namespace

// The loop runs while start <= size, so the text after the last slash is taken too. Example:
// "a//./b/" gives {"a","b"}. ".." is kept so that callers can judge it.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(start, end - start);
    if (!c.empty() && c != ".") components.push_back(std::move(c));
    start = end + 1;
  }
  return components;
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An empty name has no components and passes.
bool isContainedName(const std::string& name) {
  // Every system call stops at a NUL: the name checked here would not be the name used.
  if (holdsNul(name)) return false;
  if (!name.empty() && name.front() == '/') return false;
  for (const auto& c : pathComponents(name))
    if (c == "..") return false;
  return true;
}

// Replays the target from the link's folder on a stack, and a ".." that finds the stack empty
// climbs above the destination. Example: link "a/l" to "../../x" gives {"a"}, then {}, then ".."
// on empty, so true; "../x" ends as {"x"}, false. Links already on disk are not followed here.
bool linkTargetLeaves(const std::string& linkName, const std::string& target) {
  if (holdsNul(target) || holdsNul(linkName)) return true;
  if (!target.empty() && target.front() == '/') return true;
  std::vector<std::string> stack = parentComponents(linkName);
  for (const auto& step : pathComponents(target)) {
    if (step != "..") {
      stack.push_back(step);
    } else if (stack.empty()) {
      return true;
    } else {
      stack.pop_back();
    }
  }
  return false;
}

int openFileIn(int folder, const std::string& name, int flags, mode_t mode) {
  // Nothing the extraction makes is handed over to anybody.
  return compat::nolinks::openFileAt(folder, name, flags, mode);
}

// The identity is taken once, from the path, when the folder is made.
ExtractionFolder::ExtractionFolder(compat::OwnedFd folder, std::string path)
    : fd_(std::move(folder)), path_(std::move(path)), identity_(compat::nolinks::identityAt(path_)) {}

// Rejecting "..", empty and slash-holding components makes the joined path exactly the list given.
int ExtractionFolder::openFolder(const std::vector<std::string>& components, bool create) const {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  const compat::nolinks::ActAs as(identity_);
  if (!as.ok()) return -1;
  std::string relative;
  for (const auto& c : components) {
    if (c == ".." || c.empty() || c.find('/') != std::string::npos) {
      errno = EINVAL;
      return -1;
    }
    // Joins with "/" between components; an empty list gives "", the destination itself.
    relative.append(relative.empty() ? "" : "/").append(c);
  }
  // The one walker: whatever stands at a name, made by us or planted, is opened only if it is a
  // folder and not a link, and a folder just made only if it is the one made.
  return compat::nolinks::openFolderIn(fd_.get(), relative, create, kFolderMode);
}

// "." components are already gone, so "a/." gives name "a" in the destination. A path of only
// slashes gives EINVAL.
int ExtractionFolder::openParent(const std::string& relative, bool create, std::string& name) const {
  std::vector<std::string> components = pathComponents(relative);
  if (components.empty()) {
    errno = EINVAL;
    return -1;
  }
  name = components.back();
  components.pop_back();
  // pathComponents keeps "..", so "a/.." would otherwise name a step up.
  if (name == "..") {
    errno = EINVAL;
    return -1;
  }
  return openFolder(components, create);
}

int ExtractionFolder::openFile(const std::string& relative, int flags, mode_t mode, bool makeFolders) const {
  std::string name;
  const compat::OwnedFd dir(openParent(relative, makeFolders, name));
  if (!dir.valid()) return -1;
  return openFileIn(dir.get(), name, flags, mode);
}

// Tries a regular file first, then the same components as a folder. With no components the
// fallback is skipped, so the destination itself is never handed to apply.
bool ExtractionFolder::withEntry(const std::string& relative, const std::function<void(int fd)>& apply) const {
  const std::vector<std::string> components = pathComponents(relative);
  compat::OwnedFd entry(openFile(relative, O_RDONLY, 0, false));
  if (!entry.valid() && errno == EINVAL && !components.empty()) {
    entry.reset(openFolder(components, false));
    // Neither a file of its own nor a folder: what openFile said.
    if (!entry.valid() && errno == ENOTDIR) errno = EINVAL;
  }
  if (!entry.valid()) return false;
  // apply runs under the identity; entry is closed when the method returns, after apply.
  const compat::nolinks::ActAs as(identity_);
  if (!as.ok()) return false;
  apply(entry.get());
  return true;
}

// Parents are not made, and the target is written as given: callers judge it with linkTargetLeaves
// and linkResolvesInside first.
bool ExtractionFolder::symlink(const std::string& relative, const std::string& target) const {
  std::string name;
  const compat::OwnedFd dir(openParent(relative, false, name));
  const compat::nolinks::ActAs as(identity_);
  return dir.valid() && as.ok() && ::symlinkat(target.c_str(), dir.get(), name.c_str()) == 0;
}

bool ExtractionFolder::setMode(const std::string& relative, mode_t mode) const {
  std::string name;
  const compat::OwnedFd dir(openParent(relative, false, name));
  const compat::nolinks::ActAs as(identity_);
  return dir.valid() && as.ok() && ::fchmodat(dir.get(), name.c_str(), mode & 0777, AT_SYMLINK_NOFOLLOW) == 0;
}

// stack is the path reached so far, with each link replaced by its target. Once a component is
// missing pastMissing stays set, later steps are only pushed, and ".." is refused.
bool ExtractionFolder::resolve(std::vector<std::string>& stack, const std::vector<std::string>& steps, int depth,
                               bool& pastMissing) const {
  for (const auto& step : steps) {
    if (step == "..") {
      if (pastMissing || stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(step);
    if (pastMissing) continue;
    // The stack holds no link (each was replaced by its target), so its folder opens without
    // following one; a link planted there since fails the walk.
    const std::vector<std::string> folder(stack.begin(), stack.end() - 1);
    // The parent is opened again for each step, not cached.
    const compat::OwnedFd parent(openFolder(folder, false));
    struct stat st {};
    if (!parent.valid() || ::fstatat(parent.get(), step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only ENOENT counts as missing; any other failure, such as ELOOP from a link on the way,
      // refuses the link.
      if (errno != ENOENT) return false;
      pastMissing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // The link is popped before its target is replayed, since a relative target starts from the
    // link's folder. Example: {"a","l"} with l -> "../b" gives {"a"}, then {}, then {"b"}.
    stack.pop_back();
    if (depth >= kMaxLinkDepth) return false;
    char target[4096];
    // At most 4095 bytes are read, so the terminator written next always fits.
    const ssize_t n = ::readlinkat(parent.get(), step.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    // A link found on disk with an absolute target is refused, as the target checked is.
    if (target[0] == '/') return false;
    if (!resolve(stack, pathComponents(target), depth + 1, pastMissing)) return false;
  }
  return true;
}

// Same text checks as linkTargetLeaves, then a walk from the link's folder at depth 0.
bool ExtractionFolder::linkResolvesInside(const std::string& linkName, const std::string& target) const {
  if (holdsNul(target) || holdsNul(linkName)) return false;
  if (!target.empty() && target.front() == '/') return false;
  std::vector<std::string> stack = parentComponents(linkName);
  bool pastMissing = false;
  return resolve(stack, pathComponents(target), 0, pastMissing);
}

}  // namespace zuvu::zip

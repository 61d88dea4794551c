#include "foundation/zip/extraction_paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/system/unique_fd.h"

namespace zuvu::zip {

namespace {

constexpr int kMaxLinkDepth = 40;

std::string joinBelow(const std::string& destination, const std::vector<std::string>& components) {
  std::string path = destination;
  for (const auto& c : components) {
    if (path.empty() || path.back() != '/') path += '/';
    path += c;
  }
  return path;
}

std::vector<std::string> parentComponents(const std::string& name) {
  std::vector<std::string> components = pathComponents(name);
  if (!components.empty()) components.pop_back();
  return components;
}

bool resolve(const std::string& destination, std::vector<std::string>& stack, const std::vector<std::string>& steps,
             int depth, bool& pastMissing) {
  for (const auto& step : steps) {
    if (step == "..") {
      if (pastMissing || stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    if (pastMissing) {
      stack.push_back(step);
      continue;
    }
    stack.push_back(step);
    const std::string path = joinBelow(destination, stack);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      pastMissing = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    stack.pop_back();
    if (depth >= kMaxLinkDepth) return false;
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    if (target[0] == '/') return false;
    if (!resolve(destination, stack, pathComponents(target), depth + 1, pastMissing)) return false;
  }
  return true;
}

// Opens the folder that holds the last component of relative; name receives that component.
int openParentBelow(const std::string& destination, const std::string& relative, std::string& name) {
  std::vector<std::string> components = pathComponents(relative);
  if (components.empty()) {
    errno = EINVAL;
    return -1;
  }
  name = components.back();
  components.pop_back();
  if (name == "..") {
    errno = EINVAL;
    return -1;
  }
  return openFolderBelow(destination, components);
}

}  // namespace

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

bool isContainedName(const std::string& name) {
  // Every system call stops at a NUL: the name checked here would not be the name used.
  if (holdsNul(name)) return false;
  if (!name.empty() && name.front() == '/') return false;
  for (const auto& c : pathComponents(name))
    if (c == "..") return false;
  return true;
}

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

bool linkResolvesInside(const std::string& destination, const std::string& linkName, const std::string& target) {
  if (holdsNul(target) || holdsNul(linkName)) return false;
  if (!target.empty() && target.front() == '/') return false;
  std::vector<std::string> stack = parentComponents(linkName);
  bool pastMissing = false;
  return resolve(destination, stack, pathComponents(target), 0, pastMissing);
}

bool noLinkBelow(const std::string& destination, const std::string& relative) {
  std::vector<std::string> walked;
  for (const auto& c : pathComponents(relative)) {
    walked.push_back(c);
    struct stat st {};
    if (::lstat(joinBelow(destination, walked).c_str(), &st) != 0) return true;  // the rest is still to be made
    if (S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

int openFolderBelow(const std::string& destination, const std::vector<std::string>& components) {
  for (const auto& c : components)
    if (c == "..") {
      errno = EINVAL;
      return -1;
    }
  UniqueFd dir(::open(destination.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  for (const auto& c : components) {
    UniqueFd next(::openat(dir.get(), c.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    dir = std::move(next);
  }
  return dir.release();
}

int openBelow(const std::string& destination, const std::string& relative, int flags, mode_t mode) {
  std::string name;
  UniqueFd dir(openParentBelow(destination, relative, name));
  if (!dir.valid()) return -1;
  return ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool symlinkBelow(const std::string& destination, const std::string& relative, const std::string& target) {
  std::string name;
  UniqueFd dir(openParentBelow(destination, relative, name));
  return dir.valid() && ::symlinkat(target.c_str(), dir.get(), name.c_str()) == 0;
}

}  // namespace zuvu::zip

/*
 * Maps Mac-layout paths onto this system: machine() puts the configured system root before paths
 * under a fixed list of top folders, home() and tool() join a name onto the home root or the tools
 * folder, and the last two split a path at its final "/".
 */
#include "compat/platform/paths.h"

#include "compat/platform/settings.h"

namespace compat::paths {
namespace {

const char* const kMappedTops[] = {"/Applications", "/Library", "/System", "/Users", "/Volumes", "/private"};

bool underTop(const std::string& p, const std::string& top) {
  // The match must end at a "/" or at the path's end, so "/Library/Logs" is under "/Library" but
  // "/LibraryX" is not.
  return p.compare(0, top.size(), top) == 0 && (p.size() == top.size() || p[top.size()] == '/');
}

std::string join(const std::string& base, const std::string& rel) {
  if (rel.empty()) return base;
  // With base "/", "a" gives "/a" rather than "//a".
  if (base == "/") return rel.front() == '/' ? rel : "/" + rel;
  return rel.front() == '/' ? base + rel : base + "/" + rel;
}

}  // namespace

std::string machine(const std::string& macPath) {
  const std::string& root = Settings::instance().systemRoot();
  // A system root of "/" or a relative path needs no mapping.
  if (root == "/" || macPath.empty() || macPath.front() != '/') return macPath;
  for (const char* top : kMappedTops) {
    if (underTop(macPath, top)) return root + macPath;
  }
  return macPath;
}

std::string home(const std::string& relative) { return join(Settings::instance().homeRoot(), relative); }

std::string tool(const std::string& name) { return join(Settings::instance().toolsDir(), name); }

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/a" gives "/", "a" gives ".".
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace compat::paths

// The bundle side of FileUtils: finding an installed application and reading its Info.plist.
#include "foundation/files/file_utils.h"

#include <map>
#include <sys/stat.h>

#include "compat/platform/paths.h"
#include "foundation/files/file_utils_internal.h"
#include "foundation/files/info_plist.h"

using namespace zuvu::files::internal;

namespace {

constexpr const char* kInfoPlist = "/Contents/Info.plist";
constexpr const char* kTrashMarkers[] = {"/.Trash/", "/.Trashes/"};

bool equalsIgnoreAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool inTrash(const std::string& path) {
  for (const char* marker : kTrashMarkers)
    if (path.find(marker) != std::string::npos) return true;
  return false;
}

// The bundles directly in folder, and one level down in its non-bundle sub-folders.
void collectBundles(const std::string& folder, std::vector<std::string>& bundles, int depth) {
  for (const std::string& name : folderEntries(folder)) {
    const std::string child = joinPath(folder, name);
    if (!isDir(child)) continue;
    if (endsWith(name, ".app")) {
      bundles.push_back(child);
    } else if (depth > 0) {
      collectBundles(child, bundles, depth - 1);
    }
  }
}

bool bundleInfo(const std::string& bundlePath, std::map<std::string, std::string>& info) {
  const std::string plist = bundlePath + kInfoPlist;
  struct stat st{};
  if (::stat(plist.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return zuvu::files::readPlistDictionary(plist, info);
}

}  // namespace

// ---- Bundles ----

bool FileUtils::getAppPathForBundleIdentifier(const std::string& bundleIdentifier, std::string& path) {
  if (bundleIdentifier.empty()) return false;
  // The workspace's view: the root's Applications (one level of sub-folders such as
  // Utilities, which also reaches a ".Trashes" there) and the user's Trash.
  std::vector<std::string> bundles;
  collectBundles(compat::paths::machine("/Applications"), bundles, 1);
  collectBundles(compat::paths::home(".Trash"), bundles, 1);

  for (const std::string& bundle : bundles) {
    std::map<std::string, std::string> info;
    if (!bundleInfo(bundle, info)) continue;
    auto it = info.find("CFBundleIdentifier");
    if (it == info.end() || !equalsIgnoreAsciiCase(it->second, bundleIdentifier)) continue;
    // An application found only in the Trash counts as not found.
    if (inTrash(bundle)) continue;
    path = bundle;
    return true;
  }
  return false;
}

bool FileUtils::getBundleExecutablePath(const std::string& bundlePath, std::string& path) {
  if (bundlePath.empty() || !isDir(bundlePath)) return false;
  std::map<std::string, std::string> info;
  std::string name;
  if (bundleInfo(bundlePath, info)) {
    auto it = info.find("CFBundleExecutable");
    if (it != info.end()) name = it->second;
  }
  if (name.empty()) {
    // Without the key the platform takes the bundle's own name.
    std::string last = standardizePath(bundlePath);
    getLastPathComponent(last, last);
    name = replaceExtension(last, "");
  }
  if (name.empty() || name.find('/') != std::string::npos) return false;
  const std::string exe = standardizePath(bundlePath) + "/Contents/MacOS/" + name;
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  path = exe;
  return true;
}

bool FileUtils::getBundleShortVersion(const std::string& bundlePath, std::string& version) {
  return getBundleInfoValue(bundlePath, "CFBundleShortVersionString", version);
}

bool FileUtils::getBundleInfoValue(const std::string& bundlePath, const std::string& key, std::string& value) {
  std::map<std::string, std::string> info;
  if (!bundleInfo(bundlePath, info)) return false;
  auto it = info.find(key);
  if (it == info.end()) return false;
  value = it->second;
  return true;
}

#include "app/preinit/main_bundle.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "app/context/app_log.h"
#include "compat/platform/root_state.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/private_copy.h"

namespace app {
namespace {

std::mutex gMutex;
std::string gOverride;

}  // namespace

std::string mainBundlePath() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gOverride.empty()) return gOverride;
  }
  std::string path;
  FileUtils::getFolderPath(folder_type::kRunningProgram, path);
  return path;
}

void setMainBundlePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(gMutex);
  gOverride = path;
}

std::string bundleResourcePath(const std::string& name, const std::string& type) {
  std::string path = mainBundlePath();
  FileUtils::appendPathComponent(path, "Contents/Resources");
  FileUtils::appendPathComponent(path, type.empty() ? name : name + "." + type);
  return path;
}

std::string readBundleResource(const std::string& name, const std::string& type) {
  const std::string path = bundleResourcePath(name, type);
  std::string text;
  // A resource that is not there is nobody's to change; there is simply nothing to read.
  if (!entryAt(path) || !usableAsRootOrSay(path)) return {};
  if (!FileUtils::readFile(path, text)) return {};
  return text;
}

bool entryAt(const std::string& path) { return FileUtils::fileExists(path) || FileUtils::isSymlink(path); }

bool usableAsRootOrSay(const std::string& path) {
  if (usableAsRoot(path)) return true;
  qevLog("MainBundle", zuvu::LOG_LEVEL_WARN, nullptr, "%s can be changed by another user; root does not read it",
         path.c_str());
  return false;
}

bool usableAsRoot(const std::string& path) {
  // Decided from the process alone, not from a published context: a root process without one,
  // or one that is not the elevated child, is root all the same.
  return !compat::actsAsRoot() || zuvu::files::changeableOnlyByRoot(path);
}

bool usableAsRootThroughout(const std::string& path) {
  if (!compat::actsAsRoot()) return true;
  if (!entryAt(path)) {
    std::string existing = path;
    while (existing.size() > 1 && !entryAt(existing))
      FileUtils::stripLastPathComponent(existing);
    return usableAsRoot(existing);
  }
  // The folder first: once only root can change it, the entries listed are the ones there are.
  if (!usableAsRoot(path)) return false;
  std::vector<std::string> entries;
  // Every entry is checked, so a listing in part passes nothing.
  if (!FileUtils::listDirectory(path, entries, true)) return false;
  return std::all_of(entries.begin(), entries.end(), [](const std::string& entry) { return usableAsRoot(entry); });
}

}  // namespace app

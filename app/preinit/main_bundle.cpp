#include "app/preinit/main_bundle.h"

#include <mutex>

#include "foundation/files/file_utils.h"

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
  std::string text;
  if (!FileUtils::readFile(bundleResourcePath(name, type), text)) return {};
  return text;
}

}  // namespace app

#include "telemetry/analytics_framework.h"

#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"

namespace telemetry {

std::string workflowIdFilePath(const std::string& fileName) {
  std::string makerFolder;
  std::string folder;
  FileUtils::createStandardFolder(folder_type::kOrvixUser, makerFolder, true);
  if (!FileUtils::createStandardFolder(folder_type::kZuvuUser, folder, true)) return {};
  if (!FileUtils::appendPathComponent(folder, fileName)) return {};
  return folder;
}

std::string getBoskWorkflowId(int kind, bool renew) {
  if (kind < 0 || kind > 2) return {};
  std::string path = workflowIdFilePath(kWorkflowIdFiles[kind]);
  if (path.empty()) return {};
  if (kind == 1 && renew && FileUtils::fileExists(path)) FileUtils::deleteFile(path);

  std::string text;
  if (FileUtils::fileExists(path) && FileUtils::readFile(path, text) && text.size() >= kWorkflowIdLength)
    return text.substr(0, kWorkflowIdLength);

  std::string guid;
  std::string id(kDefaultWorkflowId);
  if (StringUtils::createGUID(guid) && !guid.empty()) {
    id.assign(1, '{');
    id += StringUtils::toUpper(guid);
    id.push_back('}');
  }
  // Unwritten, the id still serves this run; the next read makes a new one.
  CreateFileWithContentAtPath(path, id);
  return id;
}

std::string getPlatformName() {
  int architecture = 0;
  GetCurrentOSArchitecture(architecture);
  if (architecture == kOSArchitectureNative) return "Mac-x86:64";
  if (architecture == kOSArchitectureTranslated) return "Mac-ARM-x86:64";
  return "NA";
}

}  // namespace telemetry

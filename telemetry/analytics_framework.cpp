#include "telemetry/analytics_framework.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "compat/platform/no_links.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_info.h"
#include "foundation/system/unique_fd.h"

namespace telemetry {
namespace {

constexpr mode_t kWorkflowIdFolderMode = 0755;
constexpr mode_t kWorkflowIdFileMode = 0644;

}  // namespace

std::string workflowIdFilePath(const std::string& fileName) {
  std::string folder;
  if (!FileUtils::getFolderPath(folder_type::kZuvuUser, folder)) return {};
  // Made level by level in the user's home without following a link; what root makes there is
  // the console user's.
  const zuvu::UniqueFd made(compat::nolinks::openFolder(folder, true, kWorkflowIdFolderMode));
  if (!made.valid()) return {};
  if (!FileUtils::appendPathComponent(folder, fileName)) return {};
  return folder;
}

bool readWorkflowIdFile(const std::string& path, std::string& id) {
  // A link at the name could hand any file's first bytes to the events; only the file itself counts.
  const zuvu::UniqueFd file(compat::nolinks::openFile(path, O_RDONLY, 0));
  if (!file.valid()) return false;
  char text[kWorkflowIdLength];
  size_t got = 0;
  while (got < sizeof text) {
    const ssize_t n = ::read(file.get(), text + got, sizeof text - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < kWorkflowIdLength) return false;
  id.assign(text, got);
  return true;
}

std::string getBoskWorkflowId(int kind, bool renew) {
  if (kind < 0 || kind > 2) return {};
  std::string path = workflowIdFilePath(kWorkflowIdFiles[kind]);
  if (path.empty()) return {};
  if (kind == 1 && renew) compat::nolinks::remove(path);

  std::string text;
  if (readWorkflowIdFile(path, text)) return text;

  std::string guid;
  std::string id(kDefaultWorkflowId);
  if (StringUtils::createGUID(guid) && !guid.empty()) {
    id.assign(1, '{');
    id += StringUtils::toUpper(guid);
    id.push_back('}');
  }
  // Unwritten, the id still serves this run; the next read makes a new one. A link at the name
  // is replaced, never written through.
  compat::nolinks::replaceFile(path, id, kWorkflowIdFileMode);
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

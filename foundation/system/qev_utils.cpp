#include "foundation/system/qev_utils.h"

#include <sys/stat.h>

#include "compat/platform/paths.h"
#include "foundation/files/file_utils.h"
#include "foundation/log/log_sink.h"
#include "foundation/process/spawn.h"
#include "foundation/strings/string_utils.h"

namespace {

const char* const kModule = "QevUtils";
const char* const kPrivatePrefix = "/private";
const char* const kDefaultPrivateTmpPermission = "1023";  // 01777
const char* const kDefaultTmpPermission = "493";          // 0755, the link itself
const char* const kOpenTool = "open";
const char* const kActivityMonitor = "Activity Monitor";

// The log texts of one permission reader.
struct PermissionTexts {
  const char* pathError;
  const char* success;
  const char* permissionError;
};

const PermissionTexts kPrivateTmpTexts = {
    "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp path",
    "Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is %s",
    "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission",
};
const PermissionTexts kTmpTexts = {
    "Inside getTmpDirectoryPermission. Error in fetching tmp path",
    "Inside getTmpDirectoryPermission. Permission of /tmp is %s",
    "Inside getTmpDirectoryPermission. Error in fetching tmp permission",
};
const char* const kTmpInaccessible = "Inside isTmpAccessible. /tmp(%s) & /private/tmp(%s) are inaccessible on the machine";

// The machine's "/tmp", whose mode tells whether it is as the system made it.
bool tmpFolder(std::string& path) {
  path = "/tmp";
  return true;
}

// "/private" + "/tmp", below the system root.
bool privateTmpFolder(std::string& path) {
  std::string tmp;
  if (!tmpFolder(tmp)) return false;
  std::string full = kPrivatePrefix;
  if (!FileUtils::appendPathComponent(full, tmp)) return false;
  path = compat::paths::machine(full);
  return true;
}

bool readPermission(bool havePath, const std::string& path, const PermissionTexts& texts, std::string& out) {
  if (!havePath) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "%s", texts.pathError);
    return false;
  }
  if (!FileUtils::getPosixPermissions(path, out)) {
    zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_ERROR, "%s", texts.permissionError);
    return false;
  }
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_INFO, texts.success, out.c_str());
  return true;
}

}  // namespace

namespace QevUtils {

bool getPrivateTmpDirectoryPermission(std::string& out) {
  std::string path;
  const bool havePath = privateTmpFolder(path);
  return readPermission(havePath, path, kPrivateTmpTexts, out);
}

bool getTmpDirectoryPermission(std::string& out) {
  std::string path;
  const bool havePath = tmpFolder(path);
  return readPermission(havePath, path, kTmpTexts, out);
}

bool isPrivateTmpPermissionDefault(const std::string& text) { return text == kDefaultPrivateTmpPermission; }

bool isTmpPermissionDefault(const std::string& text) { return text == kDefaultTmpPermission; }

bool isTmpAccessible() {
  // The probe goes in the temporary folder of the folder table (the system root's, when set).
  std::string tmp, privateTmp;
  const bool haveTmp = FileUtils::getFolderPath(folder_type::kTmp, tmp);
  const bool havePrivateTmp = privateTmpFolder(privateTmp);
  // An unformable path makes the folder creation and the permission reads fail below.
  return detail::isTmpAccessibleAt(haveTmp ? tmp : std::string(), havePrivateTmp ? privateTmp : std::string());
}

bool openActivityMonitor() {
  // Shown to the person at the console, as that user: never as root. The opener is not waited
  // for: the window's thread asks for it, and the user may keep the opener running or stop it.
  return zuvu::proc::startUnwaited(zuvu::proc::RunAs::kConsoleUser,
                                   {compat::paths::tool(kOpenTool), "-a", kActivityMonitor});
}

namespace detail {

bool isTmpAccessibleAt(const std::string& tmpFolder, const std::string& privateTmpFolder) {
  std::string guid;
  StringUtils::createGUID(guid);
  std::string probe = tmpFolder;
  if (FileUtils::appendPathComponent(probe, guid) && ::mkdir(probe.c_str(), 0755) == 0) return true;

  std::string tmpText, privateTmpText;
  readPermission(!privateTmpFolder.empty(), privateTmpFolder, kPrivateTmpTexts, privateTmpText);
  readPermission(!tmpFolder.empty(), tmpFolder, kTmpTexts, tmpText);
  // Default modes mean the folder is as the system made it and the fault lies elsewhere.
  if (isPrivateTmpPermissionDefault(privateTmpText) && isTmpPermissionDefault(tmpText)) return true;
  zuvu::utilLog(nullptr, kModule, zuvu::LOG_LEVEL_INFO, kTmpInaccessible, tmpText.c_str(), privateTmpText.c_str());
  return false;
}

}  // namespace detail

}  // namespace QevUtils

#include "foundation/log/log_target_base.h"

#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/settings.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/switch_to_login_user.h"
#include "foundation/files/user_log_folder.h"
#include "foundation/log/log_folder_permissions.h"
#include "foundation/log/log_levels.h"
#include "foundation/system/unique_fd.h"

namespace zuvu {
namespace {

// Markers beside the log files: "<file>.trace", "<file>.debug", then the family-wide ones.
constexpr const char* kTraceExtension = ".trace";
constexpr const char* kDebugExtension = ".debug";
constexpr const char* kFamilyTraceMarker = "rvt.trace";
constexpr const char* kFamilyDebugMarker = "rvt.debug";

// Way 1: the console user's home folder by name (FolderType 10).
bool logFolderOfConsoleUser(std::string& out) {
  std::string home;
  if (!FileUtils::getFolderPath(folder_type::kConsoleUserHome, home)) return false;
  return files::makeUserLogFolder(home, out);
}

// Way 2: the home folder (FolderType 9) read with the console user's effective uid.
bool logFolderSeenAsConsoleUser(std::string& out) {
  std::string home;
  {
    SwitchToLoginUser asConsoleUser;
    const auto& console = compat::Settings::instance().consoleUser();
    // The switch must have happened; a process that may not switch fails this way.
    if (console && geteuid() != console->uid && !SwitchToLoginUser::isSwitched()) return false;
    if (!FileUtils::getFolderPath(folder_type::kHome, home)) return false;
  }
  return files::makeUserLogFolder(home, out);
}

bool isRegularMarker(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!FileUtils::appendPathComponent(path, name)) return false;
  bool isDirectory = false;
  return FileUtils::fileExistsAtPath(path, isDirectory) && !isDirectory;
}

}  // namespace

bool LogTargetBase::userLogFolder(std::string& out) {
  return logFolderOfConsoleUser(out) || logFolderSeenAsConsoleUser(out);
}

void LogTargetBase::setLogLevel(int level) {
  level_ = level;
  std::string folder;
  if (!userLogFolder(folder)) return;

  if (isRegularMarker(folder, FileUtils::replaceExtension(fileName_, kTraceExtension))) {
    level_ = LOG_LEVEL_TRACE;
    return;
  }
  if (isRegularMarker(folder, FileUtils::replaceExtension(fileName_, kDebugExtension))) {
    // The file's own debug marker ends the search even when it changes nothing.
    if (level > LOG_LEVEL_DEBUG) level_ = LOG_LEVEL_DEBUG;
    return;
  }
  if (isRegularMarker(folder, kFamilyTraceMarker)) {
    level_ = LOG_LEVEL_TRACE;
    return;
  }
  if (isRegularMarker(folder, kFamilyDebugMarker) && level > LOG_LEVEL_DEBUG) level_ = LOG_LEVEL_DEBUG;
}

bool LogTargetBase::setLogLocation(const char* fileName, const char* folder) {
  const bool newName = fileName && *fileName;
  const std::string name = newName ? std::string(fileName) : fileName_;

  if (folder && *folder) {
    filePath_ = folder;
  } else {
    std::string logs;
    if (!logFolderSeenAsConsoleUser(logs)) {
      locationValid_ = false;
      return false;
    }
    filePath_ = logs + kInstallerLogSubfolder;
    // One walk from the home, as the log file's own opening: the log folder the look-up checked
    // is never reopened by its name, so a link swapped in since then fails the walk instead of
    // leading it elsewhere.
    constexpr mode_t kLogFoldersMode = 0777;  // less the process's mask
    bool created = false;
    const UniqueFd folder(compat::nolinks::openFolder(filePath_, true, kLogFoldersMode, &created));
    if (created && compat::Settings::instance().consoleUser()) {
      // Owned by the console user and writable only by them, so nobody else can plant markers.
      secureInstallerLogFolders(logs);
    }
  }

  if (newName) {
    std::string last = name;
    FileUtils::getLastPathComponent(name, last);
    if (last != name) {
      locationValid_ = false;
      return false;
    }
  }

  if (!FileUtils::appendPathComponent(filePath_, name)) {
    locationValid_ = false;
    return false;
  }
  FileUtils::getLastPathComponent(filePath_, fileName_);

  if (isOpen_) {
    locationValid_ = openLogFile(stream_);
  } else {
    std::fstream probe;
    locationValid_ = openLogFile(probe);
    if (probe.is_open()) probe.close();
  }
  return locationValid_;
}

LogTargetBase::LogTargetBase() { setLogLevel(30); }

bool LogTargetBase::setName(const char* name) {
  if (!name) return false;
  name_ = name;
  return true;
}

void LogTargetBase::addRegistration() {
  std::lock_guard<std::mutex> l(countMutex_);
  ++registrationCount_;
}

void LogTargetBase::removeRegistration() {
  std::lock_guard<std::mutex> l(countMutex_);
  --registrationCount_;
}

}  // namespace zuvu

/*
 * Implements the shared state of a log target: its name, file path, level and registration count.
 * The level comes from ReadLogControlOverride, which starts from a requested level and lets files
 * in the SDK log folder replace it. SetLogFile resolves and checks the file path, reopening the
 * live stream when the target is already opened. Subclasses supply the opening, writing and
 * closing.
 */
#include "zyn/platform/logging/LogTargetBase.h"

#include <json/json.h>

#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/logging/LogControl.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

using Files = FileHandlingUtilsWithLocking;

// The SDK log folder as far as it exists; its status only says whether the console user got it.
std::string SdkLogFolder() {
  std::string folder;
  OSUtils::GetSdkLogFolder(folder);
  return folder;
}

bool FileInFolderExists(const std::string& folder, const std::string& name) {
  std::string path = folder;
  return Files::AppendPathComponent(path, name) && Files::FileExists(path);
}

// The level of the application's log-control file; false when the file is missing, empty, not
// JSON or holds a member of the wrong type.
bool ReadLogControlLevel(const std::string& folder, const std::string& appId, int32_t& level) {
  std::string path = folder;
  // The file name is the log prefix, then the application id, then the control-file suffix.
  if (!Files::AppendPathComponent(path, kLogFilePrefix + appId + kLogControlFileSuffix)) return false;
  std::string content;
  if (!Files::ReadFileContents(path, content, kSmallFileLimit)) return false;
  // Everything from the first 0xFF byte onward is dropped before the text is parsed.
  const size_t stop = content.find('\xff');
  if (stop != std::string::npos) content.resize(stop);
  Json::Value json;
  if (!ParseJsonText(content, json)) return false;
  // The quiet reading: this runs during the first logger fetch, under the logging lock.
  internal::LogControl control;
  if (!control.FromJsonQuiet(json)) return false;
  level = control.GetLevel();
  return true;
}

}  // namespace

LogTargetBase::LogTargetBase(const char* name) { SetName(name); }

void LogTargetBase::InitDefaults() {
  separator_ = std::string(kBlank);
  // The file name must be set before the override read, which looks for trace and debug files
  // named after it.
  fileName_ = std::string(kDefaultLogFileName);
  path_.clear();
  enabled_ = true;
  ReadLogControlOverride(kLogInfo, "");
  opened_ = false;
  registrationCount_ = 0;
}

void LogTargetBase::ReadLogControlOverride(int32_t level, const std::string& appId) {
  level_ = level;
  const std::string folder = SdkLogFolder();
  if (folder.empty()) return;
  // The application's control file is read only with a non-empty app id and no overwrite marker.
  // If that file cannot be read, the marker files below are still checked.
  if (!FileInFolderExists(folder, kLogControlOverwriteFile) && !appId.empty()) {
    int32_t fileLevel = level;
    if (ReadLogControlLevel(folder, appId, fileLevel)) {
      level_ = fileLevel;
      return;
    }
  }

  std::string named = folder;
  if (!Files::AppendPathComponent(named, fileName_)) return;
  std::string trace = named;
  // A path that cannot be built stops the search and keeps the requested level.
  if (!Files::ReplaceExtension(trace, "trace")) return;
  if (Files::FileExists(trace)) {
    level_ = kLogTrace;
    return;
  }
  std::string debug = named;
  if (Files::ReplaceExtension(debug, "debug") && Files::FileExists(debug)) {
    // A debug marker only lowers the level: a requested 10 stays 10 and a requested 30 becomes 20.
    // Either way, the rvt files are no longer checked.
    if (level > kLogDebug) level_ = kLogDebug;
    return;
  }
  std::string rvtTrace = folder;
  if (!Files::AppendPathComponent(rvtTrace, "rvt.trace")) return;
  if (Files::FileExists(rvtTrace)) {
    level_ = kLogTrace;
    return;
  }
  std::string rvtDebug = folder;
  if (!Files::AppendPathComponent(rvtDebug, "rvt.debug")) return;
  if (Files::FileExists(rvtDebug) && level > kLogDebug) level_ = kLogDebug;
}

bool LogTargetBase::SetLogFile(const char* fileName, const char* folder) {
  const bool named = fileName != nullptr && *fileName != '\0';
  const std::string name = named ? fileName : fileName_;
  if (named && !Files::IsBareFileName(name)) {
    enabled_ = false;
    return false;
  }

  std::string path;
  if (folder != nullptr && *folder != '\0') {
    path = folder;
  } else {
    path = SdkLogFolder();
    if (path.empty() || !Files::DirectoryExists(path)) {
      // A missing SDK folder is created, and the target is disabled only if that fails. Either
      // way, this call returns false with path_ holding the folder alone.
      if (path.empty() || !Files::CreateDirectories(path)) enabled_ = false;
      path_ = path;
      return false;
    }
  }
  if (!Files::AppendPathComponent(path, name)) {
    enabled_ = false;
    return false;
  }

  path_ = path;
  stream_.Reset();
  // fileName_ follows the new path's base name, so later override reads look for marker files
  // named after it.
  Files::GetBaseName(path_, fileName_);
  // An opened target reopens its live stream on the new path. Otherwise a throwaway descriptor
  // proves the file can be opened, creating it, and closes when the probe goes out of scope.
  if (opened_) {
    enabled_ = OpenLogFile(stream_);
    return enabled_;
  }
  UniqueFd probe;
  enabled_ = OpenLogFile(probe);
  return enabled_;
}

bool LogTargetBase::SetName(const char* name) {
  if (name == nullptr) return false;
  name_ = name;
  return true;
}

void LogTargetBase::AddRegistration() {
  std::lock_guard<std::mutex> lock(registrationMutex_);
  ++registrationCount_;
}

void LogTargetBase::ReleaseRegistration() {
  std::lock_guard<std::mutex> lock(registrationMutex_);
  --registrationCount_;
}

}  // namespace orvix::zyn

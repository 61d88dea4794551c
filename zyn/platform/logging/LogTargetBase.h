// Where log records end up. LoggingCore keeps targets by name and hands each record to every
// target of the logger's component; a target formats the message from its own copy of the
// argument list. Targets run inside a log call, so they must never log through the logger.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "zyn/platform/files/UniqueFd.h"

namespace orvix::zyn {

class LogTargetBase {
 public:
  // Plain defaults only (level 30, "ZYNClientDefault.log", enabled); the SDK's file target reads
  // the level files itself through InitDefaults.
  explicit LogTargetBase(const char* name);
  virtual ~LogTargetBase() = default;
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // Opens `stream` for appending on the target's path; whether it is usable.
  virtual bool OpenLogFile(UniqueFd& stream) = 0;
  // Prepares the target; LoggingCore registers it only when this succeeds.
  virtual bool Initialize() = 0;
  // Called when the last registration goes.
  virtual bool Close() = 0;
  virtual bool WriteHeader(const std::string& sessionId, const char* codecId, const char* deviceId,
                           const char* osUserId, const char* extraValue) = 0;
  // One record. `errorId` and `extraText` are never null; `args` belongs to this call alone.
  // `timeMs` is milliseconds since 1970, 0 meaning now.
  virtual bool Write(int32_t level, const std::string& sessionId, const std::string& productTag,
                     const std::string& libraryTag, const std::string& subComponent, const char* errorId,
                     const char* extraText, const char* format, va_list args, int64_t timeMs) = 0;

  // Separator " ", file name "ZYNClientDefault.log", no path, enabled, not opened, and the level
  // from the level files for level 30 and no application.
  void InitDefaults();

  // Sets the level to `level`, then lets the SDK log folder's files override it: the
  // application's log-control file (unless "OverwriteZynLogControl.config" is there), else the
  // trace and debug marker files.
  void ReadLogControlOverride(int32_t level, const std::string& appId);

  // Sets the path to `folder` (empty or null: the SDK log folder) joined with `fileName` (empty
  // or null: the current name; it must be a bare name) and checks that the file can be opened,
  // creating it. On failure the target is disabled, so it never comes up.
  bool SetLogFile(const char* fileName, const char* folder);

  // False for null.
  bool SetName(const char* name);
  const std::string& GetName() const { return name_; }
  int32_t GetLevel() const { return level_; }
  int64_t GetRotationCheckInterval() const { return rotationCheckInterval_; }
  const std::string& GetPath() const { return path_; }
  const std::string& GetFileName() const { return fileName_; }
  bool IsEnabled() const { return enabled_; }

  void AddRegistration();
  void ReleaseRegistration();
  int32_t GetRegistrationCount() const { return registrationCount_; }

 protected:
  std::string name_;
  std::string separator_ = " ";
  std::string fileName_ = "ZYNClientDefault.log";
  std::string path_;
  int32_t level_ = 30;
  int64_t rotationCheckInterval_ = 1800;  // seconds
  UniqueFd stream_;
  bool enabled_ = true;
  bool opened_ = false;

 private:
  int32_t registrationCount_ = 0;
  std::mutex registrationMutex_;
};

}  // namespace orvix::zyn

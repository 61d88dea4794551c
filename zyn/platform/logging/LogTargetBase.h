// Where log records end up. LoggingCore keeps targets by name and hands each record to every
// target of the logger's component; a target formats the message from its own copy of the
// argument list. Targets run inside a log call, so they must never log through the logger.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvix::zyn {

class LogTargetBase {
 public:
  explicit LogTargetBase(const char* name);
  virtual ~LogTargetBase() = default;
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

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

  // False for null.
  bool SetName(const char* name);
  const std::string& GetName() const { return name_; }

  void AddRegistration();
  void ReleaseRegistration();
  int32_t GetRegistrationCount() const { return registrationCount_; }

 private:
  std::string name_;
  int32_t registrationCount_ = 0;
  std::mutex registrationMutex_;
};

}  // namespace orvix::zyn

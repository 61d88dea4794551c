// The SDK's process-wide logger: it carries the identification texts of every record and offers
// one call per level (printf-style). It formats nothing itself; LoggingCore hands each record to
// the targets registered under the logger's component name. Fetch it through
// ZynLibFactory::GetLogger under the SDK logging lock (ZynLog.h does both).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#define ZYN_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))

namespace orvix::zyn {

class LoggingCore;

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;
  // Each level call does nothing for a null format.
  ZYN_PRINTF_FORMAT(2, 3) virtual void Trace(const char* format, ...) = 0;
  ZYN_PRINTF_FORMAT(2, 3) virtual void Debug(const char* format, ...) = 0;
  ZYN_PRINTF_FORMAT(2, 3) virtual void Info(const char* format, ...) = 0;
  // A null error id means none.
  ZYN_PRINTF_FORMAT(3, 4) virtual void Warn(const char* errorId, const char* format, ...) = 0;
  ZYN_PRINTF_FORMAT(3, 4) virtual void Error(const char* errorId, const char* format, ...) = 0;
  ZYN_PRINTF_FORMAT(3, 4) virtual void Fatal(const char* errorId, const char* format, ...) = 0;
  ZYN_PRINTF_FORMAT(5, 6)
  virtual void Log(int32_t level, const char* errorId, const char* extraText, const char* format, ...) = 0;
  virtual void LogHeader(const char* codecId, const char* deviceId, const char* osUserId, const char* extraValue) = 0;
  // The one path into LoggingCore::Dispatch.
  virtual void LogV(int32_t level, const char* errorId, const char* extraText, const char* format, va_list args) = 0;
};

class Logger : public AbstractLogger {
 public:
  // A null component name means the empty one.
  explicit Logger(const char* componentName);
  // Removes every registered target (closing and deleting it) before letting the core go.
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  ZYN_PRINTF_FORMAT(2, 3) void Trace(const char* format, ...) override;
  ZYN_PRINTF_FORMAT(2, 3) void Debug(const char* format, ...) override;
  ZYN_PRINTF_FORMAT(2, 3) void Info(const char* format, ...) override;
  ZYN_PRINTF_FORMAT(3, 4) void Warn(const char* errorId, const char* format, ...) override;
  ZYN_PRINTF_FORMAT(3, 4) void Error(const char* errorId, const char* format, ...) override;
  ZYN_PRINTF_FORMAT(3, 4) void Fatal(const char* errorId, const char* format, ...) override;
  ZYN_PRINTF_FORMAT(5, 6)
  void Log(int32_t level, const char* errorId, const char* extraText, const char* format, ...) override;
  void LogHeader(const char* codecId, const char* deviceId, const char* osUserId, const char* extraValue) override;
  void LogV(int32_t level, const char* errorId, const char* extraText, const char* format, va_list args) override;

  // Each returns false, changing nothing, for null.
  bool SetSessionId(const char* text);
  bool SetProductTag(const char* text);
  bool SetLibraryTag(const char* text);
  bool SetSubComponent(const char* text);

  const std::string& GetSessionId() const { return sessionId_; }
  const std::string& GetProductTag() const { return productTag_; }
  const std::string& GetLibraryTag() const { return libraryTag_; }
  const std::string& GetSubComponent() const { return subComponent_; }
  const std::string& GetComponentName() const { return componentName_; }

 private:
  std::shared_ptr<LoggingCore> core_;
  std::string sessionId_;
  std::string productTag_;
  std::string libraryTag_;
  std::string subComponent_;
  std::string componentName_;
};

}  // namespace orvix::zyn

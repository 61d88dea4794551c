// The installer's logger: builds entries from its context strings and hands them to every
// target registered under its target name.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#define ZUVU_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

namespace zuvu {

class LogTargetRegistry;

// Base with no data and no virtual destructor; owners destroy loggers by their concrete type.
class AbstractLogger {};

class Logger : public AbstractLogger {
 public:
  // Null arguments leave the field empty.
  Logger(const char* targetName, const char* context1, const char* context2, const char* libraryName,
         const char* moduleName);
  explicit Logger(const char* targetName);
  virtual ~Logger() = default;

  // Replace the third or fourth context string; false (and no change) for null. Safe while
  // other threads log through this logger: each entry takes the names as they were when it
  // was made.
  bool setLibraryName(const char* name);
  bool setModuleName(const char* name);

  const std::string& targetName() const { return targetName_; }
  const std::string& context1() const { return context1_; }
  const std::string& context2() const { return context2_; }
  std::string libraryName() const;
  std::string moduleName() const;

  // Levels 10, 20, 30 with empty context and module; nothing for a null format.
  virtual void trace(const char* format, ...) ZUVU_PRINTF(2, 3);
  virtual void debug(const char* format, ...) ZUVU_PRINTF(2, 3);
  virtual void info(const char* format, ...) ZUVU_PRINTF(2, 3);
  // Levels 40, 50, 60 with the error tag as context (empty when null).
  virtual void warn(const char* errorTag, const char* format, ...) ZUVU_PRINTF(3, 4);
  virtual void error(const char* errorTag, const char* format, ...) ZUVU_PRINTF(3, 4);
  virtual void fatal(const char* errorTag, const char* format, ...) ZUVU_PRINTF(3, 4);
  // Any level; null context or module become empty.
  virtual void log(int level, const char* context, const char* module, const char* format, ...)
      ZUVU_PRINTF(5, 6);
  virtual void vlog(int level, const char* context, const char* module, const char* format, va_list args);
  // As trace/debug/info/warn/error/fatal with the fourth context string replaced by module;
  // nothing when module, error tag or format is null.
  virtual void traceModule(const char* module, const char* format, ...) ZUVU_PRINTF(3, 4);
  virtual void debugModule(const char* module, const char* format, ...) ZUVU_PRINTF(3, 4);
  virtual void infoModule(const char* module, const char* format, ...) ZUVU_PRINTF(3, 4);
  virtual void warnModule(const char* module, const char* errorTag, const char* format, ...) ZUVU_PRINTF(4, 5);
  virtual void errorModule(const char* module, const char* errorTag, const char* format, ...) ZUVU_PRINTF(4, 5);
  virtual void fatalModule(const char* module, const char* errorTag, const char* format, ...) ZUVU_PRINTF(4, 5);

 private:
  void dispatchModule(int level, const char* module, const char* context, const char* format, va_list args);

  LogTargetRegistry* registry_;
  std::string context1_;
  std::string context2_;
  mutable std::mutex namesMutex_;  // guards the two names below, which callers replace
  std::string libraryName_;
  std::string moduleName_;
  std::string targetName_;
};

}  // namespace zuvu

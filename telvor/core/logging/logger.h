// The SDK's logger interface and the one process-wide logger slot. Call sites check the level
// themselves before they build a statement (see log.h), so a disabled statement costs one
// pointer read and one level read.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

namespace telvor {

class Logger {
 public:
  // Where and how the log files are written; the logger's own defaults are in DefaultLogger.
  struct FileParams {
    std::string prefix;            // file-name prefix
    uint64_t rotationSize = 0;     // bytes a file takes before the next line opens a new one
    uint64_t folderSize = 0;       // limit of the sum of the folder's file sizes
    uint64_t retentionPeriod = 0;  // age limit of a file in milliseconds
  };

  virtual ~Logger() = default;
  virtual int getLevel() const = 0;
  virtual void setLevel(int level) = 0;
  // A printf-style statement. `file` is the base name of the source file.
  virtual void log(int level, const char* module, const char* function, const char* file, int line,
                   const char* format, ...) __attribute__((format(printf, 7, 8))) = 0;
  // A statement whose message the caller has streamed.
  virtual void log(int level, const char* module, const char* function, const char* file, int line,
                   std::ostringstream& message) = 0;
  virtual void setLogFileParams(const FileParams& params);
  virtual void start();
  virtual void stop();
};

// The address of the process-wide owning pointer (null when no logger is installed); change it
// only through the functions below. Statements read the slot atomically, since tasks on the
// pool (the new logger's own queue among them) may log while it is filled; it is emptied only
// once the SDK's tasks are stopped.
std::unique_ptr<Logger>* globalLogger();

namespace detail {
// The installed logger, read atomically by log statements.
Logger* currentLogger() noexcept;
}  // namespace detail

// Installs a logger, deleting (after stopping) one that was installed; null removes the
// installed one: it is stopped, the slot is cleared, then it is deleted.
void setLogger(std::unique_ptr<Logger> logger);

// Removes and deletes the installed logger; statements are skipped from then on.
void resetLogger();

// Installs `logger` only when the slot is empty (taking it); otherwise both stay as they are
// and the caller keeps its logger.
void setLoggerIfUnset(std::unique_ptr<Logger>& logger);

// Starts the installed logger, if any.
void startGlobalLogger();

}  // namespace telvor

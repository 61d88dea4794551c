// The process-wide registry of log targets, keyed by component name. It owns every target it
// registered. It has no lock of its own: every call runs under the SDK logging lock or the
// factory's logger lock (see ZynLog.h).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvix::zyn {

class LogTargetBase;

class LoggingCore {
 public:
  // The singleton, made on the first call.
  static std::shared_ptr<LoggingCore> GetInstance();
  // Drops the process-wide reference; the core goes when the last logger lets it go. Runs at
  // process exit.
  static void ReleaseInstance();

  // Moves the SDK into its shutdown state, then removes every target.
  ~LoggingCore();
  LoggingCore(const LoggingCore&) = delete;
  LoggingCore& operator=(const LoggingCore&) = delete;

  // Registers `target` under its name and takes ownership. Runs Initialize on every call; false,
  // with nothing registered and ownership staying with the caller, when it fails or for null.
  bool AddTarget(LogTargetBase* target);
  // Unregisters and deletes `target`; the result of Close when the last registration went. True
  // when its name has no entry, false when the entry does not hold it.
  bool RemoveTarget(LogTargetBase* target);
  // Removes every registered target.
  void Clear();

  // Hands one record to every target of `component`; each gets its own copy of `args`.
  void Dispatch(const char* component, int32_t level, const std::string& sessionId, const std::string& productTag,
                const std::string& libraryTag, const std::string& subComponent, const char* errorId,
                const char* extraText, const char* format, va_list args, int64_t timeMs);
  void DispatchHeader(const char* component, const std::string& sessionId, const char* codecId,
                      const char* deviceId, const char* osUserId, const char* extraValue);

 private:
  LoggingCore() = default;
  const std::vector<LogTargetBase*>* TargetsOf(const char* component) const;

  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace orvix::zyn

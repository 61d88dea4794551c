/*
 * Keeps a process-wide callback and logger in atomics and routes utility-library messages to them.
 * utilVLog prefers an explicit logger, then the callback, then the installed logger. utilLog only
 * gathers its variadic arguments and hands them to utilVLog.
 */
#include "foundation/log/log_sink.h"

#include <atomic>
#include <string>
#include <vector>

namespace {
std::atomic<LogCallback> gCallback{nullptr};
std::atomic<zuvu::Logger*> gLogger{nullptr};

std::string formatMessage(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[512];
  // A message under 512 bytes is formatted once. For a 600-character message n is 600, so a
  // 601-byte buffer is allocated and the arguments, copied again, are formatted a second time.
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  va_copy(copy, args);
  std::vsnprintf(big.data(), big.size(), format, copy);
  va_end(copy);
  return std::string(big.data(), static_cast<size_t>(n));
}
}  // namespace

namespace ZUVUUtils {

bool setLogSink(LogCallback callback, zuvu::Logger* logger) {
  gCallback.store(callback);
  gLogger.store(logger);
  return true;
}

LogCallback installedLogCallback() { return gCallback.load(); }
zuvu::Logger* installedLogger() { return gLogger.load(); }

}  // namespace ZUVUUtils

namespace zuvu {

void utilVLog(Logger* logger, const char* module, int level, const char* format, va_list args) {
  if (!format) return;
  if (logger) {
    logger->vlog(level, "", module, format, args);
    return;
  }
  if (LogCallback cb = gCallback.load()) {
    // The callback is variadic, so the message is formatted here and passed whole.
    std::string message = formatMessage(format, args);
    // Passed through "%s", so percent signs in the message are printed rather than read as format
    // directives.
    cb(level, "ZUVUUtils", module, "", "", "%s", message.c_str());
    return;
  }
  if (Logger* installed = gLogger.load()) installed->vlog(level, "", module, format, args);
}

void utilLog(Logger* logger, const char* module, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  utilVLog(logger, module, level, format, args);
  va_end(args);
}

}  // namespace zuvu

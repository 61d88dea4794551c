#include "zyn/platform/logging/ZynLog.h"

#include <cstdarg>

#include "zyn/platform/factory/ZynLibFactory.h"

namespace orvix::zyn {

std::mutex& ZynLoggingLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

void ZynLog(const char* module, int32_t level, const char* errorId, const char* format, ...) {
  if (format == nullptr) return;
  // A log call never fails its caller: whatever goes wrong while writing is swallowed here.
  try {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    // Declared after the lock, so the reference goes before the lock is released.
    std::shared_ptr<Logger> logger = ZynLibFactory::GetLogger(module != nullptr ? module : "");
    if (!logger) return;
    va_list args;
    va_start(args, format);
    try {
      logger->LogV(level, errorId, nullptr, format, args);
    } catch (...) {
    }
    va_end(args);
  } catch (...) {
  }
}

}  // namespace orvix::zyn

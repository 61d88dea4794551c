/*
 * Holds one process-wide logger pointer and client name behind a mutex, and turns each formatted
 * log call into a vlog call on that logger with its level and tag. Lines are dropped whenever no
 * logger is set.
 */
#include "download/pdm/pdm_logger.h"

#include <cstdarg>

#include "foundation/log/log_levels.h"

namespace orvix::PackageDownloadManager {

PdmLogger& PdmLogger::getInstance() {
  // A function-local static, so every caller gets the same slot, built on first use.
  static PdmLogger slot;
  return slot;
}

void PdmLogger::set(zuvu::Logger* logger, const std::string& clientName) {
  std::lock_guard<std::mutex> guard(lock_);
  logger_ = logger;
  clientName_ = clientName;
}

zuvu::Logger* PdmLogger::get() {
  std::lock_guard<std::mutex> guard(lock_);
  return logger_;
}

std::string PdmLogger::clientName() {
  std::lock_guard<std::mutex> guard(lock_);
  return clientName_;
}

namespace {

void forward(int level, const char* tag, const char* format, va_list args) {
  zuvu::Logger* logger = PdmLogger::getInstance().get();
  if (logger) logger->vlog(level, tag, "", format, args);
}

}  // namespace

// Expands inside each variadic function's body, so va_start can use that function's last named
// parameter, format, and va_end runs after forwarding.
#define PDM_FORWARD(level, tag) \
  va_list args;                 \
  va_start(args, format);       \
  forward(level, tag, format, args); \
  va_end(args)

void pdmTrace(const char* format, ...) { PDM_FORWARD(zuvu::LOG_LEVEL_TRACE, ""); }
void pdmDebug(const char* format, ...) { PDM_FORWARD(zuvu::LOG_LEVEL_DEBUG, ""); }
void pdmInfo(const char* format, ...) { PDM_FORWARD(zuvu::LOG_LEVEL_INFO, ""); }
// A null tag is forwarded as an empty string, as the trace, debug and info calls always do.
void pdmWarn(const char* tag, const char* format, ...) { PDM_FORWARD(zuvu::LOG_LEVEL_WARN, tag ? tag : ""); }
void pdmError(const char* tag, const char* format, ...) { PDM_FORWARD(zuvu::LOG_LEVEL_ERROR, tag ? tag : ""); }

}  // namespace orvix::PackageDownloadManager

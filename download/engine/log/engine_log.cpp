/*
 * Sends every engine log line to the logger installed with setEngineLogger. When none is
 * installed, lines go to the process-wide sink under module "Zure". The pointer is read atomically
 * once per line, so installing and logging may happen on different threads.
 */
#include "download/engine/log/engine_log.h"

#include <atomic>
#include <cstdarg>

#include "foundation/log/log_sink.h"

namespace zure {
namespace {
std::atomic<zuvu::Logger*> gEngineLogger{nullptr};
constexpr const char* kEngineModule = "Zure";
}  // namespace

void engineLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (zuvu::Logger* logger = gEngineLogger.load()) {
    logger->vlog(level, "", nullptr, format, args);
  } else {
    zuvu::utilVLog(nullptr, kEngineModule, level, format, args);
  }
  va_end(args);
}

void setEngineLogger(zuvu::Logger* logger) { gEngineLogger.store(logger); }

zuvu::Logger* engineLogger() { return gEngineLogger.load(); }

}  // namespace zure

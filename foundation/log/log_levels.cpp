/*
 * Turns a level constant into the name a target prints; any other value, such as 0 or 25, prints
 * as "ALL".
 */
#include "foundation/log/log_levels.h"

namespace zuvu {

const char* logLevelName(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "TRACE";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARN: return "WARN";
    case LOG_LEVEL_ERROR: return "ERROR";
    case LOG_LEVEL_FATAL: return "FATAL";
    case LOG_LEVEL_NONE: return "NONE";
    default: return "ALL";
  }
}

}  // namespace zuvu

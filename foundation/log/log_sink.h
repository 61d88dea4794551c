// The process-wide log sink through which every module of the utility library reports.
#pragma once

#include <cstdarg>

#include "foundation/log/log_levels.h"
#include "foundation/log/logger.h"

// The installer's process-wide log function: (level, library, module, context, errorTag,
// printf format, arguments). The result carries no meaning.
using LogCallback = int (*)(int level, const char* library, const char* module, const char* context,
                            const char* errorTag, const char* format, ...);

namespace ZUVUUtils {

// Installs both the callback and the logger (either may be null). Always true.
bool setLogSink(LogCallback callback, zuvu::Logger* logger);

LogCallback installedLogCallback();
zuvu::Logger* installedLogger();

}  // namespace ZUVUUtils

namespace zuvu {

// How a utility module logs: to `logger` when given (module as the entry's module);
// otherwise to the installed callback with library "ZUVUUtils"; otherwise to the installed
// logger; otherwise the message is dropped.
void utilLog(Logger* logger, const char* module, int level, const char* format, ...) ZUVU_PRINTF(4, 5);
void utilVLog(Logger* logger, const char* module, int level, const char* format, va_list args);

}  // namespace zuvu

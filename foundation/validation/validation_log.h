// How the validators log: library "ZUVUUtils", their module, and the operation as error tag.
#pragma once

#include <cstdarg>

#include "foundation/log/logger.h"

namespace zuvu::validation {

void log(const char* module, const char* errorTag, int level, const char* format, ...) ZUVU_PRINTF(4, 5);
void vlog(const char* module, const char* errorTag, int level, const char* format, va_list args);

}  // namespace zuvu::validation

/*
 * Sends validator messages to the installed callback, already formatted, or else to the installed
 * logger; with neither installed, nothing is logged.
 */
#include "foundation/validation/validation_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "foundation/log/log_sink.h"

namespace zuvu::validation {

void log(const char* module, const char* errorTag, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(module, errorTag, level, format, args);
  va_end(args);
}

void vlog(const char* module, const char* errorTag, int level, const char* format, va_list args) {
  if (LogCallback callback = ZUVUUtils::installedLogCallback()) {
    // vsnprintf consumes the list, so the measuring pass with no buffer uses a copy and the
    // original is kept for the real formatting.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative n from a format error leaves an empty message.
    std::vector<char> message(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(message.data(), message.size(), format, args);
    // The text goes in as the argument of a plain "%s", so percent signs in it are not read as
    // formats again.
    callback(level, "ZUVUUtils", module, "", errorTag, "%s", message.data());
  } else if (Logger* logger = ZUVUUtils::installedLogger()) {
    logger->vlog(level, errorTag, module, format, args);
  }
}

}  // namespace zuvu::validation

/*
 * Turns log statements into single lines and passes each to the subclass's write. Both log
 * overloads first produce the message text. formatLine then adds the time, thread, level and
 * module before it and the call site after it.
 */
#include "telvor/core/logging/formatted_logger.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <unistd.h>
#include <vector>

#include "compat/platform/clock.h"
#include "telvor/core/types/types.h"
#include "telvor/core/utils/time_utils.h"

namespace telvor {

void FormattedLogger::log(int level, const char* module, const char* function, const char* file, int line,
                          const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf uses up the va_list it reads, so the length is measured on a copy and args stays
  // usable for the real pass.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message;
  // A format error (negative) or empty output leaves the message empty; "n=%d" with 42 measures 4
  // and needs a 5-byte buffer for the NUL.
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    message.assign(buffer.data(), static_cast<size_t>(length));
  }
  va_end(args);
  write(level, module, formatLine(level, module, function, file, line, message));
}

void FormattedLogger::log(int level, const char* module, const char* function, const char* file, int line,
                          std::ostringstream& message) {
  write(level, module, formatLine(level, module, function, file, line, message.str()));
}

std::string FormattedLogger::formatLine(int level, const char* module, const char* function, const char* file,
                                        int line, const std::string& message) {
  char thread[32];
  // The kernel thread id in hex: 4660 gives t=1234.
  std::snprintf(thread, sizeof thread, "%llx", static_cast<unsigned long long>(gettid()));
  std::string text = utils::iso8601Micros(compat::clock().wallNow());
  text += ": t=";
  text += thread;
  text += ": ";
  text += logLevelToString(level);
  text += ": ";
  text += module ? module : "";
  text += ": ";
  text += message;
  text += " (";
  text += function ? function : "";
  text += ".";
  text += file ? file : "";
  text += ".";
  text += std::to_string(line);
  text += ")";
  return text;
}

}  // namespace telvor

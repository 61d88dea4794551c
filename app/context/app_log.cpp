/*
 * Formats one installer log line in full and hands it, with the library tag and an empty context,
 * to whatever callback gQevLogCallback holds at that moment.
 */
#include "app/context/app_log.h"

#include <cstdio>
#include <string>
#include <vector>

LogCallback gQevLogCallback = &appLogCallback;

void qevLog(const char* module, int level, const char* errorTag, const char* format, ...) {
  LogCallback callback = gQevLogCallback;
  if (!callback || !format) return;
  // The callback is variadic, so the message is formatted here and handed on whole.
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf consumes its list, so it measures with a copy and keeps args for a second
  // pass.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string message;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    message.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    message.assign(big.data(), static_cast<size_t>(n));
  }
  va_end(args);
  // Passing the text through "%s" keeps any percent signs in it from being read as format
  // directives.
  callback(level, kQevLibraryTag, module ? module : "", "", errorTag ? errorTag : "", "%s", message.c_str());
}

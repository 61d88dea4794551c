// Log statements. Every statement of the SDK goes through these macros: they read the global
// logger, test its level at the call site and only then build the message; nothing they do
// throws to the caller.
//
//   TELVOR_LOG(info, "fs", "locked path=%s", path.c_str());     printf style
//   TELVOR_SLOG(warn, "types", "unknown consent: " << text);    stream style
#pragma once

#include <sstream>
#include <string>

#include "telvor/core/logging/logger.h"
#include "telvor/core/types/types.h"

namespace telvor::detail {

// The text after the last "/" of a source path.
constexpr const char* baseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

// The installed logger when a statement of this level is written, else null.
inline Logger* loggerFor(int level) {
  Logger* logger = currentLogger();
  return logger && logger->getLevel() >= level ? logger : nullptr;
}

// A stream statement with every field given by the caller; skipped below the logger's level.
void logMessage(int level, const char* module, const char* function, const char* file, int line,
                const std::string& message) noexcept;

}  // namespace telvor::detail

#define TELVOR_LEVEL_(lvl) static_cast<int>(::telvor::LogLevel::lvl)

// A printf-style statement naming its function explicitly.
#define TELVOR_LOG_FN(lvl, module, function, ...)                                                     \
  do {                                                                                                \
    try {                                                                                             \
      if (::telvor::Logger* telvorLogger_ = ::telvor::detail::loggerFor(TELVOR_LEVEL_(lvl)))          \
        telvorLogger_->log(TELVOR_LEVEL_(lvl), module, function, ::telvor::detail::baseName(__FILE__), \
                           __LINE__, __VA_ARGS__);                                                    \
    } catch (...) {                                                                                   \
    }                                                                                                 \
  } while (0)

// A stream statement naming its function explicitly.
#define TELVOR_SLOG_FN(lvl, module, function, message)                                                \
  do {                                                                                                \
    try {                                                                                             \
      if (::telvor::Logger* telvorLogger_ = ::telvor::detail::loggerFor(TELVOR_LEVEL_(lvl))) {        \
        std::ostringstream telvorMessage_;                                                            \
        telvorMessage_ << message;                                                                    \
        telvorLogger_->log(TELVOR_LEVEL_(lvl), module, function, ::telvor::detail::baseName(__FILE__), \
                           __LINE__, telvorMessage_);                                                 \
      }                                                                                               \
    } catch (...) {                                                                                   \
    }                                                                                                 \
  } while (0)

#define TELVOR_LOG(lvl, module, ...) TELVOR_LOG_FN(lvl, module, __func__, __VA_ARGS__)
#define TELVOR_SLOG(lvl, module, message) TELVOR_SLOG_FN(lvl, module, __func__, message)

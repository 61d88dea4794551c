/*
 * Logs a Begin line on request and an End line at destruction, both carrying the scope's
 * accumulated text. Both go through detail::logMessage, which checks the level.
 */
#include "telvor/core/logging/log_scope.h"

#include "telvor/core/logging/log.h"

namespace telvor {

LogScope::LogScope(const char* module, int level, const char* function, const char* file, int line)
    : module_(module), level_(level), function_(function), file_(detail::baseName(file)), line_(line) {}

LogScope::LogScope(LogScope&& other) noexcept
    : text_(std::move(other.text_)),
      module_(other.module_),
      level_(other.level_),
      function_(other.function_),
      file_(other.file_),
      line_(other.line_),
      active_(other.active_) {
  // Clearing the source's flag leaves only the new scope to write the End line.
  other.active_ = false;
}

LogScope::~LogScope() {
  if (active_) logEnd();
}

LogScope& LogScope::operator<<(const char* text) {
  try {
    // A null pointer adds nothing. Text added after begin also appears in the End line, because
    // End reads the stream when it runs.
    text_ << (text ? text : "");
  } catch (...) {
  }
  return *this;
}

LogScope& LogScope::operator<<(const std::string& text) {
  try {
    text_ << text;
  } catch (...) {
  }
  return *this;
}

LogScope& LogScope::operator<<(const void* pointer) {
  try {
    text_ << pointer;
  } catch (...) {
  }
  return *this;
}

LogScope& LogScope::operator<<(int value) {
  try {
    text_ << value;
  } catch (...) {
  }
  return *this;
}

LogScope& LogScope::begin() {
  logBegin();
  return *this;
}

void LogScope::logBegin() {
  try {
    // The try also covers building the string, which happens before the noexcept call.
    detail::logMessage(level_, module_, function_, file_, line_, "Begin " + text_.str());
  } catch (...) {
  }
}

void LogScope::logEnd() {
  try {
    detail::logMessage(level_, module_, function_, file_, line_, "End " + text_.str());
  } catch (...) {
  }
}

}  // namespace telvor

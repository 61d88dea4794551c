// A scoped pair of lines: "Begin " + text when begun, "End " + text when the scope ends.
#pragma once

#include <sstream>
#include <string>

namespace telvor {

class LogScope {
 public:
  LogScope(const char* module, int level, const char* function, const char* file, int line);
  // Takes over the text and the End line; the source writes nothing more.
  LogScope(LogScope&& other) noexcept;
  LogScope& operator=(LogScope&&) = delete;
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;
  // Writes the End line while active.
  ~LogScope();

  // Append to the scope's text; failures are ignored.
  LogScope& operator<<(const char* text);
  LogScope& operator<<(const std::string& text);
  LogScope& operator<<(const void* pointer);
  LogScope& operator<<(int value);

  // Writes the Begin line; failures are ignored.
  LogScope& begin();

  void logBegin();
  void logEnd();
  std::ostringstream& stream() { return text_; }

 private:
  std::ostringstream text_;
  const char* module_;
  int level_;
  const char* function_;
  const char* file_;
  int line_;
  bool active_ = true;
};

}  // namespace telvor

// A scope named `var` at this call site, at the level named by `lvl` (info, debug ...).
#define TELVOR_LOG_SCOPE(var, lvl, module) \
  ::telvor::LogScope var(module, static_cast<int>(::telvor::LogLevel::lvl), __func__, __FILE__, __LINE__)

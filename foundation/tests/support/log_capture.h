// Test helpers that record log lines: one store of formatted lines, filled through the installer's
// log-callback signature, the utility library's log sink, a logger or a log target.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log/log_sink.h"

struct CapturedLine {
  int level;
  std::string library;
  std::string module;
  std::string message;
  std::string errorTag;
};

// Formatted lines, safe to fill from several threads.
class LineRecorder {
 public:
  void add(int level, const char* library, const char* module, const char* errorTag, const char* format,
           va_list args) {
    char buf[8192];
    if (format) {
      va_list copy;
      va_copy(copy, args);
      std::vsnprintf(buf, sizeof buf, format, copy);
      va_end(copy);
    } else {
      buf[0] = '\0';
    }
    addMessage(level, library, module, errorTag, buf);
  }
  void addMessage(int level, const char* library, const char* module, const char* errorTag, const char* message) {
    std::lock_guard<std::mutex> l(mutex_);
    lines_.push_back({level, library ? library : "", module ? module : "", message ? message : "",
                      errorTag ? errorTag : ""});
  }
  std::vector<CapturedLine> lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mutex_);
    lines_.clear();
  }
  // True when some line at `level` (any level when 0) contains `text`; `out` receives the first.
  bool contains(const std::string& text, int level = 0, CapturedLine* out = nullptr) {
    for (const auto& line : lines())
      if ((level == 0 || line.level == level) && line.message.find(text) != std::string::npos) {
        if (out) *out = line;
        return true;
      }
    return false;
  }
  bool find(const std::string& text, CapturedLine* out = nullptr) { return contains(text, 0, out); }
  int countAtLevel(int level) {
    int n = 0;
    for (const auto& line : lines()) n += line.level == level;
    return n;
  }
  // Every message, one a line.
  std::string dump() {
    std::string all;
    for (const auto& line : lines()) all += line.message + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

// Records what reaches `callback` (the installer's log-callback signature) while it lives; one
// recorder at a time, as the callback is a plain function.
class CallbackRecorder : public LineRecorder {
 public:
  CallbackRecorder() { current() = this; }
  ~CallbackRecorder() { current() = nullptr; }
  CallbackRecorder(const CallbackRecorder&) = delete;
  CallbackRecorder& operator=(const CallbackRecorder&) = delete;

  static int callback(int level, const char* library, const char* module, const char*, const char* errorTag,
                      const char* format, ...) {
    CallbackRecorder* self = current();
    if (!self) return 0;
    va_list args;
    va_start(args, format);
    self->add(level, library, module, errorTag, format, args);
    va_end(args);
    return 0;
  }

 private:
  static CallbackRecorder*& current() {
    static CallbackRecorder* c = nullptr;
    return c;
  }
};

// Installs itself as the utility library's log sink for its lifetime.
class LogCapture : public CallbackRecorder {
 public:
  LogCapture() { ZUVUUtils::setLogSink(&CallbackRecorder::callback, nullptr); }
  ~LogCapture() { ZUVUUtils::setLogSink(nullptr, nullptr); }
};

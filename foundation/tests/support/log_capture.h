// Test helper: installs a log callback that records every message it receives.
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
};

class LogCapture {
 public:
  LogCapture() {
    current() = this;
    ZUVUUtils::setLogSink(&LogCapture::callback, nullptr);
  }
  ~LogCapture() {
    ZUVUUtils::setLogSink(nullptr, nullptr);
    current() = nullptr;
  }
  std::vector<CapturedLine> lines() {
    std::lock_guard<std::mutex> l(mutex_);
    return lines_;
  }
  // True when some line at `level` (any level when 0) contains `text`.
  bool contains(const std::string& text, int level = 0) {
    for (const auto& line : lines())
      if ((level == 0 || line.level == level) && line.message.find(text) != std::string::npos) return true;
    return false;
  }
  int countAtLevel(int level) {
    int n = 0;
    for (const auto& line : lines()) n += line.level == level;
    return n;
  }

 private:
  static LogCapture*& current() {
    static LogCapture* c = nullptr;
    return c;
  }
  static int callback(int level, const char* library, const char* module, const char*, const char*,
                      const char* format, ...) {
    LogCapture* self = current();
    if (!self) return 0;
    char buf[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::lock_guard<std::mutex> l(self->mutex_);
    self->lines_.push_back({level, library ? library : "", module ? module : "", buf});
    return 0;
  }
  std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

// What the telemetry SDK's fuzz targets add to fuzz_support.h: the SDK's own logger slot filled
// with one that formats every statement (so format strings meet hostile text) and drops it,
// at the most verbose level so every statement is built.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "telvor/core/logging/logger.h"

namespace fuzz {

class DroppingLogger : public telvor::Logger {
 public:
  int getLevel() const override { return 6; }  // trace: every statement is built
  void setLevel(int) override {}
  void log(int, const char*, const char*, const char*, int, const char* format, ...) override
      __attribute__((format(printf, 7, 8))) {
    char line[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
  }
  void log(int, const char*, const char*, const char*, int, std::ostringstream& message) override {
    (void)message.str();
  }
};

// The scratch folder of fuzz_support.h, with the SDK's logger installed once.
inline const std::string& telvorScratch() {
  static const bool installed = [] {
    scratch();
    telvor::setLogger(std::make_unique<DroppingLogger>());
    return true;
  }();
  (void)installed;
  return scratch();
}

}  // namespace fuzz

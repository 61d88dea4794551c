// A logger that turns each statement into one finished line:
//   <UTC time with microseconds>: t=<thread number, hex>: <level>: <module>: <message> (<function>.<file>.<line>)
// and hands it to `write`.
#pragma once

#include <atomic>
#include <string>

#include "telvor/core/logging/logger.h"

namespace telvor {

class FormattedLogger : public Logger {
 public:
  explicit FormattedLogger(int level) : level_(level) {}

  int getLevel() const override { return level_.load(); }
  void setLevel(int level) override { level_.exchange(level); }
  void log(int level, const char* module, const char* function, const char* file, int line, const char* format,
           ...) override __attribute__((format(printf, 7, 8)));
  void log(int level, const char* module, const char* function, const char* file, int line,
           std::ostringstream& message) override;

  // The whole line of a statement, without the newline.
  static std::string formatLine(int level, const char* module, const char* function, const char* file, int line,
                                const std::string& message);

 protected:
  // Receives each finished line.
  virtual void write(int level, const char* module, const std::string& line) = 0;

 private:
  std::atomic<int> level_;
};

}  // namespace telvor

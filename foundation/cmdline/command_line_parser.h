// Turns the process arguments ("--name" or "--name=value") into a map from option name to value.
#pragma once

#include <map>
#include <string>

namespace zuvu {
class Logger;
}

class CommandLineParser {
 public:
  CommandLineParser() = default;
  ~CommandLineParser() = default;

  // Fills the map from argv[1..]; malformed arguments are logged and skipped. False only
  // when argc is below 1 (no program name).
  bool parse(int argc, const char* const* argv);
  bool hasArgument(const std::string& name) const;
  // Copies the value and returns true when the option was given; value untouched otherwise.
  bool getArgumentValue(const std::string& name, std::string& value) const;

  const std::map<std::string, std::string>& arguments() const { return arguments_; }
  // Not owned; null logs through the process-wide sink.
  void setLogger(zuvu::Logger* logger) { logger_ = logger; }

 private:
  std::map<std::string, std::string> arguments_;
  zuvu::Logger* logger_ = nullptr;
};

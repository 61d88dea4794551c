/*
 * Parses arguments of the form --name=value into a map, skipping argv[0], null entries and
 * arguments starting with -psn. hasArgument and getArgumentValue only query that map, so parse
 * must run first.
 */
#include "foundation/cmdline/command_line_parser.h"

#include "foundation/log/log_sink.h"

namespace {
constexpr const char* kModule = "CommandLineParser";
}

#define CLP_LOG(level, ...) zuvu::utilLog(logger_, kModule, level, __VA_ARGS__)

bool CommandLineParser::parse(int argc, const char* const* argv) {
  CLP_LOG(30, "Parsing the command line provided. Number of command line arguments is %d", argc);
  // Parsing fails only when even the program name is missing. Bad arguments further on are logged
  // and skipped, and parse still returns true.
  if (argc < 1 || !argv) {
    CLP_LOG(50, "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  CLP_LOG(20, "First command line argument is %s, Assuming the first argument to be executable address ignoring it.",
          argv[0] ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string arg = argv[i];
    CLP_LOG(20, "Argument specified is %s", arg.c_str());
    if (arg.compare(0, 4, "-psn") == 0) continue;  // the platform's process serial number

    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    // An argument without '=' gets an empty value: "--verbose" stores "verbose" with "".
    const std::string value = eq == std::string::npos ? std::string() : arg.substr(eq + 1);
    // Both keys without a leading "--" and "--" alone (empty name) are skipped.
    if (key.compare(0, 2, "--") != 0) {
      CLP_LOG(50, "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    const std::string name = key.substr(2);
    if (name.empty()) {
      CLP_LOG(50, "The argument key is empty for %s", arg.c_str());
      continue;
    }
    // The first occurrence wins: "--a=1 --a=2" keeps "1".
    if (arguments_.count(name)) {
      CLP_LOG(50, "The argument %s already sepecified", name.c_str());
      continue;
    }
    arguments_.emplace(name, value);
  }
  return true;
}

bool CommandLineParser::hasArgument(const std::string& name) const { return arguments_.count(name) != 0; }

bool CommandLineParser::getArgumentValue(const std::string& name, std::string& value) const {
  auto it = arguments_.find(name);
  if (it == arguments_.end()) return false;
  // value is left untouched when the name is absent.
  value = it->second;
  return true;
}

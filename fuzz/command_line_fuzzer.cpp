// The command-line parser on hostile arguments: the input split at its NUL bytes is argv after
// the program name; every option found is looked up again, as are the options the installer reads.
#include <string>
#include <vector>

#include "foundation/cmdline/command_line_parser.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxArguments = 256;
constexpr const char* kKnownOptions[] = {"pipename", "sourcePath", "environment", "pid", "workflowid",
                                         "silent",   "mode",       "locale",      "parentPID", "volumeName"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  std::vector<std::string> words{"Install"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < kMaxArguments; ++i) {
    if (data[i] == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (words.size() < kMaxArguments) words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  CommandLineParser parser;
  parser.parse(static_cast<int>(words.size()), argv.data());
  std::string value;
  for (const auto& [name, given] : parser.arguments()) {
    if (!parser.hasArgument(name) || !parser.getArgumentValue(name, value) || value != given) std::abort();
  }
  for (const char* name : kKnownOptions) parser.getArgumentValue(name, value);
  return 0;
}

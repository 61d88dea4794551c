// The sign-in SDK's reader of its helper tool's output (status, first value, name and value
// pairs between "@KeyChainSeparator@" marks) on hostile text, with and without pairs wanted.
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zyn/platform/os/OSUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  const std::string output = fuzz::text(data, size);
  int status = 0;
  std::string firstValue;
  orvix::zyn::OSUtils::ParseToolOutput(output, status, firstValue, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  firstValue.clear();
  orvix::zyn::OSUtils::ParseToolOutput(output, status, firstValue, &pairs);
  for (const auto& [name, value] : pairs) {
    if (name.empty() || value.empty()) std::abort();  // empty parts fill no slot
  }
  return 0;
}

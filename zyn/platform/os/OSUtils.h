// The SDK's OS utilities: free functions without state, grouped by what they answer.
#pragma once

#include <string>

namespace orvix::zyn::OSUtils {

// A new random UUID as 32 lower-case hex digits in groups 8-4-4-4-12 joined by "-". Returns 0.
int CreateUuidString(std::string& out);

}  // namespace orvix::zyn::OSUtils

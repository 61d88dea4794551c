// The proxy variables of the environment (http_proxy and its kin), cleared for a test and
// restored afterwards, so that a test's own proxy setting is the only one.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    static const char* const kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                                  "NO_PROXY",   "HTTP_PROXY",  "all_proxy",   "ALL_PROXY"};
    for (const char* name : kProxyVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport

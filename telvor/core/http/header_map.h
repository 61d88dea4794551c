// HTTP header maps: names that differ only in ASCII case are one key, and the spelling written
// first is kept.
#pragma once

#include <map>
#include <string>

namespace telvor {

struct ci_map_traits {
  // Orders names as their lower-cased bytes would order (shorter first on a common prefix),
  // without copying them.
  struct comp {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
  };
};

namespace http {

using HeaderMap = std::map<std::string, std::string, ci_map_traits::comp>;

// A copy of the text with every byte passed through the C library's tolower.
std::string toLower(const std::string& text);

}  // namespace http
}  // namespace telvor

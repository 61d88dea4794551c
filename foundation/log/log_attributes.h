// A block of log lines: an optional first line, one line per attribute (key followed
// directly by value, in key order) and an optional last line.
#pragma once

#include <map>
#include <string>

namespace zuvu {

struct LogAttributes {
  std::string header;                             // first line; left out when empty
  std::map<std::string, std::string> attributes;  // one line each, ascending byte order of keys
  std::string footer;                             // last line; left out when empty
  bool merge = false;                             // merge into the target's own block instead of writing alone
};

}  // namespace zuvu

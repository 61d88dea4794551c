// Records shared by the ingest and the session configuration.
#pragma once

#include <boost/regex.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "telvor/core/types/types.h"

namespace telvor::service::config {

// How one event key is checked: whether it must be present, the pattern its value must match
// (Perl syntax, case-sensitive) and the value a missing key gets.
struct ValidationRule {
  bool required = false;
  boost::regex pattern{".*"};
  std::string default_;
};

// A service endpoint: its host (or a base URL when it carries a scheme) and how long it holds.
struct Service {
  std::string urn;
  uint64_t ttl = 0;  // milliseconds
};

using ServiceMap = std::unordered_map<Environment, Service>;

}  // namespace telvor::service::config

// Internal: runs a Boost.Filesystem call so that it cannot throw to the SDK's callers.
#pragma once

#include <exception>
#include <string>

#include "telvor/core/logging/log.h"

namespace telvor::fs::detail {

// Answers what `operation` answers; an exception is logged at error level (module "fs", as
// from `function`) as `prefix` + the reason, and answers `fallback`.
template <class T, class Operation>
T guarded(const char* function, const std::string& prefix, T fallback, Operation&& operation) {
  try {
    return operation();
  } catch (const std::exception& e) {
    TELVOR_SLOG_FN(error, "fs", function, prefix << e.what());
  }
  return fallback;
}

}  // namespace telvor::fs::detail

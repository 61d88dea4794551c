/*
 * Wraps std::stoi so that any exception it throws, for text with no number or for a value out of
 * range, becomes -1 after an error log.
 */
#include "telvor/core/utils/stoi.h"

#include "telvor/core/logging/log.h"

namespace telvor::utils {

int stoi(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (...) {
    TELVOR_SLOG(error, "utils", "stoi failed: invalid str=" << text);
    return -1;
  }
}

}  // namespace telvor::utils

/*
 * Ordering for case-insensitive header keys, plus a lower-casing helper. Bytes are cast to
 * unsigned char before tolower, because tolower is undefined for negative char values.
 */
#include "telvor/core/http/header_map.h"

#include <algorithm>
#include <cctype>

namespace telvor {

bool ci_map_traits::comp::operator()(const std::string& a, const std::string& b) const noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // Equal up to the shorter length means the shorter sorts first. "Host" against "HOST" is false
  // both ways, so they are one key.
  return a.size() < b.size();
}

namespace http {

std::string toLower(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace http
}  // namespace telvor

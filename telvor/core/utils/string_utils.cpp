/*
 * Case-insensitive comparison, in-place trimming and environment lookup, with every character cast
 * to unsigned char before the <cctype> calls, as those functions require.
 */
#include "telvor/core/utils/string_utils.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace telvor::utils {

// Reads exactly n characters from both pointers without stopping at a terminator, so the caller
// guarantees that both hold n characters.
int caseInsensitiveCompare(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int x = std::toupper(static_cast<unsigned char>(a[i]));
    const int y = std::toupper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool caseInsensitiveEquals(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  return a.size() == n && caseInsensitiveCompare(a.data(), b, n) == 0;
}

void trimLeft(std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  // Counts first and erases once, so the string shifts only one time.
  text.erase(0, i);
}

void trimRight(std::string& text) {
  size_t n = text.size();
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  text.erase(n);
}

bool getEnv(const char* name, std::string& out) {
  const char* value = std::getenv(name);
  if (!value) return false;
  out = value;
  return true;
}

}  // namespace telvor::utils

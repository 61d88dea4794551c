// Small string and environment helpers.
#pragma once

#include <cstddef>
#include <string>

namespace telvor::utils {

// Compares n characters ignoring ASCII case; -1, 0 or 1 at the first difference.
int caseInsensitiveCompare(const char* a, const char* b, size_t n);

// Equal lengths and equal characters ignoring ASCII case.
bool caseInsensitiveEquals(const std::string& a, const char* b);

// Erase leading or trailing white space in place.
void trimLeft(std::string& text);
void trimRight(std::string& text);

// True when the variable is set; only then `out` receives its value.
bool getEnv(const char* name, std::string& out);

}  // namespace telvor::utils

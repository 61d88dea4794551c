// Lenient decimal text to int, for header values and similar outside texts.
#pragma once

#include <string>

namespace telvor::utils {

// The standard library's decimal conversion (leading white space and a sign accepted, stops at
// the first non-digit). Returns -1 and logs "stoi failed: invalid str=<text>" when the text has
// no leading number or it is out of range.
int stoi(const std::string& text);

}  // namespace telvor::utils

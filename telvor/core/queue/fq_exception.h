// The failure of a queue-file operation: a system error with an fq_error code and a short
// text; what() is the text, ": " and the code's name. A write the disk has no room for carries
// telvor_error disk_full instead: nothing stored is damaged, and the host is told why.
#pragma once

#include <string>
#include <system_error>

#include "telvor/core/types/errors.h"

namespace telvor {

class FQException : public std::system_error {
 public:
  FQException(fq::fq_error code, const std::string& text) : std::system_error(fq::make_error_code(code), text) {}
  FQException(telvor_error code, const std::string& text) : std::system_error(make_error_code(code), text) {}
};

}  // namespace telvor

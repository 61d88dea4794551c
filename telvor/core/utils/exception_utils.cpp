/*
 * Classifies the exception currently being handled by rethrowing it inside one shared helper, then
 * logs the resulting text at error level. The three entry points differ in module, context and
 * what they return. Each swallows anything thrown while classifying or logging.
 */
#include "telvor/core/utils/exception_utils.h"

#include <new>
#include <string>

#include "telvor/core/logging/log.h"
#include "telvor/core/types/errors.h"

namespace telvor {
namespace {

constexpr int kError = static_cast<int>(LogLevel::error);

// Classifies the exception being handled: answers its code and sets `text` to the line to log
// (left empty for an allocation failure, which is not logged).
std::error_code classifyCurrentException(std::string& text) {
  try {
    // A bare throw rethrows the active exception, so this must run inside a catch handler, since
    // std::terminate is called when none is active. system_error and bad_alloc are caught before
    // std::exception because both derive from it.
    throw;
  } catch (const std::system_error& e) {
    text = "exception " + std::string(e.what()) + " " + e.code().category().name() + ":" +
           std::to_string(e.code().value());
    return e.code();
  } catch (const std::bad_alloc&) {
    return telvor_error::out_of_memory;
  } catch (const std::exception& e) {
    text = "exception " + std::string(e.what());
  } catch (...) {
    text = "unknown exception";
  }
  return telvor_error::unknown;
}

}  // namespace

namespace utils {

std::error_code exceptionToString(const char* module, const ExceptionContext& context) {
  // Starts as out_of_memory so that, if building the text throws, the caller still gets that code.
  std::error_code code = telvor_error::out_of_memory;
  try {
    std::string text;
    code = classifyCurrentException(text);
    if (!text.empty())
      detail::logMessage(kError, module, context.function, context.file, context.line, text + " " + context.text);
  } catch (...) {
  }
  return code;
}

}  // namespace utils

telvor_error exceptionToTelvorError(const char* function, const char* file, int line) noexcept {
  std::error_code code = telvor_error::out_of_memory;
  try {
    std::string text;
    code = classifyCurrentException(text);
    if (!text.empty()) detail::logMessage(kError, "utils", function, file, line, text);
  } catch (...) {
  }
  // A system_error of another category, such as telvor_http_error, maps to unknown rather than to
  // the telvor_error with the same number.
  if (code.category() != telvorErrorCategory()) return telvor_error::unknown;
  return static_cast<telvor_error>(code.value());
}

namespace detail {

void logTaskException() noexcept {
  try {
    std::string text;
    classifyCurrentException(text);
    if (!text.empty()) logMessage(kError, "utils", "exceptionSafeWrapper", __FILE__, __LINE__, text);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace telvor

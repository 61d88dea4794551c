// Turning a caught exception into an error code or a log line, so that no exception leaves a
// task or the function interface.
#pragma once

#include <system_error>

#include "telvor/core/types/errors.h"

namespace telvor::utils {

// Where an exception was caught, for its log line.
struct ExceptionContext {
  const char* text;      // what the caller was doing ("unknown", "bad_alloc" ...)
  const char* file;      // source path; its base name is logged
  const char* function;
  int line;
};

// Called inside a catch block: rethrows the exception being handled and answers its code:
// a system_error's own code, telvor_error out_of_memory (28) for bad_alloc (not logged), else
// telvor_error unknown. Logs at error level with the given module and the context.
std::error_code exceptionToString(const char* module, const ExceptionContext& context);

}  // namespace telvor::utils

#define TELVOR_EXCEPTION_CONTEXT(text) (::telvor::utils::ExceptionContext{text, __FILE__, __func__, __LINE__})

namespace telvor {

namespace detail {
// Logs the exception being handled as a task body's failure (module "utils").
void logTaskException() noexcept;
}  // namespace detail

// Called inside a catch block: the exception being handled as a result of the function
// interface, logged at error level (module "utils") as a task failure is: a system_error's
// value when its category is telvor_error, else unknown; out_of_memory (28), not logged, for
// bad_alloc.
telvor_error exceptionToTelvorError(const char* function, const char* file, int line) noexcept;

// Runs body and logs whatever leaves it; a bad_alloc is dropped silently.
template <class Body>
void exceptionSafeWrapper(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    detail::logTaskException();
  }
}

}  // namespace telvor

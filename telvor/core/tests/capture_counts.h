// Counting what a capture logger saw.
#pragma once

#include <cstddef>
#include <string>

#include "test_support.h"

namespace telvor::test {

// Lines whose message is exactly `message`.
inline size_t countLines(const Sink& sink, const std::string& message) {
  size_t n = 0;
  for (const Record& r : sink.records()) n += r.message == message;
  return n;
}

// Lines of one module.
inline size_t moduleLines(const Sink& sink, const std::string& module) {
  size_t n = 0;
  for (const Record& r : sink.records()) n += r.module == module;
  return n;
}

// Tasks scheduled so far (the task engine's trace lines).
inline size_t scheduledTasks(const Sink& sink) {
  size_t n = 0;
  for (const Record& r : sink.records()) n += r.message.rfind("schedule task this=", 0) == 0;
  return n;
}

}  // namespace telvor::test

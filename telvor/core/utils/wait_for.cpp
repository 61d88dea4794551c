/*
 * Polls a condition after each 1 ms sleep of the injectable clock, with no time-out, inside a log
 * scope that frames the wait.
 */
#include "telvor/core/utils/wait_for.h"

#include <chrono>
#include <cstdint>

#include "compat/platform/clock.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"

namespace telvor::detail {
namespace {
// A reminder line about once a minute of waiting.
constexpr uint64_t kReminderEvery = 60001;
}  // namespace

void waitUntilZero(const std::string& description, const std::function<bool()>& isZero) {
  LogScope scope("utils", static_cast<int>(LogLevel::info), "waitFor", __FILE__, __LINE__);
  scope << "wait for " << description << " to be complete";
  scope.begin();
  if (isZero()) return;
  for (uint64_t i = 0;; ++i) {
    // i is 0 on the first pass, so any wait that is not done at once logs a reminder before its
    // first sleep, then again every 60001 passes.
    if (i % kReminderEvery == 0)
      TELVOR_LOG_FN(info, "utils", "waitFor", "waiting for %s to be complete", description.c_str());
    compat::sleepFor(std::chrono::milliseconds(1));
    if (isZero()) return;
  }
}

}  // namespace telvor::detail

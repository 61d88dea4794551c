/*
 * Holds the first termination signal recorded, process-wide; the compare-exchange from zero leaves
 * later signals unrecorded.
 */
#include "compat/platform/termination.h"

#include <atomic>

namespace compat::termination {
namespace {

std::atomic<int> gSignal{0};

}  // namespace

void record(int signal) {
  int none = 0;
  gSignal.compare_exchange_strong(none, signal);
}

int signal() { return gSignal.load(); }

void resetForTesting() { gSignal = 0; }

}  // namespace compat::termination

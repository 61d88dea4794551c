/*
 * Caches geteuid per thread, re-reading it whenever noteEffectiveUidChanged has advanced the
 * shared epoch.
 */
#include "foundation/system/effective_uid.h"

#include <unistd.h>

#include <atomic>

namespace zuvu {
namespace {
std::atomic<unsigned> gEpoch{1};
}  // namespace

uid_t cachedEffectiveUid() {
  // Starts at 0, below gEpoch's initial 1, so each thread's first call reads the id.
  thread_local unsigned epoch = 0;
  thread_local uid_t uid = 0;
  const unsigned now = gEpoch.load(std::memory_order_acquire);
  if (epoch != now) {
    uid = ::geteuid();
    epoch = now;
  }
  return uid;
}

void noteEffectiveUidChanged() { gEpoch.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace zuvu

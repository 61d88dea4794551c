/*
 * Bounds a lock wait: waitBounded makes one try with no wait, then up to `slices` timed tries,
 * while tryThenSleep turns a non-blocking try into a timed one by sleeping on the injectable
 * clock, and flockBounded joins both around flock.
 */
#include "compat/platform/bounded_wait.h"

#include <sys/file.h>

#include <cerrno>

#include "compat/platform/clock.h"
#include "compat/platform/termination.h"

namespace compat {

bool waitBounded(const LockAttempt& attempt, int slices) {
  // A lock that is free is taken even while the process ends: the last lines stay whole.
  if (attempt(std::chrono::milliseconds::zero())) return true;
  // Any errno but EAGAIN from the last try ends the wait; with 15 slices of 100 ms the wait is at
  // most 1.5 s.
  for (int slice = 0; slice < slices && errno == EAGAIN; ++slice) {
    if (termination::requested()) break;
    if (attempt(kLockWaitSlice)) return true;
  }
  if (errno == EINTR) errno = EAGAIN;
  return false;
}

bool tryThenSleep(const std::function<bool()>& tryOnce, std::chrono::milliseconds slice) {
  if (tryOnce()) return true;
  const int error = errno;
  if (error != EAGAIN) return false;
  if (slice.count() > 0) sleepFor(slice);
  errno = error;
  return false;
}

bool flockBounded(int fd, int operation, int slices) {
  return waitBounded(
      [&](std::chrono::milliseconds slice) {
        return tryThenSleep(
            [&] {
              if (::flock(fd, operation | LOCK_NB) == 0) return true;
              if (errno == EWOULDBLOCK || errno == EINTR) errno = EAGAIN;
              return false;
            },
            slice);
      },
      slices);
}

}  // namespace compat

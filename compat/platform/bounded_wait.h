// The wait for a lock that another user's process can take or change: such a lock holds a
// process of ours for a short while at most, and not at all once a termination signal asked it to
// end. What the lock was to guard then goes on without it, or the call it guards fails.
#pragma once

#include <chrono>
#include <functional>

namespace compat {

// One slice of the wait, and how many slices make the whole bound (1.5 s).
constexpr std::chrono::milliseconds kLockWaitSlice{100};
constexpr int kLockWaitSlices = 15;

// One try at a lock that waits at most `slice` (none for zero): true when taken; false with
// errno EAGAIN when it was still held at the end of the slice, any other errno when it cannot
// be had at all.
using LockAttempt = std::function<bool(std::chrono::milliseconds slice)>;

// Tries once without waiting, then, while no termination signal was recorded, slice by slice for
// at most `slices` slices. True when taken; false with errno EAGAIN when the bound passed or a
// termination signal was recorded, or with the attempt's own errno when it failed otherwise.
bool waitBounded(const LockAttempt& attempt, int slices = kLockWaitSlices);

// An attempt on a lock that cannot wait itself: one try, then, when still held, a sleep of the
// slice on the injectable clock. tryOnce answers as an attempt does (errno EAGAIN when held).
bool tryThenSleep(const std::function<bool()>& tryOnce, std::chrono::milliseconds slice);

// flock(2) waited for as above: `operation` is LOCK_SH or LOCK_EX, tried without blocking.
bool flockBounded(int fd, int operation, int slices = kLockWaitSlices);

}  // namespace compat

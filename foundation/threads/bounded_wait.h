// The wait for a lock that another user's process can take or change: one piece of code with
// the lower libraries' (compat/platform/bounded_wait.h), which may not depend on this one.
#pragma once

#include "compat/platform/bounded_wait.h"

namespace ZUVUUtils {

using compat::kLockWaitSlice;
using compat::kLockWaitSlices;
using compat::LockAttempt;
using compat::tryThenSleep;
using compat::waitBounded;

}  // namespace ZUVUUtils

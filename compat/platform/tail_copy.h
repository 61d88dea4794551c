// The copy of a log that its rotation keeps: a log lies in a user's place at whatever size that
// user made it, so a process of ours copies no more of it than a log grows to, and gives way to a
// termination signal while it copies.
#pragma once

#include <cstdint>

namespace compat {

// Copies into `to` (at its position) the last `limit` bytes of what `from` holds when the copy
// starts, or all of it when it holds less, block by block. True when all of that was copied; false
// with errno EINTR when a termination signal was recorded first, or with the failing call's errno.
bool copyTail(int from, int to, int64_t limit);

}  // namespace compat

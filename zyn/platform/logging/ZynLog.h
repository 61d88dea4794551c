// How SDK code writes a log line: take the SDK logging lock, fetch the logger for the caller's
// module, write one record, let the logger go, release the lock. Holding the one lock across the
// fetch keeps each record's module its own and writes records of all threads one at a time.
#pragma once

#include <cstdint>
#include <mutex>

#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/Logger.h"

namespace orvix::zyn {

// The SDK logging lock; lives until the process ends, so log calls during exit are safe.
std::mutex& ZynLoggingLock();

// One record at `level` under `module`; dropped when the SDK has shut down. A null error id
// means none.
ZYN_PRINTF_FORMAT(4, 5) void ZynLog(const char* module, int32_t level, const char* errorId, const char* format, ...);

}  // namespace orvix::zyn

// Size-based rotation of the installer's log file: when the file reaches the size for the
// target's level it is copied (at most its tail, see rotationCopyLimitForLevel) to a dated file
// beside it ("Qev 2026-12-13 05-56-21.log"), emptied, restarted with the header block, and old
// dated copies are purged unless the log folder's "rvt.trace" holds exactly "keeplogs".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zuvu {

// Seconds between size checks while lines are written.
constexpr int64_t kSizeCheckIntervalSeconds = 900;
// Days of dated copies a purge after rotation keeps.
constexpr int kPurgeDays = 4;

// The size at or above which a log written at this threshold level is rotated.
int64_t rotationThresholdForLevel(int level);
// The most of a rotated log its dated copy keeps (its tail): twice the rotation size. The log may
// lie in a user's place at any size that user chose, and copying it whole would cost the run
// minutes and the user's disk as much again.
int64_t rotationCopyLimitForLevel(int level);
// The dated copy's path: filePath without its extension, a blank, the local time as
// "%Y-%m-%d %H-%M-%S", "." and the extension.
std::string datedLogPath(const std::string& filePath, std::time_t when);

}  // namespace zuvu

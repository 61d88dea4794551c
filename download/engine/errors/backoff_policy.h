// The engine's error policy: turns each EngineError into the client-facing DleErrorInfo with a
// recovery action, counting occurrences per error type and validation failures per segment so
// that repeated failures end in a pause or a fatal error instead of retrying for ever.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "download/engine/records/dle_error_info.h"

namespace zure {

struct EngineError;

class BackoffPolicy {
 public:
  // Classifies `error` (counting it) and returns the recovery action (RecoveryAction); the
  // classified record is then read with getClassifiedError.
  int32_t classifyError(const EngineError& error);
  // The record of the last classifyError.
  const DleErrorInfo& getClassifiedError() const { return classified_; }

  // Forgets the counts of the intermittent types (time-out, bad response, intermittent,
  // connection error); the server-unreachable count stays.
  void resetIntermittentCounters();
  // Forgets every per-type count.
  void clearCounters();

  // Fills type, code, message, userRetryable and action 0 of `target` for a file-system error:
  // `code` is a Linux errno or an engine code (10020 disk full), `path` the file concerned.
  static void classifyFileSystemError(int64_t code, DleErrorInfo& target, const std::string& path);

  // The occurrences of `errorType` counted so far.
  int64_t count(int32_t errorType) const;

 private:
  void setBackoffWait(const EngineError& error, int64_t previous, int64_t current);

  DleErrorInfo classified_;
  std::map<int32_t, int64_t> typeCounts_;
  std::map<int64_t, int64_t> segmentCounts_;
};

// Error codes of the file-system classification, as the platform's file manager numbers them.
enum FileSystemCode : int64_t {
  FS_CODE_ACCESS_DENIED = 13,    // no access (POSIX)
  FS_CODE_NO_PERMISSION = 513,   // no permission to write
  FS_CODE_INVALID_NAME = 514,    // invalid or unusable path
  FS_CODE_DISK_FULL = 10020,     // the engine's own disk-full code
};

// The file-system classification's code for a Linux errno (access, permission, path and
// disk-full errors); any other value is returned unchanged.
int64_t fileSystemCodeFromErrno(int64_t code);

}  // namespace zure

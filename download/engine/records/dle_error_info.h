// The engine's client-facing error record, its error types and the recovery actions.
#pragma once

#include <cstdint>
#include <string>

namespace zure {

// Engine error types as the client sees them (DleErrorInfo::errorType).
enum DleErrorType : int32_t {
  DLE_ERROR_NONE = 0,                       // no error
  DLE_ERROR_NOT_FOUND = -4,                 // not found (404)
  DLE_ERROR_AUTHENTICATION = -7,            // authentication refused
  DLE_ERROR_PROXY_AUTHENTICATION = -8,      // proxy authentication refused
  DLE_ERROR_JOB_CREATION = -9,              // creating the download jobs failed
  DLE_ERROR_INVALID_ARGUMENT = -10,         // invalid argument or state
  DLE_ERROR_PART_NOT_SUPPORTED = -15,       // part download not supported by the server
  DLE_ERROR_ACCESS_DENIED = -20,            // access denied to the file or folder
  DLE_ERROR_DISK_FULL = -30,                // disk full
  DLE_ERROR_HTTP = -40,                     // HTTP fatal, intermittent or back-off error
  DLE_ERROR_CONNECTION = -45,               // connection error, time-out, dead connections
  DLE_ERROR_SERVER_UNREACHABLE = -50,       // server unreachable
  DLE_ERROR_FILE_CHANGED = -55,             // the file changed on the server
  DLE_ERROR_SEGMENT_VALIDATION = -60,       // segment validation failed
  DLE_ERROR_FILE_SYSTEM = -70,              // other file-system error
  DLE_ERROR_INVALID_PATH = -80,             // invalid or unavailable path
  DLE_ERROR_NAME_TAKEN = -100,              // the final name is already taken
};

// What the file download manager does about an error (DleErrorInfo::action).
enum RecoveryAction : int32_t {
  ACTION_PAUSE = 0,         // pause and report; userRetryable tells whether the user may resume
  ACTION_RETRY = 1,         // queue the failed job again at once
  ACTION_FATAL = 2,         // stop the download
  ACTION_FILE_CHANGED = 4,  // only with DLE_ERROR_FILE_CHANGED
  ACTION_WAIT = 5,          // wait waitSeconds, then continue
  ACTION_NONE = 7,          // no error
};

struct DleErrorInfo {
  int32_t errorType = DLE_ERROR_NONE;
  int64_t errorCode = 0;      // HTTP status, stream error or file-system code; 0 when none
  std::string message;
  int64_t waitSeconds = 0;    // only with ACTION_WAIT
  bool userRetryable = true;  // the user may resume the download
  int32_t action = ACTION_PAUSE;
};

}  // namespace zure

// Results of the download engine's operations (int32): 0 success, small positive values for
// calls that are unnecessary or refused in the current state, negative values for failures.
#pragma once

#include <cstdint>

namespace zure {

enum DleResult : int32_t {
  DLE_SUCCESS = 0,
  DLE_NOT_RUNNING = 10,          // the download is not running (pause refused)
  DLE_RUNNING = 20,              // the download runs (preferences refused)
  DLE_ALREADY = 30,              // already done or already running
  DLE_FAILURE = -1,              // general failure
  DLE_REQUEST_FAILED = -2,       // a request or the segment set-up failed
  DLE_INVALID_ARGUMENT = -3,     // an argument is missing or unusable
  DLE_NOT_INITIALIZED = -4,      // the file downloader was not initialised
  DLE_FILE_CHANGED = -999,       // the file changed on the server
};

}  // namespace zure

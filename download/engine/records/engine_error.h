// The engine's internal error record, produced by the HTTP layer, the file layer and the
// jobs, and classified by the back-off policy into a DleErrorInfo.
#pragma once

#include <cstdint>
#include <string>

namespace zure {

// EngineError::errorType values.
enum EngineErrorType : int32_t {
  ERROR_NONE = 0,                          // no error
  ERROR_FILE_SYSTEM = 1,                   // a file could not be opened, written or read
  ERROR_HTTP_FATAL = 5,                    // status without a retry rule, Retry-After too long, foreign stream error
  ERROR_HTTP_NOT_FOUND = 6,                // status 404, stream error -3
  ERROR_HTTP_SERVER_UNREACHABLE = 7,       // host or network unreachable, rejected segment size (418)
  ERROR_HTTP_CONNECTION_ERR = 8,           // connection dropped or refused
  http_timeout_error = 9,                  // request time-out, status 408
  ERROR_HTTP_AUTHENTICATION = 10,          // status 401, unusable credentials
  ERROR_HTTP_PROXY_AUTHENTICATION = 11,    // status 407 after the credential retry
  ERROR_HTTP_INTERMITTENT = 12,            // statuses 503 and 504
  http_backoff_error = 13,                 // retry after a pause, with the Retry-After value
  ERROR_HTTP_BAD_RESPONSE = 14,            // request or response not parseable
  ERROR_HTTP_REDIRECT_LOOP = 15,           // redirection loop
  ERROR_DEAD_CONNECTIONS = 16,             // too many hung-job cancellations
  ERROR_HTTP_OTHER = 17,                   // any other HTTP stream error
  ERROR_SEGMENT_VALIDATION_FAILURE = 18,   // the client rejected a segment's content
  ERROR_NOT_INITIALIZED = 19,              // a communicator used before its set-up
};

// The engine's own error codes (EngineError::errorCode).
enum EngineErrorCode : int64_t {
  ENGINE_CODE_SEGMENT_REJECTED = 417,       // the client rejected a segment's content
  ENGINE_CODE_SEGMENT_SIZE_REJECTED = 418,  // the client rejected a segment's size
  ENGINE_CODE_DISK_FULL = 10020,            // disk full or the user's quota reached
  ENGINE_CODE_FILE_OPEN_FAILED = 10030,     // the file could not be opened for another reason
};

struct EngineError {
  int32_t errorType = ERROR_NONE;
  int64_t errorCode = 0;          // HTTP status, stream error, errno or an EngineErrorCode
  int64_t retryAfterSeconds = 0;  // only for http_backoff_error
  std::string message;
  int64_t segmentIndex = 0;       // only for ERROR_SEGMENT_VALIDATION_FAILURE
};

}  // namespace zure

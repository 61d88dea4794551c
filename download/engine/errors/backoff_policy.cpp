/*
 * Maps each engine error to a client-facing record and a recovery action, counting occurrences per
 * error type in typeCounts_ and validation failures per segment index in segmentCounts_.
 * classifyError resets classified_ to a user-retryable pause, bumps the count and lets the switch
 * override type and action. Retryable types retry below a limit and then pause, backoff errors
 * wait a randomised time, and segment failures end fatal. The caller reads the result through
 * getClassifiedError until the next call.
 */
#include "download/engine/errors/backoff_policy.h"

#include <cerrno>
#include <chrono>
#include <random>

#include "compat/platform/clock.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/records/engine_error.h"

namespace zure {
namespace {

// Consecutive occurrences after which a retryable error pauses the download.
constexpr int64_t kRetryLimit = 13;
// The third http_backoff_error in a row pauses instead of waiting, so at most two waits happen
// back to back.
constexpr int64_t kBackoffLimit = 3;
// Counted per segment index: the eleventh validation failure of one segment is fatal.
constexpr int64_t kSegmentValidationLimit = 11;

// Types whose counts resetIntermittentCounters erases; server-unreachable is not among them, so
// its count survives that reset.
constexpr int32_t kIntermittentTypes[] = {http_timeout_error, ERROR_HTTP_BAD_RESPONSE, ERROR_HTTP_INTERMITTENT,
                                          ERROR_HTTP_CONNECTION_ERR};

}  // namespace

// Only the listed errno values are translated; anything else, engine codes such as 10020 included,
// passes through unchanged so the classification can switch on either kind.
int64_t fileSystemCodeFromErrno(int64_t code) {
  switch (code) {
    case EACCES:
      return FS_CODE_ACCESS_DENIED;
    case EPERM:
    case EROFS:
      return FS_CODE_NO_PERMISSION;
    case ENAMETOOLONG:
    case ENOTDIR:
    case ELOOP:
      return FS_CODE_INVALID_NAME;
    case ENOSPC:
    case EDQUOT:
      return FS_CODE_DISK_FULL;
    default:
      return code;
  }
}

// Uses find rather than operator[], so asking about an unseen type adds no entry and reads 0.
int64_t BackoffPolicy::count(int32_t errorType) const {
  auto it = typeCounts_.find(errorType);
  return it == typeCounts_.end() ? 0 : it->second;
}

void BackoffPolicy::setBackoffWait(const EngineError& error, int64_t previous, int64_t current) {
  // Seeded from the clock at every wait so that parallel downloads spread their retries.
  std::mt19937 random(static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(compat::clock().wallNow().time_since_epoch()).count()));
  // The first wait of a run (previous 0) is 10 to 14 seconds, a later one 30 to 39; e.g. random()
  // giving 17 yields 17 % 5 + 10 = 12 on the first wait.
  int64_t wait = previous == 0 ? static_cast<int64_t>(random() % 5) + 10 : static_cast<int64_t>(random() % 10) + 30;
  // A server's Retry-After wins only when longer, so 60 over a drawn 12 gives 60.
  if (error.retryAfterSeconds > wait) wait = error.retryAfterSeconds;
  classified_.waitSeconds = wait;
  engineLog(zuvu::LOG_LEVEL_INFO, "Retrying in http_backoff_error. Retry Count- %lld, Retry Val- %lld",
            static_cast<long long>(current), static_cast<long long>(wait));
}

int32_t BackoffPolicy::classifyError(const EngineError& error) {
  // Every field is reset so nothing from the previous classification leaks into this one.
  classified_.errorCode = error.errorCode;
  classified_.message = error.message;
  classified_.userRetryable = true;
  classified_.action = ACTION_PAUSE;
  classified_.waitSeconds = 0;

  // operator[] inserts a zero count for a new type, so every call, ERROR_NONE included, is
  // counted; the reference lets the cases below reset the stored count.
  int64_t& counter = typeCounts_[error.errorType];
  const int64_t previous = counter;
  const int64_t n = ++counter;
  // Occurrences 1 to 12 retry and the 13th pauses; with resetOnOvershoot the count returns to 0 so
  // the next occurrence starts a fresh run, without it each later occurrence keeps pausing until
  // the counts are cleared.
  auto retryUpTo = [&](int32_t type, const char* name, bool resetOnOvershoot) {
    classified_.errorType = type;
    if (n < kRetryLimit) {
      classified_.action = ACTION_RETRY;
      return;
    }
    classified_.action = ACTION_PAUSE;
    if (resetOnOvershoot) {
      counter = 0;
      engineLog(zuvu::LOG_LEVEL_INFO, "Retry count overshoot for %s - %lld", name, static_cast<long long>(n));
    } else {
      engineLog(zuvu::LOG_LEVEL_ERROR, "Retry count overshoot for %s - %lld", name, static_cast<long long>(n));
    }
  };

  switch (error.errorType) {
    case ERROR_NONE:
      classified_.errorType = DLE_ERROR_NONE;
      classified_.action = ACTION_NONE;
      break;
    case ERROR_FILE_SYSTEM:
      // No path is known here, so the message ends without one; the helper overrides the code,
      // message and userRetryable set above.
      classifyFileSystemError(error.errorCode, classified_, std::string());
      break;
    case ERROR_HTTP_NOT_FOUND:
      classified_.errorType = DLE_ERROR_NOT_FOUND;
      classified_.action = ACTION_FATAL;
      classified_.userRetryable = false;
      break;
    case ERROR_HTTP_SERVER_UNREACHABLE:
      // Not reset on overshoot: an unreachable server keeps pausing this download.
      retryUpTo(DLE_ERROR_SERVER_UNREACHABLE, "ERROR_HTTP_SERVER_UNREACHABLE", false);
      break;
    case ERROR_HTTP_CONNECTION_ERR:
      retryUpTo(DLE_ERROR_CONNECTION, "ERROR_HTTP_CONNECTION_ERR", true);
      break;
    case http_timeout_error:
      retryUpTo(DLE_ERROR_CONNECTION, "http_timeout_error", true);
      break;
    case ERROR_HTTP_AUTHENTICATION:
      classified_.errorType = DLE_ERROR_AUTHENTICATION;
      classified_.action = ACTION_FATAL;
      classified_.userRetryable = false;
      engineLog(zuvu::LOG_LEVEL_INFO, "Setting Fatal error for status code 401");
      break;
    case ERROR_HTTP_PROXY_AUTHENTICATION:
      classified_.errorType = DLE_ERROR_PROXY_AUTHENTICATION;
      break;
    case ERROR_HTTP_INTERMITTENT:
    case ERROR_HTTP_BAD_RESPONSE:
      // Both types log the same name but each keeps its own count, since counting is by
      // error.errorType.
      retryUpTo(DLE_ERROR_HTTP, "ERROR_HTTP_INTERMITTENT", true);
      break;
    case http_backoff_error:
      classified_.errorType = DLE_ERROR_HTTP;
      // With kBackoffLimit 3, occurrences 1 and 2 wait; the third keeps the default pause and
      // resets the count.
      if (n < kBackoffLimit) {
        classified_.action = ACTION_WAIT;
        setBackoffWait(error, previous, n);
      } else {
        counter = 0;
        engineLog(zuvu::LOG_LEVEL_INFO, "Retry count overshoot for http_backoff_error - %lld", static_cast<long long>(n));
      }
      break;
    case ERROR_DEAD_CONNECTIONS:
      classified_.errorType = DLE_ERROR_CONNECTION;
      break;
    case ERROR_SEGMENT_VALIDATION_FAILURE: {
      classified_.errorType = DLE_ERROR_SEGMENT_VALIDATION;
      // Neither resetIntermittentCounters nor clearCounters touches these per-segment counts.
      int64_t& failures = segmentCounts_[error.segmentIndex];
      int64_t m = ++failures;
      if (m < kSegmentValidationLimit) {
        classified_.action = ACTION_RETRY;
      } else {
        classified_.action = ACTION_FATAL;
        failures = 0;
        engineLog(zuvu::LOG_LEVEL_INFO, "Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %lld",
                  static_cast<long long>(m));
      }
      break;
    }
    default:
      classified_.errorType = DLE_ERROR_HTTP;
      classified_.action = ACTION_FATAL;
      classified_.userRetryable = false;
      break;
  }
  return classified_.action;
}

void BackoffPolicy::resetIntermittentCounters() {
  for (int32_t type : kIntermittentTypes) {
    auto it = typeCounts_.find(type);
    if (it == typeCounts_.end()) continue;
    engineLog(zuvu::LOG_LEVEL_INFO, "resetting intermitent error %d from to %lld to 0", type,
              static_cast<long long>(it->second));
    typeCounts_.erase(it);
  }
}

void BackoffPolicy::clearCounters() { typeCounts_.clear(); }

// Stores the caller's raw code in errorCode while switching on its translated form; e.g. ENOSPC is
// kept as is but classified as disk full. Only unrecognised codes are marked not user-retryable.
void BackoffPolicy::classifyFileSystemError(int64_t code, DleErrorInfo& target, const std::string& path) {
  target.errorCode = code;
  target.action = ACTION_PAUSE;
  switch (fileSystemCodeFromErrno(code)) {
    case FS_CODE_ACCESS_DENIED:
    case FS_CODE_NO_PERMISSION:
      target.errorType = DLE_ERROR_ACCESS_DENIED;
      target.message = "Access is denied to read or write the file (or directory) at the given location: " + path;
      target.userRetryable = true;
      break;
    case FS_CODE_INVALID_NAME:
      target.errorType = DLE_ERROR_INVALID_PATH;
      target.message =
          "The path used is invalid or unavailable and hence operation is not permitted at this path:" + path;
      target.userRetryable = true;
      break;
    case FS_CODE_DISK_FULL:
      target.errorType = DLE_ERROR_DISK_FULL;
      target.message = "The disk is full to create file at:" + path;
      target.userRetryable = true;
      break;
    default:
      target.errorType = DLE_ERROR_FILE_SYSTEM;
      target.message = "There is some error in handling the file system.";
      target.userRetryable = false;
      break;
  }
}

}  // namespace zure

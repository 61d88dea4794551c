/*
 * Tests the engine's backoff policy. The policy maps an engine error to an action and to a
 * classified error that carries an engine type, a user-retryable flag, the code and the message.
 * The cases cover the one-shot table for each error type and the counters that turn repeated
 * errors into a pause or a fatal result and then restart. They also cover per-segment counting of
 * validation failures, randomised backoff waits under a fake clock, and the table that maps
 * file-system codes to typed errors and texts.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "compat/platform/clock.h"
#include "download/engine/errors/backoff_policy.h"
#include "download/engine/records/engine_error.h"

namespace zure {
namespace {

// Builds an engine error of the given type. Code, Retry-After seconds and segment default to 0,
// and the message "m" lets the classification test check that the text is carried through.
EngineError errorOf(int32_t type, int64_t code = 0, int64_t retryAfter = 0, int64_t segment = 0) {
  EngineError error;
  error.errorType = type;
  error.errorCode = code;
  error.retryAfterSeconds = retryAfter;
  error.segmentIndex = segment;
  error.message = "m";
  return error;
}

TEST(BackoffPolicyTest, SingleOccurrenceClassification) {
  struct Case {
    int32_t type;
    int32_t engineType;
    int32_t action;
    bool userRetryable;
  };
  const Case cases[] = {
      {ERROR_NONE, DLE_ERROR_NONE, ACTION_NONE, true},
      {ERROR_HTTP_FATAL, DLE_ERROR_HTTP, ACTION_FATAL, false},
      {ERROR_HTTP_NOT_FOUND, DLE_ERROR_NOT_FOUND, ACTION_FATAL, false},
      {ERROR_HTTP_SERVER_UNREACHABLE, DLE_ERROR_SERVER_UNREACHABLE, ACTION_RETRY, true},
      {ERROR_HTTP_CONNECTION_ERR, DLE_ERROR_CONNECTION, ACTION_RETRY, true},
      {http_timeout_error, DLE_ERROR_CONNECTION, ACTION_RETRY, true},
      {ERROR_HTTP_AUTHENTICATION, DLE_ERROR_AUTHENTICATION, ACTION_FATAL, false},
      {ERROR_HTTP_PROXY_AUTHENTICATION, DLE_ERROR_PROXY_AUTHENTICATION, ACTION_PAUSE, true},
      {ERROR_HTTP_INTERMITTENT, DLE_ERROR_HTTP, ACTION_RETRY, true},
      {ERROR_HTTP_BAD_RESPONSE, DLE_ERROR_HTTP, ACTION_RETRY, true},
      {http_backoff_error, DLE_ERROR_HTTP, ACTION_WAIT, true},
      {ERROR_HTTP_REDIRECT_LOOP, DLE_ERROR_HTTP, ACTION_FATAL, false},
      {ERROR_DEAD_CONNECTIONS, DLE_ERROR_CONNECTION, ACTION_PAUSE, true},
      {ERROR_HTTP_OTHER, DLE_ERROR_HTTP, ACTION_FATAL, false},
      {ERROR_SEGMENT_VALIDATION_FAILURE, DLE_ERROR_SEGMENT_VALIDATION, ACTION_RETRY, true},
      {ERROR_NOT_INITIALIZED, DLE_ERROR_HTTP, ACTION_FATAL, false},
  };
  // A new policy per case, so no counter from an earlier case can change a single-occurrence
  // result.
  for (const Case& c : cases) {
    BackoffPolicy policy;
    EXPECT_EQ(policy.classifyError(errorOf(c.type, 42)), c.action) << c.type;
    const DleErrorInfo& out = policy.getClassifiedError();
    EXPECT_EQ(out.errorType, c.engineType) << c.type;
    EXPECT_EQ(out.userRetryable, c.userRetryable) << c.type;
    EXPECT_EQ(out.errorCode, 42) << c.type;
    EXPECT_EQ(out.message, "m") << c.type;
  }
}

TEST(BackoffPolicyTest, ConnectionErrorsRetryTwelveTimesThenPauseAndCountAgain) {
  BackoffPolicy policy;
  // Twelve connection errors in a row are retried. The thirteenth pauses, stays user-retryable and
  // resets the count to zero.
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_CONNECTION_ERR)), ACTION_RETRY) << i;
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_CONNECTION_ERR)), ACTION_PAUSE);
  EXPECT_TRUE(policy.getClassifiedError().userRetryable);
  // The count restarted: the fourteenth is the first of a new run.
  EXPECT_EQ(policy.count(ERROR_HTTP_CONNECTION_ERR), 0);
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_CONNECTION_ERR)), ACTION_RETRY);
  EXPECT_EQ(policy.count(ERROR_HTTP_CONNECTION_ERR), 1);
}

TEST(BackoffPolicyTest, DataArrivingResetsIntermittentButNotUnreachableCounts) {
  BackoffPolicy policy;
  policy.classifyError(errorOf(ERROR_HTTP_CONNECTION_ERR));
  // After a reset following one error, the next twelve all retry, which shows that the count
  // started over.
  policy.resetIntermittentCounters();
  for (int i = 1; i <= 12; ++i) EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_CONNECTION_ERR)), ACTION_RETRY) << i;

  for (int i = 1; i <= 12; ++i) policy.classifyError(errorOf(ERROR_HTTP_SERVER_UNREACHABLE));
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_SERVER_UNREACHABLE)), ACTION_PAUSE);
  // The count for an unreachable server survives the intermittent reset, so the fourteenth still
  // pauses. Only clearCounters restarts it.
  policy.resetIntermittentCounters();
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_SERVER_UNREACHABLE)), ACTION_PAUSE);
  policy.clearCounters();
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_HTTP_SERVER_UNREACHABLE)), ACTION_RETRY);
}

TEST(BackoffPolicyTest, BackoffWaitsInRangesOrRetryAfterThenPauses) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  for (int run = 0; run < 20; ++run) {
    clock.advance(std::chrono::nanoseconds(7919 * (run + 1)));  // varies the seed
    BackoffPolicy policy;
    // In every run, the first backoff wait falls within 10 to 14 seconds, the second within 30 to
    // 39, and a third backoff error pauses.
    ASSERT_EQ(policy.classifyError(errorOf(http_backoff_error, 503)), ACTION_WAIT);
    int64_t first = policy.getClassifiedError().waitSeconds;
    EXPECT_GE(first, 10);
    EXPECT_LE(first, 14);
    ASSERT_EQ(policy.classifyError(errorOf(http_backoff_error, 503)), ACTION_WAIT);
    int64_t second = policy.getClassifiedError().waitSeconds;
    EXPECT_GE(second, 30);
    EXPECT_LE(second, 39);
    EXPECT_EQ(policy.classifyError(errorOf(http_backoff_error, 503)), ACTION_PAUSE);
  }
  BackoffPolicy policy;
  // A Retry-After of 55 seconds replaces the random range for the wait.
  policy.classifyError(errorOf(http_backoff_error, 503, 55));
  EXPECT_EQ(policy.getClassifiedError().waitSeconds, 55);
}

TEST(BackoffPolicyTest, SegmentValidationCountsPerSegment) {
  BackoffPolicy policy;
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(policy.classifyError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 7)), ACTION_RETRY) << i;
  }
  // A failure of segment 3 does not add to segment 7's count. The eleventh failure of segment 7 is
  // fatal, although marked user-retryable, and the next failure of segment 7 is retried again.
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 3)), ACTION_RETRY);
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 7)), ACTION_FATAL);
  EXPECT_TRUE(policy.getClassifiedError().userRetryable);
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 0, 7)), ACTION_RETRY);
}

TEST(BackoffPolicyTest, FileSystemCodesMapToTypesAndTexts) {
  struct Case {
    int64_t code;
    int32_t type;
    bool userRetryable;
    const char* messageStart;
    bool withPath;
  };
  const Case cases[] = {
      {13, DLE_ERROR_ACCESS_DENIED, true, "Access is denied to read or write the file (or directory) at the given location: ", true},
      {513, DLE_ERROR_ACCESS_DENIED, true, "Access is denied", true},
      {EPERM, DLE_ERROR_ACCESS_DENIED, true, "Access is denied", true},
      {EROFS, DLE_ERROR_ACCESS_DENIED, true, "Access is denied", true},
      {514, DLE_ERROR_INVALID_PATH, true, "The path used is invalid or unavailable and hence operation is not permitted at this path:", true},
      {ENOTDIR, DLE_ERROR_INVALID_PATH, true, "The path used is invalid", true},
      {ENAMETOOLONG, DLE_ERROR_INVALID_PATH, true, "The path used is invalid", true},
      {10020, DLE_ERROR_DISK_FULL, true, "The disk is full to create file at:", true},
      {ENOSPC, DLE_ERROR_DISK_FULL, true, "The disk is full", true},
      {EDQUOT, DLE_ERROR_DISK_FULL, true, "The disk is full", true},
      {2, DLE_ERROR_FILE_SYSTEM, false, "There is some error in handling the file system.", false},
      {10030, DLE_ERROR_FILE_SYSTEM, false, "There is some error in handling the file system.", false},
  };
  for (const Case& c : cases) {
    DleErrorInfo info;
    // info starts as FATAL to show that the file-system classification overwrites the action with
    // PAUSE for every code.
    info.action = ACTION_FATAL;
    BackoffPolicy::classifyFileSystemError(c.code, info, "/x/y");
    EXPECT_EQ(info.errorType, c.type) << c.code;
    EXPECT_EQ(info.errorCode, c.code) << c.code;
    EXPECT_EQ(info.userRetryable, c.userRetryable) << c.code;
    EXPECT_EQ(info.action, ACTION_PAUSE) << c.code;
    // rfind at position 0 tests for a prefix. The next check tells whether the path "/x/y" was
    // appended, which codes 2 and 10030 never get.
    EXPECT_EQ(info.message.rfind(c.messageStart, 0), 0u) << info.message;
    EXPECT_EQ(info.message.size() > 4 && info.message.substr(info.message.size() - 4) == "/x/y", c.withPath) << c.code;
  }
  // A file-system error type classifies through the same table, without a path.
  BackoffPolicy policy;
  // A disk-full code inside an engine error pauses as well, and its message ends at the colon
  // because no path is given.
  EXPECT_EQ(policy.classifyError(errorOf(ERROR_FILE_SYSTEM, 10020)), ACTION_PAUSE);
  EXPECT_EQ(policy.getClassifiedError().errorType, DLE_ERROR_DISK_FULL);
  EXPECT_EQ(policy.getClassifiedError().message, "The disk is full to create file at:");
}

}  // namespace
}  // namespace zure

/*
 * Checks the defaults of freshly built engine records and the dispatch rules of the intercept
 * table. Intercepts added for one event kind are called in the order they were added, and dispatch
 * ends after one answers with the stop code. The table returns the last answer it got, and a kind
 * with no intercept answers 0 without calling anyone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "download/engine/records/dle_error_info.h"
#include "download/engine/records/dle_intercept.h"
#include "download/engine/records/download_events.h"
#include "download/engine/records/engine_error.h"
#include "download/engine/records/file_download_input.h"

namespace zure {
namespace {

TEST(EngineRecords, FreshRecordsHoldTheirDefaults) {
  DleErrorInfo info;
  EXPECT_EQ(info.errorType, 0);
  EXPECT_EQ(info.errorCode, 0);
  EXPECT_TRUE(info.message.empty());
  EXPECT_EQ(info.waitSeconds, 0);
  EXPECT_TRUE(info.userRetryable);
  EXPECT_EQ(info.action, ACTION_PAUSE);

  FileDownloadInput input;
  EXPECT_TRUE(input.adaptiveThreadCount);
  EXPECT_TRUE(input.resumable);
  EXPECT_EQ(input.preferences.segmentSize, 2097152u);
  EXPECT_EQ(input.preferences.velmoReadSize, 131072u);
  EXPECT_EQ(input.preferences.maxRetryAfter, 60u);
  EXPECT_TRUE(input.preferences.addCompressionHeader);
  EXPECT_EQ(input.preferences.threadCount, 0u);

  DownloadProgress progress;
  EXPECT_EQ(progress.status, STATUS_IDLE);
  EXPECT_EQ(EngineError{}.errorType, ERROR_NONE);
}

// Test intercept that appends its id to a shared call list on each event and answers with a fixed
// result, so the list's order is the order the table called the intercepts. The list is borrowed
// and must outlive the intercept.
class RecordingIntercept : public IDleIntercept {
 public:
  RecordingIntercept(int id, int32_t result, std::vector<int>* calls) : id_(id), result_(result), calls_(calls) {}
  int32_t onEvent(int32_t, void*, uint32_t) override {
    calls_->push_back(id_);
    return result_;
  }

 private:
  int id_;
  int32_t result_;
  std::vector<int>* calls_;
};

TEST(DleInterceptTable, DispatchesInOrderAndStopsAfterMinusFive) {
  std::vector<int> calls;
  // The third intercept of this kind comes after the one that stops dispatch, so its id 3 and its
  // answer 9 must never show up.
  RecordingIntercept first(1, 3, &calls), hiding(2, kInterceptStopDispatch, &calls), hidden(3, 9, &calls);
  RecordingIntercept other(4, 0, &calls);
  DleInterceptTable table;
  ASSERT_TRUE(table.add(EVENT_SEGMENT_DOWNLOADED, &first));
  ASSERT_TRUE(table.add(EVENT_SEGMENT_DOWNLOADED, &hiding));
  ASSERT_TRUE(table.add(EVENT_SEGMENT_DOWNLOADED, &hidden));
  ASSERT_TRUE(table.add(EVENT_PROGRESS, &other));
  // A null intercept is refused.
  EXPECT_FALSE(table.add(EVENT_PROGRESS, nullptr));

  EXPECT_EQ(table.notify(EVENT_SEGMENT_DOWNLOADED, nullptr, 0), kInterceptStopDispatch);
  // Only the first two were called: the third sits behind the stop, and id 4 belongs to another
  // kind.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));

  calls.clear();
  EXPECT_EQ(table.notify(EVENT_ERROR, nullptr, 0), 0) << "no intercept for the kind";
  EXPECT_TRUE(calls.empty());
}

TEST(DleInterceptTable, ReturnsTheLastResult) {
  std::vector<int> calls;
  RecordingIntercept a(1, 7, &calls), b(2, 0, &calls);
  DleInterceptTable table;
  table.add(EVENT_SEGMENT_WRITTEN, &a);
  table.add(EVENT_SEGMENT_WRITTEN, &b);
  // The answer is the last intercept's 0, not the first one's 7, so a non-zero answer other than
  // the stop code does not end dispatch.
  EXPECT_EQ(table.notify(EVENT_SEGMENT_WRITTEN, nullptr, 0), 0);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace zure

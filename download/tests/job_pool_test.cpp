// The job queues, the job states, the worker threads' handling of job outcomes, and the
// serializer job's write, resume record and segment rejection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "compat/platform/clock.h"
#include "download/engine/data/download_global_data.h"
#include "download/engine/jobs/base_job.h"
#include "download/engine/jobs/download_job.h"
#include "download/engine/jobs/file_serializer_job.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/records/segment_event.h"
#include "download/engine/segments/segment.h"
#include "download/engine/threads/worker_thread.h"
#include "download/tests/engine_test_support.h"

namespace zure {
namespace {

// A job whose run ends with a scripted outcome and state.
class ScriptedJob : public BaseJob {
 public:
  // `deleted`, when given, counts destructions, so a test can tell which jobs the pool or thread
  // deleted.
  ScriptedJob(int32_t id, int32_t outcome, int32_t endState, std::atomic<int>* deleted = nullptr)
      : BaseJob(id), outcome_(outcome), endState_(endState), deleted_(deleted) {}
  ~ScriptedJob() override {
    if (deleted_) ++*deleted_;
  }
  // Counts each run. With ignoreStop set, it spins until terminateJob() sets `terminated`, then
  // reports STOPPED_STATE and JOB_CANCELLED. Otherwise it sets the scripted state and returns the
  // scripted outcome.
  int32_t execute(int32_t) override {
    ++runs;
    if (ignoreStop) {
      while (!terminated.load()) std::this_thread::yield();
      setJobState(STOPPED_STATE);
      return JOB_CANCELLED;
    }
    setJobState(endState_);
    return outcome_;
  }
  // Sets the flag that releases the spin in execute().
  bool terminateJob() override {
    terminated = true;
    return true;
  }
  // Counts resets, so a test can check that a retried job was reset before it was queued again.
  bool resetJob() override {
    ++resets;
    return true;
  }
  std::atomic<int> runs{0};
  std::atomic<int> resets{0};
  std::atomic<bool> terminated{false};
  bool ignoreStop = false;

 private:
  int32_t outcome_;
  int32_t endState_;
  std::atomic<int>* deleted_;
};

// Polls every 2 ms for up to 20 seconds. It returns false on timeout, so an assertion fails
// instead of the test hanging.
template <typename Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// a and b go to the back and c to the front, so the order is c, a, b. Null jobs are refused by
// both enqueue calls.
TEST(JobPoolContainerTest, QueuesKeepOrderAndCountByQueue) {
  DownloadGlobalData data;
  JobPoolContainer& pool = data.jobPool;
  auto* a = new ScriptedJob(1, JOB_DONE, COMPLETED_STATE);
  auto* b = new ScriptedJob(2, JOB_DONE, COMPLETED_STATE);
  auto* c = new ScriptedJob(3, JOB_DONE, COMPLETED_STATE);
  EXPECT_TRUE(pool.enqueueJob(a, DOWNLOAD_QUEUE));
  EXPECT_TRUE(pool.enqueueJob(b, DOWNLOAD_QUEUE));
  EXPECT_TRUE(pool.enqueueJobAtFront(c, DOWNLOAD_QUEUE));
  EXPECT_FALSE(pool.enqueueJob(nullptr, DOWNLOAD_QUEUE));
  EXPECT_FALSE(pool.enqueueJobAtFront(nullptr, SERIALIZATION_QUEUE));
  EXPECT_EQ(pool.getJobCount(DOWNLOAD_QUEUE), 3);
  EXPECT_EQ(pool.getJobCount(7), 0);  // any non-zero id counts the serialization queue
  BaseJob* job = nullptr;
  // A null out-pointer is refused.
  EXPECT_FALSE(pool.popNextJob(nullptr, DOWNLOAD_QUEUE));
  // Popping hands the job to the caller, which deletes it. b stays queued.
  for (BaseJob* expected : {static_cast<BaseJob*>(c), static_cast<BaseJob*>(a)}) {
    ASSERT_TRUE(pool.popNextJob(&job, DOWNLOAD_QUEUE));
    EXPECT_EQ(job, expected);
    delete job;
  }
  EXPECT_FALSE(pool.popNextJob(&job, SERIALIZATION_QUEUE));
  // b is still queued: the container deletes it.
}

// Each request starts again from `from`. The table expects the following. Pausing a running job
// leaves it PAUSING, while pausing an idle or paused one leaves it IDLE. Resume succeeds from
// running, idle or paused and gives RUNNING. Stopping and stopped jobs refuse both. Stop returns
// true from every state: it gives STOPPING, except that a stopped job stays STOPPED and a
// completed one becomes STOPPED.
TEST(BaseJobTest, ControlRequestsFollowTheJobState) {
  struct Case {
    int32_t from;
    bool pauseOk;
    int32_t afterPause;
    bool resumeOk;
    int32_t afterResume;
    int32_t afterStop;
  };
  const Case cases[] = {
      {RUNNING_STATE, true, PAUSING_STATE, true, RUNNING_STATE, STOPPING_STATE},
      {IDLE_STATE, true, IDLE_STATE, true, RUNNING_STATE, STOPPING_STATE},
      {PAUSED_STATE, true, IDLE_STATE, true, RUNNING_STATE, STOPPING_STATE},
      {STOPPING_STATE, false, STOPPING_STATE, false, STOPPING_STATE, STOPPING_STATE},
      {STOPPED_STATE, false, STOPPED_STATE, false, STOPPED_STATE, STOPPED_STATE},
      {COMPLETED_STATE, false, COMPLETED_STATE, false, COMPLETED_STATE, STOPPED_STATE},
  };
  for (const Case& c : cases) {
    ScriptedJob job(0, JOB_DONE, COMPLETED_STATE);
    job.setJobState(c.from);
    EXPECT_EQ(job.pauseJob(), c.pauseOk) << c.from;
    EXPECT_EQ(job.jobState(), c.afterPause) << c.from;
    job.setJobState(c.from);
    EXPECT_EQ(job.resumeJob(), c.resumeOk) << c.from;
    EXPECT_EQ(job.jobState(), c.afterResume) << c.from;
    job.setJobState(c.from);
    EXPECT_TRUE(job.stopJob());
    EXPECT_EQ(job.jobState(), c.afterStop) << c.from;
  }
}

// Four outcomes reach the thread. A failure in ERROR_STATE and a completed job are deleted. A
// failure in STOPPED_STATE is reset once and queued again. A paused job is queued again ahead of
// it.
TEST(WorkerThreadTest, OutcomesDecideWhetherAJobRunsAgain) {
  DownloadGlobalData data;
  std::atomic<int> deleted{0};
  // Served from the serialization queue: jobs that go back land in the download queue.
  WorkerThread thread;
  ASSERT_TRUE(thread.init(SERIALIZATION_QUEUE, &data.jobPool));
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.resume());
  auto* unrecoverable = new ScriptedJob(1, JOB_FAILED, ERROR_STATE, &deleted);
  auto* retried = new ScriptedJob(2, JOB_FAILED, STOPPED_STATE, &deleted);
  auto* serverWait = new ScriptedJob(3, JOB_PAUSED, PAUSED_STATE, &deleted);
  auto* done = new ScriptedJob(4, JOB_DONE, COMPLETED_STATE, &deleted);
  for (BaseJob* job : {static_cast<BaseJob*>(unrecoverable), static_cast<BaseJob*>(retried),
                       static_cast<BaseJob*>(done), static_cast<BaseJob*>(serverWait)})
    data.jobPool.enqueueJob(job, SERIALIZATION_QUEUE);
  // The thread pauses once the serialization queue is drained. Only then are the counts below
  // final.
  ASSERT_TRUE(eventually([&] { return thread.threadState() == THREAD_PAUSED; }));
  EXPECT_EQ(deleted.load(), 2);  // the unrecoverable and the completed job
  EXPECT_EQ(data.jobPool.getJobCount(SERIALIZATION_QUEUE), 0);
  ASSERT_EQ(data.jobPool.getJobCount(DOWNLOAD_QUEUE), 2);
  BaseJob* front = nullptr;
  ASSERT_TRUE(data.jobPool.popNextJob(&front, DOWNLOAD_QUEUE));
  EXPECT_EQ(front, serverWait);  // went back last, so it waits at the front
  EXPECT_EQ(retried->resets.load(), 1);
  EXPECT_EQ(retried->runs.load(), 1);
  // The popped job belongs to the test. `retried`, still queued, is deleted by the container.
  delete front;
  EXPECT_TRUE(thread.closeThread());
  EXPECT_EQ(thread.threadState(), THREAD_STOPPED);
}

// The job is queued before resume so the thread picks it up at once. closeThread() must call
// terminateJob() to end the spin, after which the cancelled job is requeued rather than deleted.
TEST(WorkerThreadTest, CloseTerminatesAJobThatIgnoresTheStop) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  DownloadGlobalData data;
  WorkerThread thread;
  ASSERT_TRUE(thread.init(DOWNLOAD_QUEUE, &data.jobPool));
  ASSERT_TRUE(thread.start());
  auto* stubborn = new ScriptedJob(9, JOB_DONE, COMPLETED_STATE);
  stubborn->ignoreStop = true;
  data.jobPool.enqueueJob(stubborn, DOWNLOAD_QUEUE);
  ASSERT_TRUE(thread.resume());
  ASSERT_TRUE(eventually([&] { return stubborn->runs.load() == 1; }));
  EXPECT_TRUE(thread.closeThread());
  EXPECT_TRUE(stubborn->terminated.load());
  // Cancelled jobs wait at the front of the download queue.
  EXPECT_EQ(data.jobPool.getJobCount(DOWNLOAD_QUEUE), 1);
}

// The URL is never contacted. The output file starts as eight dots, and the resume record file
// starts empty. Segment index 1 of a two-slot pool carries the 4 bytes "WXYZ", which the tests
// expect at offset 4 of the output. pendingSegmentCount is 1, so releasing this segment brings it
// to 0.
class SerializerJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileDownloadInput input;
    input.serverFullPath = "http://127.0.0.1:9/pkg.bin";
    input.targetFolder = dir_.path();
    ASSERT_TRUE(data_.initialize(input));
    test::writeWhole(dir_.file("pkg.bin.zivoduzeridu"), std::string(8, '.'));
    test::writeWhole(dir_.file("pkg.bin.zivoduzeridu.quenor"), std::string());
    ASSERT_TRUE(data_.outputFile.openFile(dir_.file("pkg.bin.zivoduzeridu")));
    ASSERT_TRUE(data_.quenorFile.openFile(dir_.file("pkg.bin.zivoduzeridu.quenor")));
    ASSERT_TRUE(data_.segmentPool.allocateSegmentPool(2));
    ASSERT_TRUE(data_.segmentPool.createAndGetSegmentFromPool(1, &segment_));
    segment_->set(4, 4, 1);
    ASSERT_TRUE(segment_->allocateBuffer());
    std::memcpy(segment_->buffer.get(), "WXYZ", 4);
    data_.pendingSegmentCount = 1;
  }
  // Reads resume record entry `index`. It starts from 99, so a failed read shows as 99 besides
  // failing the expectation.
  uint64_t entry(uint64_t index) {
    uint64_t value = 99;
    EXPECT_TRUE(data_.quenorFile.readEntry(index, value));
    return value;
  }

  test::TempDir dir_;
  DownloadGlobalData data_;
  Segment* segment_ = nullptr;
};

// Intercept that records the segment index and payload size it is given and answers with a fixed
// reply: 0 accepts the segment in the tests below, -1 rejects it.
class Verdict : public IDleIntercept {
 public:
  explicit Verdict(int32_t reply) : reply_(reply) {}
  int32_t onEvent(int32_t, void* data, uint32_t size) override {
    seenIndex = static_cast<SegmentEventData*>(data)->index;
    seenSize = size;
    return reply_;
  }
  uint64_t seenIndex = 0;
  uint32_t seenSize = 0;

 private:
  int32_t reply_;
};

// The segment is written in two 2-byte chunks, and entry 1 grows from 2 to 4. Only the job built
// with the last flag raises the written event, releases the segment and counts 4 bytes on disk.
// segmentsAwaitingWrite counts segments, so two queued chunks of one segment count 1.
TEST_F(SerializerJobTest, ChunksAreWrittenInPlaceAndTheAcceptedSegmentIsReleased) {
  Verdict accept(0);
  data_.addDLEIntercept(EVENT_SEGMENT_WRITTEN, &accept);
  ASSERT_TRUE(data_.jobPool.createAndAddSerializationJob(segment_, 1, 0, 2, 4, false));
  ASSERT_TRUE(data_.jobPool.createAndAddSerializationJob(segment_, 1, 2, 2, 6, true));
  EXPECT_EQ(data_.jobPool.segmentsAwaitingWrite(), 1);
  BaseJob* job = nullptr;
  ASSERT_TRUE(data_.jobPool.popNextJob(&job, SERIALIZATION_QUEUE));
  EXPECT_EQ(job->execute(0), JOB_DONE);
  delete job;
  EXPECT_EQ(entry(1), 2u);
  ASSERT_TRUE(data_.jobPool.popNextJob(&job, SERIALIZATION_QUEUE));
  EXPECT_EQ(job->execute(0), JOB_DONE);
  delete job;
  EXPECT_EQ(entry(1), 4u);
  EXPECT_EQ(accept.seenIndex, 1u);
  EXPECT_EQ(accept.seenSize, sizeof(SegmentEventData));
  EXPECT_EQ(test::readWhole(dir_.file("pkg.bin.zivoduzeridu")), "....WXYZ");
  EXPECT_EQ(data_.segmentPool.segmentAt(1), nullptr);
  EXPECT_EQ(data_.pendingSegmentCount.load(), 0u);
  EXPECT_EQ(data_.progress().bytesOnDisk, 4);
  EXPECT_EQ(data_.jobPool.segmentsAwaitingWrite(), 0);
}

// After a rejection, the resume entry stays 0 and the segment stays in the pool without its
// buffer. The pending count keeps 1 and a validation error is recorded. A new download job for
// segment 1, starting at offset 0, goes ahead of the job with id 7 queued earlier.
TEST_F(SerializerJobTest, ARejectedSegmentIsQueuedForDownloadAgainFromItsStart) {
  Verdict reject(-1);
  data_.addDLEIntercept(EVENT_SEGMENT_WRITTEN, &reject);
  ASSERT_TRUE(data_.jobPool.createAndAddDownloadingJob(segment_, 7, 0, false));
  ASSERT_TRUE(data_.jobPool.createAndAddSerializationJob(segment_, 1, 0, 4, 4, true));
  BaseJob* job = nullptr;
  ASSERT_TRUE(data_.jobPool.popNextJob(&job, SERIALIZATION_QUEUE));
  EXPECT_EQ(job->execute(0), JOB_DONE);
  delete job;
  EXPECT_EQ(entry(1), 0u);
  EXPECT_EQ(data_.segmentPool.segmentAt(1), segment_);
  EXPECT_EQ(segment_->buffer, nullptr);
  EXPECT_EQ(data_.pendingSegmentCount.load(), 1u);
  ASSERT_TRUE(data_.jobPool.popNextJob(&job, DOWNLOAD_QUEUE));
  auto* again = dynamic_cast<DownloadJob*>(job);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->jobId(), 1);  // the new job, in front of the one queued before
  EXPECT_EQ(again->offsetInSegment(), 0u);
  delete job;
  DleErrorInfo classified;
  int32_t type = 0;
  data_.takeNextError(classified, type);
  EXPECT_EQ(type, ERROR_SEGMENT_VALIDATION_FAILURE);
}

}  // namespace
}  // namespace zure

// The two job queues of one file download: download jobs (queue 0) for the worker threads and
// serialization jobs (queue 1) for the serializer thread. The container owns the queued jobs;
// a job taken out belongs to the thread that took it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>

#include "download/engine/file/engine_mutex.h"

namespace zure {

class BaseJob;
class DownloadGlobalData;
class Segment;

// Queue ids.
enum JobQueueId : int32_t {
  DOWNLOAD_QUEUE = 0,
  SERIALIZATION_QUEUE = 1,
};

class JobPoolContainer {
 public:
  // `download` (not owned) is given to the jobs created here.
  explicit JobPoolContainer(DownloadGlobalData* download);
  // Deletes every queued job, download jobs first.
  ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  // Takes the front job of the queue into `job`; false when the queue is empty or `job` is null.
  bool popNextJob(BaseJob** job, int32_t queueId);
  // Appends the job (ownership passes to the queue); false for null.
  bool enqueueJob(BaseJob* job, int32_t queueId);
  // Inserts the job at the front (ownership passes to the queue); false for null.
  bool enqueueJobAtFront(BaseJob* job, int32_t queueId);
  // The number of queued jobs: of queue 1 for any non-zero id, else of queue 0.
  int32_t getJobCount(int32_t queueId);
  // Deletes every queued job of both queues.
  void clear();
  // Waits at most `limit` until `done` (looked at under the queue's lock) holds or, with
  // `orJob`, the queue holds a job, so that an idle or paused thread starts on new work, a resume
  // or a stop at once instead of at its next poll. True when the wait ended before the limit.
  bool waitOnQueue(int32_t queueId, std::chrono::milliseconds limit, bool orJob, const std::function<bool()>& done);
  // Makes every wait on the queue, and every download job waiting for a segment buffer, look
  // at its condition again; called after a thread or job state changes.
  void wakeWaiters(int32_t queueId);

  // Creates a download job for `segment` with `bytesPresent` bytes already in its buffer and
  // queues it at the front or the back; false when it cannot be set up or queued.
  bool createAndAddDownloadingJob(Segment* segment, int32_t jobNumber, uint64_t bytesPresent, bool atFront);
  // Creates a serialization job writing `length` bytes at `dataOffset` of the segment buffer to
  // `fileOffset` of the output file and appends it; false when it cannot be set up or queued.
  bool createAndAddSerializationJob(Segment* segment, int32_t jobNumber, uint64_t dataOffset, uint64_t length,
                                    uint64_t fileOffset, bool isFinal);

  // Segments whose last chunk was handed over and is not written yet (their buffers are held).
  int64_t segmentsAwaitingWrite() const { return awaitingWrite_.load(); }
  // Called when a last chunk's serialization job goes away.
  void finalChunkDone() { awaitingWrite_.fetch_sub(1); }

 private:
  struct Queue {
    EngineMutex lock;
    std::condition_variable_any queued;
    std::deque<BaseJob*> jobs;
  };
  Queue& queue(int32_t queueId) { return queueId == DOWNLOAD_QUEUE ? download_ : serialization_; }
  void deleteAll(Queue& queue);

  DownloadGlobalData* owner_;
  Queue download_;
  Queue serialization_;
  std::atomic<int64_t> awaitingWrite_{0};
};

}  // namespace zure

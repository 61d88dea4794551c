/*
 * Keeps two locked FIFO queues of raw job pointers, chosen by queue id, each with a condition
 * variable that enqueueing and wakeWaiters signal and waitOnQueue sleeps on. Jobs are created here
 * with nothrow new and initialized against the owning download. A job that fails set-up or
 * queueing is deleted at once. Final serialization chunks are counted in awaitingWrite_ from
 * creation until the job's destructor calls finalChunkDone.
 */
#include "download/engine/jobs/job_pool_container.h"

#include <mutex>
#include <new>

#include "download/engine/data/download_global_data.h"
#include "download/engine/jobs/download_job.h"
#include "download/engine/jobs/file_serializer_job.h"
#include "download/engine/log/engine_log.h"

namespace zure {

JobPoolContainer::JobPoolContainer(DownloadGlobalData* download) : owner_(download) {}

JobPoolContainer::~JobPoolContainer() { clear(); }

void JobPoolContainer::deleteAll(Queue& q) {
  std::deque<BaseJob*> jobs;
  {
    std::lock_guard<EngineMutex> guard(q.lock);
    // Swapping out the whole deque empties the queue in one step under the lock.
    jobs.swap(q.jobs);
  }
  // Deleted outside the lock: a serialization job's destructor reports back to this container.
  for (BaseJob* job : jobs) delete job;
}

void JobPoolContainer::clear() {
  deleteAll(download_);
  deleteAll(serialization_);
}

bool JobPoolContainer::popNextJob(BaseJob** job, int32_t queueId) {
  if (!job) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  // Any id other than DOWNLOAD_QUEUE selects the serialization queue, so an unknown id never fails
  // here.
  Queue& q = queue(queueId);
  std::lock_guard<EngineMutex> guard(q.lock);
  if (q.jobs.empty()) return false;
  *job = q.jobs.front();
  q.jobs.pop_front();
  return true;
}

bool JobPoolContainer::enqueueJob(BaseJob* job, int32_t queueId) {
  if (!job) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  Queue& q = queue(queueId);
  {
    std::lock_guard<EngineMutex> guard(q.lock);
    q.jobs.push_back(job);
  }
  // Signalled after the lock is dropped; notify_one wakes a single waiter, and the others sleep on
  // until their limit or another signal.
  q.queued.notify_one();
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(BaseJob* job, int32_t queueId) {
  if (!job) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  Queue& q = queue(queueId);
  {
    std::lock_guard<EngineMutex> guard(q.lock);
    // Puts the job ahead of every queued one, as done for a rejected segment that is fetched
    // again.
    q.jobs.push_front(job);
  }
  q.queued.notify_one();
  return true;
}

bool JobPoolContainer::waitOnQueue(int32_t queueId, std::chrono::milliseconds limit, bool orJob,
                                   const std::function<bool()>& done) {
  Queue& q = queue(queueId);
  std::unique_lock<EngineMutex> guard(q.lock);
  // The predicate is checked again after every wake, so spurious wakes never end the wait early.
  // The call returns the predicate's final value.
  return q.queued.wait_for(guard, limit, [&] { return (orJob && !q.jobs.empty()) || done(); });
}

void JobPoolContainer::wakeWaiters(int32_t queueId) {
  Queue& q = queue(queueId);
  // Taken so that a waiter between its look at the condition and its wait cannot miss this.
  { std::lock_guard<EngineMutex> guard(q.lock); }
  q.queued.notify_all();
  // Download jobs waiting in getNewSegment sleep on the segment buffers rather than on a queue, so
  // they are woken separately.
  if (owner_) owner_->segmentPool.buffers().wakeWaiters();
}

int32_t JobPoolContainer::getJobCount(int32_t queueId) {
  Queue& q = queue(queueId == DOWNLOAD_QUEUE ? DOWNLOAD_QUEUE : SERIALIZATION_QUEUE);
  std::lock_guard<EngineMutex> guard(q.lock);
  return static_cast<int32_t>(q.jobs.size());
}

bool JobPoolContainer::createAndAddDownloadingJob(Segment* segment, int32_t jobNumber, uint64_t bytesPresent,
                                                  bool atFront) {
  if (!segment) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto* job = new (std::nothrow) DownloadJob(jobNumber);
  if (!job) return false;
  if (!job->initialize(owner_, segment, bytesPresent)) {
    delete job;
    return false;
  }
  // From here the queue owns the job; the delete below is reached only if queueing refuses it.
  if (atFront ? enqueueJobAtFront(job, DOWNLOAD_QUEUE) : enqueueJob(job, DOWNLOAD_QUEUE)) return true;
  delete job;
  return false;
}

bool JobPoolContainer::createAndAddSerializationJob(Segment* segment, int32_t jobNumber, uint64_t dataOffset,
                                                    uint64_t length, uint64_t fileOffset, bool isFinal) {
  if (!segment) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto* job = new (std::nothrow) FileSerializerJob(jobNumber);
  if (!job) return false;
  if (!job->initialize(owner_, segment, fileOffset, length, dataOffset, isFinal)) {
    delete job;
    return false;
  }
  // Counted before it is queued: the serializer may finish it at once.
  if (isFinal) {
    // The count rises before the job is queued; if queueing fails, the delete below runs the
    // destructor, which gives the count back.
    awaitingWrite_.fetch_add(1);
    job->countAsFinalChunk();
  }
  if (enqueueJob(job, SERIALIZATION_QUEUE)) return true;
  engineLog(zuvu::LOG_LEVEL_TRACE, "DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
  delete job;
  return false;
}

}  // namespace zure

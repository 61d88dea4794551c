/*
 * Drives one file download. init sets up the shared DownloadGlobalData. runThisThread builds the
 * segments and their download jobs, either fresh or from the resume record, starts the serializer
 * and worker threads, and launches a supervising file-download thread. That thread ticks every 10
 * ms: it sends progress and statistics, confirms pause requests, handles queued errors, cancels
 * hung jobs, runs the adaptive thread count, and finishes the download once no segment is pending.
 * Public calls take lock_. Pausing, resuming and thread teardown also take the recursive
 * controlLock_, which the supervising thread shares while never taking lock_.
 */
#include "download/engine/manager/file_download_manager.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "compat/address/address_for_log.h"
#include "compat/platform/clock.h"
#include "download/engine/data/download_global_data.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/net/http_communicator.h"
#include "download/engine/records/dle_result.h"
#include "download/engine/records/file_download_input.h"
#include "download/engine/segments/segment.h"
#include "download/engine/threads/elapsed_time.h"
#include "download/engine/threads/worker_thread.h"

namespace zure {
namespace {

using ull = unsigned long long;

// A tick is 10 ms of sleep, so a 100-tick cycle lasts about a second plus the work done: progress
// every 20 ticks, errors every 50, statistics at tick 10 and hang detection at tick 20.
constexpr int64_t kTickMs = 10;
// Extra sleep on each paused tick, so a paused loop polls roughly every 110 ms.
constexpr int64_t kPausedTickMs = 100;
constexpr int kTicksPerCycle = 100;
constexpr int kProgressTicks = 20;
constexpr int kErrorTicks = 50;
constexpr int kStatisticsTick = 10;
constexpr int kHangTick = 20;
// With tailFirst, the last five full segments and the shorter last one are pushed to the front, so
// the later ones end up first in the queue.
constexpr int kTailFirstSegments = 5;
constexpr int kRenameRetries = 5;
// After a failed rename, up to five more attempts follow, one second apart.
constexpr int64_t kRenameRetryWaitMs = 1000;
// Long waits are cut into 100 ms slices so that a stop request ends them quickly.
constexpr int64_t kWaitSliceMs = 100;
// Segment buffers beyond one per worker thread outside Velmo mode.
constexpr size_t kSpareSegmentBuffers = 2;

constexpr const char* kNotInitialized = "download yet not initialized";
constexpr const char* kRunningRefusal =
    "download is in running state. Should be paused before any preference can be set";

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(compat::clock().wallNow().time_since_epoch()).count();
}

}  // namespace

FileDownloadManager::FileDownloadManager() : data_(std::make_unique<DownloadGlobalData>()) {}

FileDownloadManager::~FileDownloadManager() {
  // Takes lock_ like the public calls, so destruction waits for a call that is in progress.
  lock_.lock();
  if (initialized_) stopSteps();
  lock_.unlock();
  // A thread left by a download that ended on its own, or one that stopped itself.
  if (fileThread_.joinable()) {
    // The manager can be destroyed on the file-download thread itself, from an intercept; a thread
    // cannot join itself, so there it is detached.
    if (fileThread_.get_id() == std::this_thread::get_id())
      fileThread_.detach();
    else
      fileThread_.join();
  }
}

void FileDownloadManager::joinEndedFileThread() {
  // Does nothing when called on the file-download thread itself; that thread then stays joinable.
  if (fileThread_.joinable() && fileThread_.get_id() != std::this_thread::get_id()) fileThread_.join();
}

int32_t FileDownloadManager::status() const { return data_->status(); }

void FileDownloadManager::setStatus(int32_t status) { data_->setStatus(status); }

int32_t FileDownloadManager::init(const FileDownloadInput& input) {
  std::lock_guard<EngineMutex> guard(lock_);
  // A second init is refused until stopSteps clears initialized_.
  if (state_.load() != MANAGER_IDLE || initialized_) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "FileDownloadManager::init : already initialized");
    return DLE_ALREADY;
  }
  if (!data_->initialize(input)) return DLE_FAILURE;
  initialized_ = true;
  state_ = MANAGER_IDLE;
  engineLog(zuvu::LOG_LEVEL_INFO, "The file to be downloaded is %s", compat::addressForLog(input.serverFullPath).c_str());
  engineLog(zuvu::LOG_LEVEL_INFO, "Going to download the file at %s/%s", input.targetFolder.c_str(),
            data_->settings.fileName.c_str());
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::addIntercept(int32_t kind, IDleIntercept* intercept) {
  data_->addDLEIntercept(kind, intercept);
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::getRemoteFileInfo(uint64_t& size, bool& rangeSupport) {
  std::lock_guard<EngineMutex> guard(lock_);
  if (!initialized_) return DLE_NOT_INITIALIZED;
  if (!data_->retrieveRemoteFileSize()) return DLE_REQUEST_FAILED;
  size = data_->remoteFileSize;
  // Range support is reported as the opposite of the single-stream setting.
  rangeSupport = !data_->settings.isSingleStreamFileDownload;
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::setPreference(const DownloadPreferences& preferences) {
  std::lock_guard<EngineMutex> guard(lock_);
  if (!initialized_) {
    data_->setLastError(DLE_ERROR_INVALID_ARGUMENT, kNotInitialized, 0, true);
    return DLE_NOT_INITIALIZED;
  }
  const int32_t current = state_.load();
  // Only the running state refuses; a paused run or one with a pause request in flight accepts new
  // preferences.
  if (current == MANAGER_RUNNING) {
    data_->setLastError(DLE_ERROR_INVALID_ARGUMENT, kRunningRefusal, 0, true);
    return DLE_RUNNING;
  }
  // The thread of a finished run may still be reading the settings on its way out; a paused
  // run's thread stays and reads none.
  if (current != MANAGER_PAUSED && current != MANAGER_PAUSE_REQUESTED) joinEndedFileThread();
  data_->settings.copyPreferences(preferences);
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::getLastError(DleErrorInfo& error) {
  error = data_->lastError();
  return DLE_SUCCESS;
}

// ---- Start ----

int32_t FileDownloadManager::runThisThread() {
  std::lock_guard<EngineMutex> guard(lock_);
  engineLog(zuvu::LOG_LEVEL_TRACE, "Starting download.");
  // The start time is taken before any check, so the elapsed time in the completion log includes
  // the set-up.
  wallTimeNow(startSeconds_, startMicroseconds_);
  if (!initialized_) {
    data_->setLastError(DLE_ERROR_INVALID_ARGUMENT, kNotInitialized, 0, true);
    return DLE_NOT_INITIALIZED;
  }
  const int32_t current = state_.load();
  // A new run may start only from idle or after a completed run; an error stop or rename failure
  // is refused until stop sets the state back to idle.
  if (current != MANAGER_IDLE && current != MANAGER_COMPLETE) {
    data_->setLastError(DLE_ERROR_INVALID_ARGUMENT, kRunningRefusal, 0, true);
    return DLE_ALREADY;
  }
  // The supervising thread of an earlier run has ended its loop; it never takes lock_.
  if (fileThread_.joinable()) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "FileDownloadManager::runThisThread thread is already running. Closing it first");
    joinEndedFileThread();
    // Asked from that very thread (an intercept): it cannot wait for itself.
    if (fileThread_.joinable()) return DLE_ALREADY;
  }
  if (!data_->initializeFileDownload()) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to init the global file data for downloading");
    return DLE_FAILURE;
  }

  // Jobs of an earlier set-up must never outlive the segments they point to.
  data_->jobPool.clear();
  data_->bytesReceived = 0;
  int32_t setUp = DLE_SUCCESS;
  // restartFromBeginning ignores the resume record. Otherwise, a failed resume set-up wipes the
  // record, the queued jobs and the on-disk count, builds fresh segments and marks the run as
  // restarted.
  if (data_->settings.restartFromBeginning) {
    setUp = freshSegmentSetUp();
  } else {
    setUp = segmentSetUpFromDisk();
    if (setUp != DLE_SUCCESS) {
      if (!data_->quenorFile.reset()) engineLog(zuvu::LOG_LEVEL_TRACE, "Failed to reset the quenor file");
      data_->jobPool.clear();
      data_->setBytesOnDisk(0);
      setUp = freshSegmentSetUp();
      data_->settings.restartFromBeginning = true;
    }
  }
  // A failed set-up is fatal: the error is stored with ACTION_FATAL, and stopSteps tears
  // everything down and clears initialized_, so init must run again.
  if (setUp != DLE_SUCCESS) {
    data_->setLastError(DLE_ERROR_JOB_CREATION,
                        "Failed to create the download jobs for the current file. Some unknown error.", 0, true);
    data_->setLastErrorAction(ACTION_FATAL);
    stopSteps();
    return setUp;
  }

  serializer_ = std::make_unique<WorkerThread>();
  if (!serializer_->init(SERIALIZATION_QUEUE, &data_->jobPool)) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to init file serializer thread");
    stopSteps();
    return DLE_FAILURE;
  }
  if (!serializer_->start()) {
    stopSteps();
    return DLE_FAILURE;
  }
  serializer_->resume();
  engineLog(zuvu::LOG_LEVEL_TRACE, "file serializer thread id is %d", serializer_->threadIndex());

  const uint64_t pending = data_->pendingSegmentCount.load();
  // Never more workers than pending segments: with 8 requested and 3 segments pending, 3 threads
  // are used and the preference itself is lowered to 3.
  const uint64_t wanted = std::min<uint64_t>(data_->settings.preferences.threadCount, pending);
  threadCount_ = static_cast<int32_t>(wanted);
  data_->settings.preferences.threadCount = wanted;
  // Activity records exist before any worker runs, so the table never changes shape.
  data_->createThreadActivity(threadCount_);
  // One buffer for each worker's segment and, outside Velmo mode, a few for segments whose last
  // chunk waits for the serializer: memory stays the same whatever the size of the file, and the
  // buffers are used again. A Velmo segment is written only when whole, so there a worker waits
  // for its last segment to be on disk before it fetches the next: a kill then costs at most one
  // segment per worker.
  const size_t spare = data_->settings.preferences.velmoDownload ? 0 : kSpareSegmentBuffers;
  data_->segmentPool.buffers().configure(data_->settings.preferences.segmentSize,
                                         static_cast<size_t>(threadCount_) + spare);
  engineLog(zuvu::LOG_LEVEL_TRACE, "Number of downloader threads are %d", threadCount_);

  data_->send<EVENT_DOWNLOAD_STARTED>();

  // Activated as they are created rather than on the file-download thread: the first ones
  // download while the others are still being created, and a pause right after the start
  // cannot be undone by a late activation.
  const bool adaptive = data_->settings.adaptiveThreadCount;
  // In adaptive mode, half the workers, rounded up, start active (7 created gives 4); the rest
  // wait for activateNextThread.
  if (!pool_.createWorkers(threadCount_, &data_->jobPool, adaptive ? (threadCount_ + 1) / 2 : threadCount_)) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "failed to init thread pool");
    stopSteps();
    return DLE_FAILURE;
  }
  // Without adaptive mode, every worker is activated once all of them exist.
  if (!adaptive) pool_.activateAllThreads();
  deadConnectionCount_ = 0;
  // Cleared before the new thread starts, because its loop leaves while this flag is set.
  stopRequested_ = false;
  // Set before the thread exists, because the loop leaves at once when it sees idle or
  // terminating.
  state_ = MANAGER_RUNNING;
  setStatus(STATUS_RUNNING);
  engineLog(zuvu::LOG_LEVEL_TRACE, "starting the mac thread");
  try {
    // std::thread reports a failed start by throwing std::system_error, which is caught below.
    fileThread_ = std::thread(&FileDownloadManager::fileDownloadThread, this);
  } catch (const std::system_error& error) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create the file download thread. Fatal Error. %d",
              error.code().value());
    stopSteps();
    return DLE_FAILURE;
  }
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::freshSegmentSetUp() {
  DownloadGlobalData& data = *data_;
  const uint64_t length = data.downloadLength;
  const uint64_t size = data.settings.preferences.segmentSize;
  const bool tailFirst = data.settings.preferences.tailFirst;
  Segment* segment = nullptr;
  // A length of 0 or single-stream mode gets one segment of size 0 at offset 0, fetched by a
  // single job that streams the whole file.
  if (length == 0 || data.settings.isSingleStreamFileDownload) {
    if (!data.segmentPool.allocateSegmentPool(1) || !data.segmentPool.createAndGetSegmentFromPool(0, &segment)) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a new segment");
      return DLE_REQUEST_FAILED;
    }
    segment->set(0, 0, 0);
    if (!data.jobPool.createAndAddDownloadingJob(segment, 0, 0, false)) return DLE_REQUEST_FAILED;
    data.pendingSegmentCount = 1;
    engineLog(zuvu::LOG_LEVEL_TRACE, "number of segments created %d", 1);
    return DLE_SUCCESS;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "Segment Size for current session is %d", static_cast<int>(size));
  // Example: length 2500000 with segment size 1000000 gives full = 2, two full segments at
  // downloadStart + 0 and + 1000000, and a last one of 500000 at + 2000000. The pool has full + 1
  // slots whether or not that last one is needed.
  const uint64_t full = length / size;
  if (!data.segmentPool.allocateSegmentPool(full + 1)) return DLE_REQUEST_FAILED;
  int32_t result = DLE_SUCCESS;
  uint64_t created = 0;
  for (uint64_t i = 0; i < full; ++i) {
    if (!data.segmentPool.createAndGetSegmentFromPool(i, &segment)) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a new segment");
      return DLE_REQUEST_FAILED;
    }
    segment->set(data.downloadStart + i * size, size, i);
    const bool atFront = tailFirst && i + kTailFirstSegments >= full;
    if (!data.jobPool.createAndAddDownloadingJob(segment, static_cast<int32_t>(i), 0, atFront)) {
      // A segment whose job cannot be queued is freed and not counted; the loop goes on, and the
      // set-up then returns DLE_REQUEST_FAILED.
      data.segmentPool.freeSegmentInPool(i);
      result = DLE_REQUEST_FAILED;
    } else {
      ++created;
    }
  }
  if (full * size < length) {
    if (!data.segmentPool.createAndGetSegmentFromPool(full, &segment)) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create the last segment");
      return DLE_REQUEST_FAILED;
    }
    segment->set(data.downloadStart + full * size, length - full * size, full);
    if (!data.jobPool.createAndAddDownloadingJob(segment, static_cast<int32_t>(full), 0, tailFirst)) {
      data.segmentPool.freeSegmentInPool(full);
      result = DLE_REQUEST_FAILED;
    } else {
      ++created;
    }
  }
  // Counts only the queued segments; the supervising thread finishes the download when this
  // reaches 0.
  data.pendingSegmentCount = created;
  engineLog(zuvu::LOG_LEVEL_TRACE, "number of segments created %d", static_cast<int>(created));
  return result;
}

int32_t FileDownloadManager::segmentSetUpFromDisk() {
  DownloadGlobalData& data = *data_;
  const uint64_t length = data.downloadLength;
  const uint64_t size = data.settings.preferences.segmentSize;
  const uint64_t full = length / size;
  if (!data.segmentPool.allocateSegmentPool(full + 1)) return DLE_REQUEST_FAILED;
  engineLog(zuvu::LOG_LEVEL_TRACE, "num of jobs to be created is %d", static_cast<int>(full));
  int32_t result = DLE_SUCCESS;
  uint64_t jobs = 0;
  // The on-disk byte count is rebuilt from the resume record, segment by segment.
  data.setBytesOnDisk(0);

  // Queues the job of segment `index` of `bytes` bytes, `present` of them already on disk.
  auto queueSegment = [&](uint64_t index, uint64_t bytes, uint64_t present, const char* createFailure) -> bool {
    Segment* segment = nullptr;
    if (!data.segmentPool.createAndGetSegmentFromPool(index, &segment)) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "%s", createFailure);
      result = DLE_REQUEST_FAILED;
      return false;
    }
    segment->set(data.downloadStart + index * size, bytes, index);
    // A complete segment needs no job: its bytes count as on disk and its slot is freed at once.
    if (present == bytes) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "already downloaded bytes for segment %d is %d", static_cast<int>(index),
                static_cast<int>(present));
      data.addBytesOnDisk(static_cast<int64_t>(bytes));
      data.segmentPool.freeSegmentInPool(index);
      return true;
    }
    if (present > 0) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "partially downloaded bytes for segment %d is %d", static_cast<int>(index),
                static_cast<int>(present));
      if (!segment->allocateBuffer(bytes)) {
        result = DLE_REQUEST_FAILED;
        return false;
      }
      uint64_t read = 0;
      // The present bytes are read back from the output file, so the buffer holds the segment from
      // its first byte and the job continues after them.
      if (data.outputFile.readAt(index * size, segment->buffer.get(), present, &read) && read == present) {
        segment->bytesAlreadyOnDisk += present;
      } else {
        // What cannot be read back is fetched again.
        present = 0;
      }
    }
    if (!data.jobPool.createAndAddDownloadingJob(segment, static_cast<int32_t>(index), present, false)) {
      data.segmentPool.freeSegmentInPool(index);
      result = DLE_REQUEST_FAILED;
      // Returns true so the scan goes on; the failure stays in result.
      return true;
    }
    ++jobs;
    return true;
  };

  for (uint64_t i = 0; i < full; ++i) {
    uint64_t present = 0;
    // A failed read of the record ends the resume set-up, and runThisThread then falls back to a
    // fresh one.
    if (!data.quenorFile.readEntryWithin(i, size, present)) return DLE_REQUEST_FAILED;
    if (!queueSegment(i, size, present, "failed to create a new segment")) return DLE_REQUEST_FAILED;
  }
  if (full * size < length) {
    const uint64_t last = length - full * size;
    uint64_t present = 0;
    if (!data.quenorFile.readEntryWithin(full, size, present)) return DLE_REQUEST_FAILED;
    // A record for the shorter last segment counts as complete when it equals that segment's
    // length, a full segment size or the whole length; any other larger value counts as nothing.
    // For length 2500000 and size 1000000, the last segment is 500000: 1000000 means done, 700000
    // means start over, 200000 resumes.
    if (present == last || present == size || present == length) {
      present = last;
    } else if (present > last) {
      present = 0;
    }
    if (!queueSegment(full, last, present, "failed to create the last segment")) return DLE_REQUEST_FAILED;
  }
  DownloadProgress progress = data.progress();
  // A progress event right away shows what the record restored, before any worker runs.
  data.send<EVENT_PROGRESS>(progress);
  engineLog(zuvu::LOG_LEVEL_TRACE, "number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
  data.pendingSegmentCount = jobs;
  return result;
}

// ---- Pause, resume, terminate, stop ----

void FileDownloadManager::pauseThreads() {
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  // PAUSE_REQUESTED is visible while the threads are paused one by one; PAUSED follows once all
  // are.
  state_ = MANAGER_PAUSE_REQUESTED;
  pool_.pauseAllThreads();
  if (serializer_) serializer_->pause();
  state_ = MANAGER_PAUSED;
  setStatus(STATUS_PAUSED);
  data_->clearProgressForSingleStream();
}

int32_t FileDownloadManager::pause() {
  std::lock_guard<EngineMutex> guard(lock_);
  if (!initialized_) return DLE_NOT_INITIALIZED;
  if (state_.load() != MANAGER_RUNNING) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "DLE is not running. so, cannot pause it now");
    return DLE_NOT_RUNNING;
  }
  pauseThreads();
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::resume() {
  // Reads initialized_ and state_ before taking lock_. A download that is not paused returns
  // success without any change.
  if (!initialized_) return DLE_NOT_INITIALIZED;
  data_->refreshSession();
  const int32_t current = state_.load();
  if (current != MANAGER_PAUSED && current != MANAGER_PAUSE_REQUESTED) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "dle is not paused. So, no need to resume");
    return DLE_SUCCESS;
  }
  std::lock_guard<EngineMutex> guard(lock_);
  auto stored = data_->responseHeaders.find(kEtagHeader);
  // Only a stored, non-empty ETag makes resume ask the server again. A different value returns
  // DLE_FILE_CHANGED, and the run stays paused.
  if (stored != data_->responseHeaders.end() && !stored->second.empty()) {
    const std::string previous = stored->second;
    std::string fresh;
    if (!fetchETAGValueFromServer(fresh)) return DLE_REQUEST_FAILED;
    if (fresh != previous) {
      engineLog(zuvu::LOG_LEVEL_TRACE,
                "The new ETAG (%s) is different from the previous ETAG value (%s). So, the current download is "
                "invalid.",
                fresh.c_str(), previous.c_str());
      data_->setLastError(DLE_ERROR_FILE_CHANGED,
                          "The file has changed on the server. Please close this workflow and try again.", 0, false);
      data_->setLastErrorAction(ACTION_FILE_CHANGED);
      return DLE_FILE_CHANGED;
    }
  }
  // controlLock_ is taken inside lock_, in the same order as pause.
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  state_ = MANAGER_RUNNING;
  pool_.resumeActiveThreads();
  if (serializer_) serializer_->resume();
  setStatus(STATUS_RUNNING);
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::terminate() {
  if (!initialized_) return DLE_NOT_INITIALIZED;
  // Takes no lock_ and leaves initialized_ set, so runThisThread can start a new run from the idle
  // state this leaves.
  return terminateLocked();
}

int32_t FileDownloadManager::terminateLocked() {
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  state_ = MANAGER_TERMINATING;
  // Workers go first, then the serializer; the shared data is closed only after both.
  pool_.closeAllThreads();
  if (serializer_) {
    if (!serializer_->stop()) engineLog(zuvu::LOG_LEVEL_TRACE, "Failed to terminate the file serializer thread.");
    engineLog(zuvu::LOG_LEVEL_TRACE, "waiting to terminate file serializer job");
    serializer_->closeThread();
    serializer_.reset();
  }
  data_->close();
  // Idle makes the supervising loop leave at its next check.
  state_ = MANAGER_IDLE;
  setStatus(STATUS_IDLE);
  return DLE_SUCCESS;
}

int32_t FileDownloadManager::stop() {
  std::lock_guard<EngineMutex> guard(lock_);
  if (initialized_) stopSteps();
  return DLE_SUCCESS;
}

void FileDownloadManager::stopSteps() {
  // The file-download thread never takes lock_, so joining it here cannot wait on ourselves;
  // it leaves its loop at the stop request.
  // Called on the file-download thread itself (from an intercept), the thread stays joinable
  // and leaves its loop once the state is idle; the next run or the destructor joins it, so
  // it never outlives this object.
  stopRequested_ = true;
  // Joining may throw std::system_error, which is logged, and the stop goes on.
  try {
    joinEndedFileThread();
  } catch (const std::system_error&) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to join with the current worker thread");
  }
  const int32_t current = state_.load();
  // A finished or already torn-down run skips the terminate; every other state, paused and
  // error-stopped included, is terminated first.
  if (current != MANAGER_COMPLETE && current != MANAGER_IDLE && current != MANAGER_TERMINATING &&
      current != MANAGER_RENAME_FAILED) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "download is not complete and hence stopping the download now");
    terminateLocked();
  }
  {
    std::lock_guard<std::recursive_mutex> control(controlLock_);
    // Runs whatever the state, so threads, queued jobs and data go even when the terminate above
    // was skipped.
    pool_.closeAllThreads();
    if (serializer_) {
      serializer_->stop();
      serializer_->closeThread();
      serializer_.reset();
    }
    // Queued jobs point into the segments: both go together.
    data_->jobPool.clear();
    data_->close();
  }
  // After a stop, the remote size counts as not fetched.
  data_->remoteSizeFetched = false;
  state_ = MANAGER_IDLE;
  setStatus(STATUS_IDLE);
  initialized_ = false;
  stopRequested_ = false;
}

// ---- The file-download thread ----

bool FileDownloadManager::waitSliced(int64_t milliseconds) {
  // A wait of 250 ms sleeps 100, 100 and 50 ms, checking the stop flag before each slice; true
  // means the whole wait passed without a stop.
  for (int64_t waited = 0; waited < milliseconds; waited += kWaitSliceMs) {
    if (stopRequested_.load()) return false;
    compat::sleepMs(std::min(kWaitSliceMs, milliseconds - waited));
  }
  return !stopRequested_.load();
}

void FileDownloadManager::fileDownloadThread() {
  // Lives on this thread's stack, so the adaptive state starts over with each run.
  AdaptiveThreadCount adaptive(*this);
  const bool singleStream = data_->settings.isSingleStreamFileDownload;
  const bool fastAdaptive = data_->settings.preferences.useAdaptiveAlgorithm;
  int tick = 0;
  while (!stopRequested_.load()) {
    const int32_t current = state_.load();
    // Idle or terminating means the run was already torn down, so the loop leaves without
    // finishing the download.
    if (current == MANAGER_TERMINATING || current == MANAGER_IDLE) break;
    tick = (tick + 1) % kTicksPerCycle;
    compat::sleepMs(kTickMs);
    // Progress goes out at ticks 0, 20, 40, 60 and 80, about five times a second.
    if (tick % kProgressTicks == 0 && initialized_) sendProgress();
    if (tick == kStatisticsTick) sendStatistics();
    int32_t requested = MANAGER_PAUSE_REQUESTED;
    // Confirms a pause request made elsewhere; compare-exchange changes the state only while it
    // still reads PAUSE_REQUESTED, so a resume made meanwhile is kept.
    if (state_.compare_exchange_strong(requested, MANAGER_PAUSED)) setStatus(STATUS_PAUSED);
    if (state_.load() == MANAGER_PAUSED) {
      // Paused ticks skip completion, errors, hangs and adaptation; progress and statistics, sent
      // above, still go out.
      compat::sleepMs(kPausedTickMs);
      continue;
    }
    // Accepted segments lower the pending count in their serialization job, so zero means every
    // segment is written and accepted.
    if (data_->pendingSegmentCount.load() == 0) {
      endOfDownload();
      break;
    }
    // True means the run has ended, through a fatal error or a stop during a wait.
    if (tick % kErrorTicks == 0 && handleErrors()) break;
    if (tick == kHangTick && !singleStream) detectHangs();
    // The fast algorithm adapts three times per cycle, the other once; a single-stream download
    // has one job, so there is no thread count to adapt.
    if (!singleStream && (fastAdaptive ? (tick == 33 || tick == 66 || tick == 99) : tick == 50))
      adaptive.adjustThreadCount();
  }
}

void FileDownloadManager::sendProgress() {
  DownloadProgress progress = data_->progress();
  data_->send<EVENT_PROGRESS>(progress);
}

void FileDownloadManager::sendStatistics() {
  QueueStatistics queues;
  queues.segmentsToWrite = data_->jobPool.getJobCount(SERIALIZATION_QUEUE);
  queues.activeWorkers = pool_.activeCount();
  queues.segmentsToDownload = data_->jobPool.getJobCount(DOWNLOAD_QUEUE);
  data_->send<EVENT_QUEUE_STATISTICS>(queues);
  // Ids without an activity record are skipped.
  for (int32_t id = 0; id < threadCount_; ++id) {
    ThreadActivity* record = data_->threadActivity(id);
    if (!record) continue;
    ThreadStatistics thread;
    thread.workerId = id;
    thread.workerState = pool_.threadState(id);
    thread.bytesReceived = record->bytesReceived.load();
    data_->send<EVENT_THREAD_STATISTICS>(thread);
  }
}

bool FileDownloadManager::handleErrors() {
  DleErrorInfo classified;
  int32_t errorType = 0;
  // Takes one queued error already classified into an action; errorType lets a pause drop the
  // other errors of that type.
  const int32_t action = data_->takeNextError(classified, errorType);
  if (action == ACTION_NONE) return false;
  data_->clearProgressForSingleStream();
  switch (action) {
    case ACTION_PAUSE:
      // The run stays alive for the client to resume; the other queued errors of the same type are
      // dropped.
      pauseThreads();
      data_->dropErrors(errorType);
      data_->storeLastError(classified);
      data_->notifyLastError();
      return false;
    case ACTION_RETRY:
      engineLog(zuvu::LOG_LEVEL_INFO,
                "some intermittent error. Retrying now. Error code is %d and error type is %d",
                static_cast<int>(classified.errorCode), classified.errorType);
      // Only logged; the loop carries on.
      return false;
    case ACTION_WAIT:
      // A stop during the wait ends the loop; otherwise the active workers are resumed once the
      // wait is over.
      if (!waitSliced(classified.waitSeconds * 1000)) return true;
      engineLog(zuvu::LOG_LEVEL_INFO,
                "some intermittent error. Retrying now (after wait). Error code is %d and error type is %d",
                static_cast<int>(classified.errorCode), classified.errorType);
      pool_.resumeActiveThreads();
      return false;
    case ACTION_FATAL: {
      // The run is torn down before the server is asked whether the file changed.
      terminateLocked();
      // When HEAD requests are allowed, a changed ETag, or a failed request for it, deletes the
      // partial files and turns the reported error into a file-changed one.
      if (!data_->noHeadRequest && isFileChangedOnServer()) {
        {
          std::lock_guard<std::recursive_mutex> control(controlLock_);
          data_->cleanUpFiles();
          state_ = MANAGER_IDLE;
        }
        classified.errorType = DLE_ERROR_FILE_CHANGED;
        classified.action = ACTION_FILE_CHANGED;
        classified.userRetryable = false;
        classified.message = "Bits have changed on the server. All files should be downloaded again now";
      }
      engineLog(zuvu::LOG_LEVEL_TRACE, "Fatal error has occurred. Error code is %d and error type is %d",
                static_cast<int>(classified.errorCode), classified.errorType);
      setStatus(STATUS_ERROR_STOPPED);
      data_->storeLastError(classified);
      data_->notifyLastError();
      // Set after terminateLocked left the state idle, so a new start is refused until stop resets
      // it.
      state_ = MANAGER_ERROR_STOPPED;
      return true;
    }
    default:
      return false;
  }
}

void FileDownloadManager::detectHangs() {
  const int64_t now = nowSeconds();
  for (int32_t id = 0; id < threadCount_; ++id) {
    ThreadActivity* record = data_->threadActivity(id);
    if (!record || !record->active.load()) continue;
    const int64_t lastData = record->lastDataTime.load();
    // A job that has received nothing yet is timed from when it started.
    const int64_t reference = lastData != 0 ? lastData : record->jobStartTime.load();
    if (now - reference > kHungJobSeconds) {
      engineLog(zuvu::LOG_LEVEL_INFO,
                "Canceling the job for thread %d. The thread seems to be hanged since no activity for the last %ld "
                "seconds. time reported is %ld",
                id, static_cast<long>(now - reference), static_cast<long>(reference));
      pool_.terminateCurrentJob(id);
      // The count grows with each hung job. A thread checked later that has received data and is
      // not hung resets it, so only hangs without data in between reach the limit.
      ++deadConnectionCount_;
    } else if (lastData != 0) {
      deadConnectionCount_ = 0;
    }
  }
  if (deadConnectionCount_ > kMaxDeadConnections) {
    engineLog(zuvu::LOG_LEVEL_INFO, "dead connections count reached maximum limit of %d", kMaxDeadConnections);
    EngineError dead;
    dead.errorType = ERROR_DEAD_CONNECTIONS;
    dead.errorCode = 503;
    dead.message =
        "Dead connections maximum limit reached. Either the server is not responding or the network bandwidth is "
        "too low. Try after some time.";
    data_->reportError(dead);
    // The counter starts over, so the next report needs a new run of hangs.
    deadConnectionCount_ = 0;
  }
}

bool FileDownloadManager::fetchETAGValueFromServer(std::string& etag) {
  HttpCommunicator communicator(&data_->httpSession, &data_->settings);
  communicator.initialize(&data_->httpSession, &data_->settings);
  // A separate HEAD-call path, when set, is asked instead of the download path.
  const std::string& path =
      data_->settings.headCallPath.empty() ? data_->settings.serverPath : data_->settings.headCallPath;
  if (!communicator.createAndSendRequest(path)) {
    engineLog(zuvu::LOG_LEVEL_TRACE,
              "fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
    data_->classifyIntoLastError(communicator.getLastError());
    return false;
  }
  communicator.getResponseHeaderValue(kEtagHeader, etag);
  return true;
}

bool FileDownloadManager::isFileChangedOnServer() {
  std::string fresh;
  // A failed request counts as a change.
  if (!fetchETAGValueFromServer(fresh)) return true;
  auto stored = data_->responseHeaders.find(kEtagHeader);
  // No stored ETag compares as empty, so any ETag from the server counts as a change.
  const std::string previous = stored == data_->responseHeaders.end() ? std::string() : stored->second;
  return fresh != previous;
}

void FileDownloadManager::endOfDownload() {
  if (initialized_) sendProgress();
  sendStatistics();
  // The flush runs while the resume record still describes the file, so the only steps after
  // which an interrupted download starts again from its first byte are the close and the rename.
  if (!data_->outputFile.sync())
    engineLog(zuvu::LOG_LEVEL_WARN, "failed to flush the downloaded file before its resume record is deleted");
  // Once the record is gone, a later start has nothing to resume from.
  if (!data_->quenorFile.deleteFile())
    engineLog(zuvu::LOG_LEVEL_TRACE, "[WARN]: Failed to delete the quenor file. May be due to some unclosed handle.");
  // Threads and files are closed before the rename; the state stays idle until the final state is
  // published below.
  terminateLocked();

  auto encoding = data_->responseHeaders.find(kContentEncodingHeader);
  // Decompression happens only in single-stream mode with a gzip Content-Encoding; ranged
  // downloads are always renamed.
  const bool gzipped = data_->settings.isSingleStreamFileDownload && encoding != data_->responseHeaders.end() &&
                       encoding->second == "gzip";
  bool done = false;
  if (gzipped) {
    engineLog(zuvu::LOG_LEVEL_INFO, "gzip encoding received in respose header. Going to unzip...");
    done = data_->gunzipToFinalName(std::string());
  } else {
    engineLog(zuvu::LOG_LEVEL_INFO, "No encoding received in respose header. Going to rename...");
    done = data_->renameToFinalName(std::string());
    for (int attempt = 0; !done && attempt < kRenameRetries; ++attempt) {
      // The failed attempt's error is cleared before the next try, so only the last failure
      // remains.
      data_->storeLastError(DleErrorInfo());
      compat::sleepMs(kRenameRetryWaitMs);
      // A stop ends the retries early and leaves a rename failure.
      if (stopRequested_.load()) break;
      engineLog(zuvu::LOG_LEVEL_INFO, "Renaming the file failed... retrying attempt: (%d)", attempt);
      done = data_->renameToFinalName(std::string());
    }
  }
  if (done) {
    std::string path = data_->settings.targetFolder + data_->settings.fileName;
    data_->send<EVENT_FILE_COMPLETE>(path);
    setStatus(STATUS_COMPLETE);
    engineLog(zuvu::LOG_LEVEL_INFO, "File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
              compat::addressForLog(data_->settings.serverFullPath).c_str(),
              static_cast<ull>(data_->progress().bytesOnDisk),
              getElapsedMilliseconds(startSeconds_, startMicroseconds_));
  } else {
    engineLog(zuvu::LOG_LEVEL_ERROR, "An error has occurred while renaming the temporary named downloaded file.");
    setStatus(STATUS_RENAME_FAILED);
    data_->notifyLastError();
  }
  sendProgress();
  // Published after the last event: a client that sees the end may let its intercepts go.
  state_ = done ? MANAGER_COMPLETE : MANAGER_RENAME_FAILED;
}

// ---- AdaptiveTarget ----

int32_t FileDownloadManager::activeThreadCount() { return pool_.activeCount(); }
// The most is the number of workers created, which runThisThread capped at the number of pending
// segments.
int32_t FileDownloadManager::allowedThreadCount() { return threadCount_; }
bool FileDownloadManager::adaptiveThreadCount() { return data_->settings.adaptiveThreadCount; }
// The length of the serialization queue stands for the writes waiting.
int32_t FileDownloadManager::waitingWrites() { return data_->jobPool.getJobCount(SERIALIZATION_QUEUE); }
uint64_t FileDownloadManager::bytesReceived() { return data_->bytesReceived.load(); }
void FileDownloadManager::activateNextThread() { pool_.activateNextThread(); }
void FileDownloadManager::deactivateLastThread() { pool_.deactivateLastThread(); }
void FileDownloadManager::reportAdaptiveStatistics(AdaptiveStatistics& statistics) {
  data_->send<EVENT_ADAPTIVE_STATISTICS>(statistics);
}

}  // namespace zure

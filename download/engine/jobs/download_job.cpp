/*
 * Runs one HTTP transfer into memory buffers and hands the received byte ranges to serialization
 * jobs for writing. In segment mode the job fetches the rest of one ranged segment; otherwise it
 * streams the whole body into a chain of pool segments. execute first settles a pause or stop that
 * arrived before the run, then picks the mode, and finally maps how the run ended to a JobOutcome
 * using jobState_ and the communicator's last error. offsetInSegment_ counts bytes in the current
 * buffer, serializedOffset_ counts those already handed over, and pendingBytes_ counts those in
 * between. Each segment is validated through EVENT_SEGMENT_DOWNLOADED before its final hand-over.
 */
#include "download/engine/jobs/download_job.h"

#include "compat/platform/clock.h"
#include "download/engine/data/download_global_data.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/net/http_communicator.h"
#include "download/engine/records/segment_event.h"
#include "download/engine/segments/segment.h"

namespace zure {
namespace {

// This pause comes before each read unless velmoDownload is set. velmoDownload also makes segment
// mode hand the whole segment over once, at the end, instead of in chunks.
constexpr int64_t kReadPauseMs = 10;
// Poll interval used while segments of an earlier whole-file run still wait to be written.
constexpr int64_t kWriteRoomPollMs = 10;
// This reply from the EVENT_SEGMENT_DOWNLOADED handler rejects the segment's size; any other
// non-zero reply is a plain validation failure.
constexpr int64_t kSegmentSizeRejected = -3;
constexpr const char* kWrongPlaceLine =
    "segment's (start Download Address) is greater than file part download preference's (start Download Address "
    "that mean data will be written at wrong location.";

// Returns whole seconds of the steady clock, used only for the whole-file inactivity timeout.
int64_t nowSeconds() { return compat::steadyMs() / 1000; }

// PAUSING is left out: a pausing read loop ends through its RUNNING_STATE condition instead.
bool isStopRequested(int32_t state) { return state == STOPPING_STATE || state == STOPPED_STATE; }

}  // namespace

DownloadJob::DownloadJob(int32_t jobId) : BaseJob(jobId), communicator_(std::make_unique<HttpCommunicator>()) {}

DownloadJob::~DownloadJob() = default;

// Both the next request and the first hand-over start at offsetInSegment, so a resumed segment
// fetches only its remaining bytes; nothing is pending yet.
bool DownloadJob::initialize(DownloadGlobalData* download, Segment* segment, uint64_t offsetInSegment) {
  if (!download || !segment) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "DownloadJob::initialize : invalid parameters");
    return false;
  }
  download_ = download;
  segment_ = segment;
  offsetInSegment_ = offsetInSegment;
  serializedOffset_ = offsetInSegment;
  pendingBytes_ = 0;
  terminated_ = false;
  return true;
}

bool DownloadJob::terminateJob() {
  int32_t state = jobState_.load();
  if (state == STOPPED_STATE || state == COMPLETED_STATE) {
    setJobState(STOPPED_STATE);
    return true;
  }
  engineLog(zuvu::LOG_LEVEL_TRACE, "forcing to terminate the download job (%d)", jobId_);
  // terminated_ keeps the read paths from reporting the cancelled connection's error. The loop
  // below then stores STOPPING unless the worker reached STOPPED or COMPLETED concurrently.
  terminated_ = true;
  // The state goes first so that the interrupted read step is seen as a cancellation.
  while (state != STOPPED_STATE && state != COMPLETED_STATE && !jobState_.compare_exchange_weak(state, STOPPING_STATE)) {
  }
  communicator_->cancelAndClose();
  return true;
}

// Rewinds to the segment's start and also clears the segment's progress counters, so the next run
// fetches the whole segment again; the buffer itself is not touched.
bool DownloadJob::resetJob() {
  offsetInSegment_ = 0;
  pendingBytes_ = 0;
  serializedOffset_ = 0;
  if (segment_) {
    segment_->bytesAlreadyOnDisk = 0;
    segment_->bytesDone = 0;
  }
  terminated_ = false;
  return true;
}

// Used in whole-file mode. It takes the next pool slot, sets its range and asks for a buffer of
// size bytes, passing takeBuffer a check that turns true once the job is no longer RUNNING. The
// output pointer is written only on success.
bool DownloadJob::getNewSegment(uint64_t start, uint64_t index, uint64_t size, Segment** segment) {
  Segment* fresh = nullptr;
  if (!download_->segmentPool.createNextSegmentInPool(index, &fresh) || !fresh) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  fresh->set(start, size, index);
  if (!fresh->takeBuffer(size, [this] { return jobState() != RUNNING_STATE; })) return false;
  *segment = fresh;
  return true;
}

// Drops the segment's progress and the connection so that the JOB_FAILED retry starts the segment
// from zero.
int32_t DownloadJob::failRun() {
  offsetInSegment_ = 0;
  segment_->bytesAlreadyOnDisk = 0;
  segment_->bytesDone = 0;
  communicator_->cancelAndClose();
  return JOB_FAILED;
}

void DownloadJob::reportCommunicatorError() { download_->reportError(communicator_->getLastError()); }

// Queues a write of length buffer bytes from dataOffset to fileOffset, which is relative to
// downloadStart. A segment starting before downloadStart would make the callers' unsigned
// subtraction wrap, so it is refused first. failureLine is a format with one %d for the job id.
bool DownloadJob::handOver(uint64_t dataOffset, uint64_t length, uint64_t fileOffset, bool isFinal,
                           const char* failureLine) {
  if (segment_->firstOffset < download_->downloadStart) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "%s", kWrongPlaceLine);
    engineLog(zuvu::LOG_LEVEL_ERROR, failureLine, jobId_);
    return false;
  }
  if (!download_->jobPool.createAndAddSerializationJob(segment_, jobId_, dataOffset, length, fileOffset, isFinal)) {
    engineLog(zuvu::LOG_LEVEL_ERROR, failureLine, jobId_);
    return false;
  }
  return true;
}

// Reply 0 accepts the held bytes. kSegmentSizeRejected is reported as an unreachable server with
// the size-rejected code; any other reply is reported as a validation failure. Either way the
// segment's counters are cleared and false is returned.
bool DownloadJob::validateSegment(uint64_t bytesHeld) {
  HeldSegmentEvent held{{segment_->size, segment_->index, segment_->buffer.get()}, bytesHeld};
  const int32_t reply = download_->send<EVENT_SEGMENT_DOWNLOADED>(held);
  if (reply == 0) return true;
  EngineError rejected;
  rejected.segmentIndex = static_cast<int64_t>(segment_->index);
  if (reply == kSegmentSizeRejected) {
    rejected.errorType = ERROR_HTTP_SERVER_UNREACHABLE;
    rejected.errorCode = ENGINE_CODE_SEGMENT_SIZE_REJECTED;
    engineLog(zuvu::LOG_LEVEL_ERROR, "download job: failed to validate the size for the segment(%d)",
              static_cast<int>(segment_->index));
  } else {
    rejected.errorType = ERROR_SEGMENT_VALIDATION_FAILURE;
    rejected.errorCode = ENGINE_CODE_SEGMENT_REJECTED;
    engineLog(zuvu::LOG_LEVEL_ERROR, "download job: failed to validate the segment (%d)",
              static_cast<int>(segment_->index));
  }
  download_->reportError(rejected);
  segment_->bytesAlreadyOnDisk = 0;
  segment_->bytesDone = 0;
  return false;
}

int32_t DownloadJob::execute(int32_t threadIndex) {
  // Cleared for this run, so a terminate from an earlier run does not hide this run's errors.
  terminated_ = false;
  // A pause or stop may arrive between taking the job and running it.
  int32_t state = jobState_.load();
  for (;;) {
    if (state == PAUSING_STATE) {
      setJobState(STOPPED_STATE);
      return JOB_PAUSED;
    }
    if (state == STOPPING_STATE) {
      setJobState(STOPPED_STATE);
      return JOB_CANCELLED;
    }
    // Any other state, IDLE and PAUSED included, becomes RUNNING; a failed exchange reloads state
    // and checks it again.
    if (jobState_.compare_exchange_weak(state, RUNNING_STATE)) break;
  }
  threadIndex_ = threadIndex;
  communicator_->initialize(&download_->httpSession, &download_->settings);

  // A segment whose held bytes already pass lastOffset needs no request. For example, firstOffset
  // 1000, lastOffset 1999 and offsetInSegment_ 1000 give 2000 > 1999, so the whole buffer is
  // handed over as final. A lastOffset of 0 skips this check and leads to whole-file mode.
  if (segment_->lastOffset != 0 && segment_->firstOffset + offsetInSegment_ > segment_->lastOffset) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "segment (%d)is already downloaded. marking it complete",
              static_cast<int>(segment_->index));
    setJobState(STOPPED_STATE);
    if (segment_->firstOffset < download_->downloadStart) {
      engineLog(zuvu::LOG_LEVEL_TRACE, "%s", kWrongPlaceLine);
      engineLog(zuvu::LOG_LEVEL_TRACE, "failed to create a serialization job");
      return failRun();
    }
    if (!download_->jobPool.createAndAddSerializationJob(segment_, jobId_, 0, segment_->size,
                                                         segment_->firstOffset - download_->downloadStart, true)) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a serialization job");
      return failRun();
    }
    return JOB_DONE;
  }

  // Segment mode needs a range (lastOffset set) and a multi-stream download; otherwise the job
  // streams the whole file into new segments.
  const bool segmentMode = segment_->lastOffset != 0 && !download_->settings.isSingleStreamFileDownload;
  bool complete = false;
  // A buffer comes from the file's bounded pool before the request goes out, so memory stays
  // bounded when the disk is slower than the network and no connection idles while it waits.
  if (!segmentMode || segment_->buffer ||
      segment_->takeBuffer(segment_->size, [this] { return jobState() != RUNNING_STATE; })) {
    // These calls are made with this worker's index around the transfer; jobEnded runs whether or
    // not the transfer completed.
    download_->jobStarted(threadIndex);
    complete = segmentMode ? downloadAllPendingBytesForOneSegment() : downloadAllPendingBytesForWholeFile();
    download_->jobEnded(threadIndex);
  }

  if (complete) {
    setJobState(COMPLETED_STATE);
    return JOB_DONE;
  }
  // The state after the run tells a requested pause or stop apart from a real failure; neither of
  // those is classified as an error.
  state = jobState();
  if (state == PAUSING_STATE) {
    engineLog(zuvu::LOG_LEVEL_TRACE, "the download job (%d) is PAUSED", jobId_);
    setJobState(STOPPED_STATE);
    communicator_->cancelAndClose();
    return JOB_PAUSED;
  }
  if (state == STOPPING_STATE || state == STOPPED_STATE) {
    setJobState(STOPPED_STATE);
    engineLog(zuvu::LOG_LEVEL_INFO, "the download job (%d) is cancelled", jobId_);
    communicator_->cancelAndClose();
    return JOB_CANCELLED;
  }
  setJobState(STOPPED_STATE);
  const EngineError error = communicator_->getLastError();
  // These two codes only lower the log level of the failure line.
  const bool quiet = error.errorCode == 12007 || error.errorCode == 12029;
  engineLog(quiet ? zuvu::LOG_LEVEL_TRACE : zuvu::LOG_LEVEL_ERROR,
            "the download job (%d) failed to execute. The job state is STOPPED_STATE ", jobId_);
  // These error types end retries: ERROR_STATE keeps the job from being queued again. A back-off
  // returns JOB_PAUSED so the job is queued at the front; every other type is a retryable
  // JOB_FAILED.
  switch (error.errorType) {
    case 4:
    case ERROR_HTTP_FATAL:
    case ERROR_HTTP_NOT_FOUND:
    case ERROR_HTTP_AUTHENTICATION:
      setJobState(ERROR_STATE);
      engineLog(zuvu::LOG_LEVEL_ERROR, "the download job (%d) failed to execute. The job state is ERROR_STATE ",
                jobId_);
      break;
    case http_backoff_error:
      setJobState(PAUSED_STATE);
      engineLog(zuvu::LOG_LEVEL_ERROR, "the download job (%d) failed to execute. The job state is PAUSED_STATE ",
                jobId_);
      communicator_->cancelAndClose();
      return JOB_PAUSED;
    default:
      break;
  }
  communicator_->cancelAndClose();
  return JOB_FAILED;
}

// Fetches firstOffset+offsetInSegment_ through lastOffset into the buffer at offsetInSegment_.
// Without velmoDownload, each run of kSerializationChunkBytes or more pending bytes is handed over
// as a partial write, and the tail goes with the final hand-over after validation. With
// velmoDownload nothing is handed over until the whole segment is validated.
bool DownloadJob::downloadAllPendingBytesForOneSegment() {
  if (!communicator_->initHttpDownload(segment_->firstOffset + offsetInSegment_, segment_->lastOffset)) {
    // A terminate cancels the request, so the error it causes is not reported.
    if (!terminated_) reportCommunicatorError();
    engineLog(zuvu::LOG_LEVEL_TRACE, "downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%d)",
              jobId_);
    return false;
  }
  if (segment_->bytesAlreadyOnDisk == 0 && !segment_->allocateBuffer(segment_->size)) return false;
  if (isStopRequested(jobState())) return false;

  const bool velmo = download_->settings.preferences.velmoDownload;
  // The segment's position in the output file, relative to where this download starts.
  const uint64_t fileBase = segment_->firstOffset - download_->downloadStart;
  uint64_t remaining = segment_->size - offsetInSegment_;
  bool complete = false;
  bool failed = false;
  while (jobState() == RUNNING_STATE && !complete && !failed) {
    if (!velmo) compat::sleepMs(kReadPauseMs);
    uint64_t got = 0;
    const int32_t result =
        communicator_->downloadRemainingData(segment_->buffer.get() + offsetInSegment_, got, remaining);
    // bytesReceived counts every byte read, before the result is checked; addReceivedBytes counts
    // only bytes handed over.
    if (got > 0) download_->dataReceived(threadIndex_);
    download_->bytesReceived.fetch_add(got);
    if (result == HTTP_MORE_DATA_AVAILABLE) {
      offsetInSegment_ += got;
      pendingBytes_ += got;
      remaining -= got;
      // pendingBytes_ may exceed the threshold; the whole pending run is handed over, after which
      // serializedOffset_ equals offsetInSegment_.
      if (!velmo && pendingBytes_ >= kSerializationChunkBytes) {
        if (!handOver(serializedOffset_, pendingBytes_, fileBase + serializedOffset_, false,
                      "failed to create a partial serialization job for download job(%d)")) {
          failed = true;
        } else {
          download_->addReceivedBytes(threadIndex_, static_cast<int64_t>(pendingBytes_));
          serializedOffset_ += pendingBytes_;
          pendingBytes_ = 0;
        }
      }
    } else if (result == HTTP_DATA_COMPLETE) {
      offsetInSegment_ += got;
      pendingBytes_ += got;
      remaining -= got;
      complete = true;
      if (offsetInSegment_ != segment_->size) {
        // A body that ended early would leave a hole in the file: fetch the segment again.
        EngineError shortBody;
        shortBody.errorType = ERROR_HTTP_BAD_RESPONSE;
        shortBody.message = "The response ended before the segment was complete.";
        download_->reportError(shortBody);
        engineLog(zuvu::LOG_LEVEL_ERROR, "error in downloading by job (%d)", jobId_);
        complete = false;
        failed = true;
      } else if (!validateSegment(offsetInSegment_)) {
        complete = false;
      } else {
        // velmo hands over the segment from 0 because nothing went out before; otherwise only the
        // tail since the last partial hand-over is handed over.
        const bool handed = velmo ? handOver(0, segment_->size, fileBase, true,
                                             "failed to create the last chunk serialization job for download job(%d)")
                                  : handOver(serializedOffset_, pendingBytes_, fileBase + serializedOffset_, true,
                                             "failed to create the last chunk serialization job for download job(%d)");
        if (!handed) {
          complete = false;
          failed = true;
        } else {
          download_->addReceivedBytes(threadIndex_, static_cast<int64_t>(pendingBytes_));
          serializedOffset_ += pendingBytes_;
          pendingBytes_ = 0;
        }
      }
    } else {
      // A pause or terminate closes the connection, so the read failure it causes is not reported
      // as an error.
      if (!terminated_ && jobState() != PAUSING_STATE) {
        engineLog(zuvu::LOG_LEVEL_TRACE, "error in downloading by job (%d)", jobId_);
        reportCommunicatorError();
      }
      failed = true;
    }
    // A stop ends the loop even after a completing step, and complete is returned as it stands.
    if (isStopRequested(jobState())) break;
  }
  return complete;
}

// Runs when the body cannot be split. A single request is cut into segments of
// preferences.segmentSize, numbered from 0 by pool index. Each full segment is validated and
// handed over as a final write at serializedOffset_, which is its position in the file. A read
// loop with no data for kWholeFileTimeoutSeconds, and no end or read failure, fails the run with a
// timeout error.
bool DownloadJob::downloadAllPendingBytesForWholeFile() {
  engineLog(zuvu::LOG_LEVEL_TRACE, "Inside downloadAllPendingBytesForWholeFile API");
  // Whole-file runs always restart at byte 0, so every counter is cleared.
  resetJob();
  // Segments of an earlier run must be written before their slots are used again.
  while (download_->jobPool.segmentsAwaitingWrite() > 0) {
    if (jobState() != RUNNING_STATE) return false;
    compat::sleepMs(kWriteRoomPollMs);
  }
  if (!communicator_->initHttpDownloadForWholeFile()) {
    if (!terminated_) reportCommunicatorError();
    engineLog(zuvu::LOG_LEVEL_TRACE, "failed to init the http downloader for download job(%d)", jobId_);
    return false;
  }
  download_->dataReceived(threadIndex_);
  const uint64_t chunk = download_->settings.preferences.segmentSize;
  Segment* current = nullptr;
  if (!getNewSegment(0, 0, chunk, &current)) return false;
  segment_ = current;
  uint64_t index = 0;
  int64_t lastDataTime = nowSeconds();
  const bool velmo = download_->settings.preferences.velmoDownload;
  uint64_t remaining = chunk;
  bool complete = false;
  bool failed = false;
  while (jobState() == RUNNING_STATE && !complete && !failed) {
    if (!velmo) compat::sleepMs(kReadPauseMs);
    uint64_t got = 0;
    const int32_t result =
        communicator_->downloadRemainingData(segment_->buffer.get() + offsetInSegment_, got, remaining);
    download_->dataReceived(threadIndex_);
    if (got > 0) {
      lastDataTime = nowSeconds();
    } else if (result != HTTP_READ_FAILED && result != HTTP_DATA_COMPLETE &&
               nowSeconds() - lastDataTime >= kWholeFileTimeoutSeconds) {
      engineLog(zuvu::LOG_LEVEL_ERROR, "Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
      EngineError timeout;
      timeout.errorType = http_timeout_error;
      timeout.errorCode = 60;
      timeout.message = "Either the server is not responding or the network bandwidth is too low. Try after some time.";
      download_->reportError(timeout);
      failed = true;
      break;
    }
    if (result == HTTP_MORE_DATA_AVAILABLE) {
      // A read without data, still inside the timeout, simply tries again.
      if (got == 0) continue;
      pendingBytes_ += got;
      offsetInSegment_ += got;
      remaining -= got;
      // Keeps filling until the buffer is full. For example, with segmentSize 4194304, reads of
      // 3000000 and 1194304 bytes bring remaining to 0 and trigger validation.
      if (remaining > 0) continue;
      if (!validateSegment(pendingBytes_)) {
        failed = true;
        continue;
      }
      // Counted before the hand-over: the serializer may write the segment at once.
      download_->pendingSegmentCount.fetch_add(1);
      // Data starts at the buffer's beginning, and the file offset is the total size of the
      // earlier segments.
      if (!handOver(0, pendingBytes_, serializedOffset_, true, "failed to create a partial serialization job")) {
        download_->pendingSegmentCount.fetch_sub(1);
        failed = true;
        continue;
      }
      download_->addReceivedBytes(threadIndex_, static_cast<int64_t>(pendingBytes_));
      serializedOffset_ += pendingBytes_;
      pendingBytes_ = 0;
      offsetInSegment_ = 0;
      ++index;
      // The next segment starts at serializedOffset_ in the body and takes the next index.
      if (!getNewSegment(serializedOffset_, index, chunk, &current)) {
        failed = true;
        continue;
      }
      segment_ = current;
      remaining = chunk;
    } else if (result == HTTP_DATA_COMPLETE) {
      pendingBytes_ += got;
      offsetInSegment_ += got;
      complete = true;
      if (pendingBytes_ == 0) {
        // Nothing after the last full segment (or an empty file): there is nothing to write.
        download_->segmentPool.freeSegmentInPool(index);
        segment_ = nullptr;
      } else {
        // The last segment is shrunk to the bytes received, so a 4194304-byte slot holding 1000
        // bytes is validated and written as 1000 bytes.
        segment_->set(segment_->firstOffset, pendingBytes_, index);
        if (!validateSegment(pendingBytes_)) {
          complete = false;
        } else {
          download_->pendingSegmentCount.fetch_add(1);
          if (!handOver(0, pendingBytes_, serializedOffset_, true, "failed to create the last chunk serialization job")) {
            download_->pendingSegmentCount.fetch_sub(1);
            complete = false;
          }
        }
      }
      // Both headers are stored in responseHeaders, and an empty value overwrites any earlier one.
      if (complete) {
        std::string value;
        communicator_->getResponseHeaderValue(kEtagHeader, value);
        if (!value.empty()) engineLog(zuvu::LOG_LEVEL_TRACE, "ETAG header found in the single stream download.");
        download_->responseHeaders[kEtagHeader] = value;
        communicator_->getResponseHeaderValue(kContentEncodingHeader, value);
        if (!value.empty()) engineLog(zuvu::LOG_LEVEL_TRACE, "Encoding found in the single stream download response header.");
        download_->responseHeaders[kContentEncodingHeader] = value;
      }
    } else {
      // The same rule as in segment mode applies: a pause or terminate is not reported as a
      // download error.
      if (!terminated_ && jobState() != PAUSING_STATE) {
        reportCommunicatorError();
        engineLog(zuvu::LOG_LEVEL_TRACE, "fatal error in downloading by job (%d)", jobId_);
      }
      failed = true;
    }
  }
  if (complete) download_->pendingSegmentCount.fetch_sub(1);
  return complete && !failed;
}

}  // namespace zure

/*
 * Writes one chunk of a segment buffer into the output file on the serializer thread, and records
 * the segment's progress in the resume meta file when one is kept. For the final chunk, the client
 * is asked through EVENT_SEGMENT_WRITTEN to accept the segment. If accepted, the segment's bytes
 * count as on disk, its pool slot is freed and the pending count drops. If rejected, the buffer is
 * released and a new download job for the segment is queued at the front.
 */
#include "download/engine/jobs/file_serializer_job.h"

#include "download/engine/data/download_global_data.h"
#include "download/engine/jobs/job_pool_container.h"
#include "download/engine/log/engine_log.h"
#include "download/engine/records/segment_event.h"
#include "download/engine/segments/segment.h"

namespace zure {

FileSerializerJob::FileSerializerJob(int32_t jobId) : BaseJob(jobId) {}

FileSerializerJob::~FileSerializerJob() {
  // A job marked by countAsFinalChunk gives back its awaiting-write count whenever it is deleted,
  // whether it ran, failed or was never run.
  if (counted_ && download_) download_->jobPool.finalChunkDone();
}

bool FileSerializerJob::initialize(DownloadGlobalData* download, Segment* segment, uint64_t fileOffset,
                                   uint64_t length, uint64_t dataOffset, bool isFinal) {
  if (!download || !segment) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "FileSerializerJob::initialize : invalid parameters");
    return false;
  }
  download_ = download;
  segment_ = segment;
  fileOffset_ = fileOffset;
  length_ = length;
  dataOffset_ = dataOffset;
  isFinal_ = isFinal;
  initialised_ = true;
  return true;
}

bool FileSerializerJob::resumeRecordKept() const {
  // Single-stream and non-resumable downloads keep no per-segment record.
  return download_->settings.resumable && !download_->settings.isSingleStreamFileDownload;
}

int32_t FileSerializerJob::execute(int32_t) {
  if (!initialised_ || !segment_) return JOB_FAILED;
  setJobState(RUNNING_STATE);
  if (!download_->outputFile.writeAt(fileOffset_, segment_->buffer.get() + dataOffset_, length_)) {
    error_ = download_->outputFile.getLastError();
    download_->reportError(error_);
    engineLog(zuvu::LOG_LEVEL_ERROR, "the fileS job (%d) failed to execute ", jobId_);
    return JOB_FAILED;
  }
  const uint64_t index = segment_->index;
  // The entry is where this chunk ends inside the segment: a chunk of 262144 bytes at data offset
  // 524288 records 786432.
  if (resumeRecordKept()) download_->quenorFile.writeEntry(index, dataOffset_ + length_);
  if (isFinal_) {
    SegmentEventData data{segment_->size, index, segment_->buffer.get()};
    if (download_->send<EVENT_SEGMENT_WRITTEN>(data) != 0) {
      EngineError rejected;
      rejected.errorType = ERROR_SEGMENT_VALIDATION_FAILURE;
      rejected.errorCode = ENGINE_CODE_SEGMENT_REJECTED;
      rejected.segmentIndex = static_cast<int64_t>(index);
      download_->reportError(rejected);
      engineLog(zuvu::LOG_LEVEL_ERROR, "failed to validate the segment (%d)", static_cast<int>(index));
      segment_->releaseBuffer();
      // Queued at the front with no bytes present, so the whole segment is fetched again ahead of
      // other segments; the record is then set back to zero to match.
      if (!download_->jobPool.createAndAddDownloadingJob(segment_, static_cast<int32_t>(index), 0, true))
        engineLog(zuvu::LOG_LEVEL_ERROR, "failed to create a new downloading job. Fatal Error");
      if (resumeRecordKept()) download_->quenorFile.writeEntry(index, 0);
    } else {
      download_->addBytesOnDisk(static_cast<int64_t>(segment_->size));
      download_->segmentPool.freeSegmentInPool(index);
      download_->pendingSegmentCount.fetch_sub(1);
      // The slot was just freed, so the job must not reach the segment through this pointer again.
      segment_ = nullptr;
    }
  }
  setJobState(COMPLETED_STATE);
  return JOB_DONE;
}

}  // namespace zure

// A job of the serializer thread: writes one chunk of a segment buffer to its place in the
// output file, records the segment's progress in the resume meta file and, for the last chunk
// of a segment, lets the client check the segment before the segment is released.
#pragma once

#include <cstdint>

#include "download/engine/jobs/base_job.h"
#include "download/engine/records/engine_error.h"

namespace zure {

class DownloadGlobalData;
class Segment;

class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(int32_t jobId);
  ~FileSerializerJob() override;

  // Sets the job up; false (after an error line) when `download` or `segment` is null.
  bool initialize(DownloadGlobalData* download, Segment* segment, uint64_t fileOffset, uint64_t length,
                  uint64_t dataOffset, bool isFinal);
  // Writes the chunk; JOB_DONE when written (a rejected segment is queued for download again),
  // JOB_FAILED after a write error, which is reported to the download.
  int32_t execute(int32_t threadIndex) override;
  bool terminateJob() override { return true; }
  bool resetJob() override { return true; }

  // Marks the job as the last chunk counted by the job pool's awaiting-write count.
  void countAsFinalChunk() { counted_ = true; }
  const EngineError& error() const { return error_; }

 private:
  bool resumeRecordKept() const;

  DownloadGlobalData* download_ = nullptr;
  Segment* segment_ = nullptr;
  bool initialised_ = false;
  uint64_t dataOffset_ = 0;
  uint64_t length_ = 0;
  uint64_t fileOffset_ = 0;
  bool isFinal_ = true;
  bool counted_ = false;
  EngineError error_;
};

}  // namespace zure

// A job of the download worker threads: moves the bytes of one segment from the server into the
// segment's buffer and hands the buffer in chunks to serialization jobs. When the file cannot be
// fetched in byte ranges, one job fetches the whole file and cuts the stream into segments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "download/engine/jobs/base_job.h"

namespace zure {

class DownloadGlobalData;
class HttpCommunicator;
class Segment;

// Received bytes are handed to the serializer in chunks of at least this size.
inline constexpr uint64_t kSerializationChunkBytes = 262144;
// A whole-file stream that delivers nothing for this long has failed.
inline constexpr int64_t kWholeFileTimeoutSeconds = 60;

class DownloadJob : public BaseJob {
 public:
  explicit DownloadJob(int32_t jobId);
  ~DownloadJob() override;

  // Binds the job to its download and segment, the first `offsetInSegment` bytes being present
  // already; false (after an error line) when either pointer is null.
  bool initialize(DownloadGlobalData* download, Segment* segment, uint64_t offsetInSegment);
  // Fetches the segment's missing bytes (or the whole file); returns a JobOutcome.
  int32_t execute(int32_t threadIndex) override;
  // Interrupts the run without reporting its errors: closes the stream, waiting for a read step
  // in progress. Always true.
  bool terminateJob() override;
  // The next run starts at the segment's first byte. Always true.
  bool resetJob() override;
  // Puts a new segment of `size` bytes at `start` into slot `index` of the pool with a buffer,
  // waiting for one while the file's buffers are all in use; false when the pool or the memory
  // refuses or the job is asked to stop meanwhile.
  bool getNewSegment(uint64_t start, uint64_t index, uint64_t size, Segment** segment);

  uint64_t offsetInSegment() const { return offsetInSegment_; }
  Segment* segment() const { return segment_; }

 private:
  bool downloadAllPendingBytesForOneSegment();
  bool downloadAllPendingBytesForWholeFile();
  bool validateSegment(uint64_t bytesHeld);
  bool handOver(uint64_t dataOffset, uint64_t length, uint64_t fileOffset, bool isFinal, const char* failureLine);
  void reportCommunicatorError();
  int32_t failRun();

  std::atomic<bool> terminated_{false};
  int32_t threadIndex_ = 0;
  DownloadGlobalData* download_ = nullptr;
  Segment* segment_ = nullptr;
  uint64_t offsetInSegment_ = 0;
  std::unique_ptr<HttpCommunicator> communicator_;
  uint64_t pendingBytes_ = 0;
  uint64_t serializedOffset_ = 0;
};

}  // namespace zure

// The numbered slots of a file's segments, each empty or owning one Segment.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "download/engine/file/engine_mutex.h"
#include "download/engine/segments/segment_buffer_pool.h"

namespace zure {

class Segment;

class SegmentPool {
 public:
  SegmentPool();
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Frees every segment and makes `count` empty slots; false when memory is exhausted.
  bool allocateSegmentPool(uint64_t count);
  // Puts a new empty segment into slot `index` (freeing the old one) and hands it out through
  // `segment`; false when the index is out of range or `segment` is null.
  bool createAndGetSegmentFromPool(uint64_t index, Segment** segment);
  // As createAndGetSegmentFromPool, but an index at or beyond the count first doubles the pool.
  bool createNextSegmentInPool(uint64_t index, Segment** segment);
  // Frees the segment in slot `index` and empties the slot.
  void freeSegmentInPool(uint64_t index);
  // Frees every segment and every slot.
  void clearSegmentPool();

  // The segment in slot `index`, or null when the slot is empty or out of range.
  Segment* segmentAt(uint64_t index);
  // The number of slots.
  uint64_t count();
  // Where the segments of this pool take their buffers.
  SegmentBufferPool& buffers() { return buffers_; }

 private:
  bool putNewSegment(uint64_t index, Segment** segment);

  EngineMutex lock_;
  // Declared before the slots: the segments give their buffers back when they go.
  SegmentBufferPool buffers_;
  std::vector<std::unique_ptr<Segment>> slots_;
};

}  // namespace zure

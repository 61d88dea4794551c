// One numbered piece of the file part being downloaded, with its buffer while it is in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "download/engine/segments/segment_buffer_pool.h"

namespace zure {

class Segment {
 public:
  Segment() = default;
  Segment(uint64_t firstOffset, uint64_t size, uint64_t index) { set(firstOffset, size, index); }

  // Places the segment: its first remote byte, its size and its 0-based index.
  void set(uint64_t firstOffset, uint64_t size, uint64_t index);

  // Gives the segment a buffer of `bytes` (0: its own size); an existing buffer is kept. The
  // buffer comes from the segment's pool when it has one, beyond the pool's limit if need be.
  // False, after an error line, when memory is exhausted.
  bool allocateBuffer(uint64_t bytes = 0);
  // As allocateBuffer, but waits while the pool's limit is reached, until a buffer comes back
  // or `abandon` says to give up (false, quietly).
  bool takeBuffer(uint64_t bytes, const std::function<bool()>& abandon);
  // Frees the buffer and clears both progress counters.
  void releaseBuffer();

  uint64_t size = 0;
  uint64_t index = 0;
  SegmentBufferPool* bufferPool = nullptr;  // where the buffer comes from; none: memory of its own
  SegmentBuffer buffer;
  uint64_t bufferSize = 0;
  uint64_t firstOffset = 0;
  uint64_t lastOffset = 0;          // firstOffset + size - 1, or 0 when size is 0
  uint64_t bytesAlreadyOnDisk = 0;  // bytes of this segment found in the output file at resume
  uint64_t bytesDone = 0;           // cleared together with bytesAlreadyOnDisk
};

}  // namespace zure

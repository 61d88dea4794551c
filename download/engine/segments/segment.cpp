/*
 * Places a segment in the remote byte range and gives it a buffer, from its SegmentBufferPool when
 * set or from the heap otherwise, whose deleter later returns or frees it.
 */
#include "download/engine/segments/segment.h"

#include <new>

#include "download/engine/log/engine_log.h"

namespace zure {

void Segment::set(uint64_t first, uint64_t bytes, uint64_t number) {
  firstOffset = first;
  size = bytes;
  index = number;
  // E.g. first 4194304 with 2097152 bytes gives last 6291455.
  lastOffset = bytes == 0 ? 0 : first + bytes - 1;
}

bool Segment::allocateBuffer(uint64_t bytes) { return takeBuffer(bytes, nullptr); }

bool Segment::takeBuffer(uint64_t bytes, const std::function<bool()>& abandon) {
  if (buffer) return true;
  if (bytes == 0) bytes = size;
  // Not zero-filled: every byte is written by the download before it is read.
  if (bufferPool) {
    buffer = bufferPool->take(bytes, abandon);
    // An empty buffer after abandon reports true is the quiet give-up; any other empty buffer
    // falls through to the error line.
    if (!buffer && abandon && abandon()) return false;
  } else {
    // A size of 0 still gets one byte, so success always means a non-null buffer.
    buffer = SegmentBuffer(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes], SegmentBufferReturn{});
  }
  if (!buffer) {
    engineLog(zuvu::LOG_LEVEL_ERROR, "failed to allocate memory for segment buffer of size - %llu",
              static_cast<unsigned long long>(bytes));
    bufferSize = 0;
    return false;
  }
  bufferSize = bytes;
  return true;
}

void Segment::releaseBuffer() {
  buffer.reset();
  bufferSize = 0;
  bytesAlreadyOnDisk = 0;
  bytesDone = 0;
}

}  // namespace zure

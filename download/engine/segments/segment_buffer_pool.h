// The segment buffers of one file download. Buffers of the standard size (the file's segment
// size) are kept when they come back and handed out again, so a download touches the same few
// buffers from its first segment to its last instead of fresh memory for each; at most `limit`
// of them are out at once, so memory stays bounded whatever the size of the file and however
// far the disk falls behind the network.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zure {

class SegmentBufferPool;

// Gives a buffer back to its pool (or frees it when it has none).
struct SegmentBufferReturn {
  SegmentBufferPool* pool = nullptr;
  uint64_t bytes = 0;
  void operator()(uint8_t* data) const;
};
using SegmentBuffer = std::unique_ptr<uint8_t[], SegmentBufferReturn>;

class SegmentBufferPool {
 public:
  SegmentBufferPool() = default;
  ~SegmentBufferPool();
  SegmentBufferPool(const SegmentBufferPool&) = delete;
  SegmentBufferPool& operator=(const SegmentBufferPool&) = delete;

  // Buffers of `standardBytes` are pooled, at most `limit` out at once (0: no limit). Kept
  // buffers of another size are freed.
  void configure(uint64_t standardBytes, size_t limit);

  // A buffer of at least `bytes`. A request beyond the standard size gets memory of its own.
  // Otherwise, when the limit is reached: with `abandon` null the limit is passed (a resume
  // set-up must hold every partial segment it reads back); else the call waits until a buffer
  // comes back or `abandon` (looked at whenever the wait is woken) says to give up, which gives
  // an empty buffer. Memory exhaustion gives an empty buffer too.
  SegmentBuffer take(uint64_t bytes, const std::function<bool()>& abandon = nullptr);

  // Makes waiting takes look at their `abandon` condition again.
  void wakeWaiters();

  // Standard buffers out at the moment.
  size_t buffersOut();

 private:
  friend struct SegmentBufferReturn;
  void giveBack(uint8_t* data, uint64_t bytes);

  std::mutex lock_;
  std::condition_variable returned_;
  uint64_t standardBytes_ = 0;
  size_t limit_ = 0;
  size_t out_ = 0;
  std::vector<uint8_t*> free_;
};

}  // namespace zure

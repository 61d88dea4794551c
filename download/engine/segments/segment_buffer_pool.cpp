#include "download/engine/segments/segment_buffer_pool.h"

#include <new>

namespace zure {

void SegmentBufferReturn::operator()(uint8_t* data) const {
  if (!data) return;
  if (pool)
    pool->giveBack(data, bytes);
  else
    delete[] data;
}

SegmentBufferPool::~SegmentBufferPool() {
  for (uint8_t* data : free_) delete[] data;
}

void SegmentBufferPool::configure(uint64_t standardBytes, size_t limit) {
  std::vector<uint8_t*> dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (standardBytes != standardBytes_) dropped.swap(free_);
    standardBytes_ = standardBytes;
    limit_ = limit;
  }
  for (uint8_t* data : dropped) delete[] data;
  returned_.notify_all();
}

SegmentBuffer SegmentBufferPool::take(uint64_t bytes, const std::function<bool()>& abandon) {
  std::unique_lock<std::mutex> guard(lock_);
  if (bytes == 0 || bytes > standardBytes_) {
    guard.unlock();
    return SegmentBuffer(new (std::nothrow) uint8_t[bytes == 0 ? 1 : bytes], SegmentBufferReturn{nullptr, bytes});
  }
  if (abandon) {
    returned_.wait(guard, [&] { return limit_ == 0 || out_ < limit_ || abandon(); });
    if (limit_ != 0 && out_ >= limit_) return SegmentBuffer(nullptr, SegmentBufferReturn{});
  }
  const uint64_t size = standardBytes_;
  uint8_t* data = nullptr;
  if (!free_.empty()) {
    data = free_.back();
    free_.pop_back();
  } else {
    // Not zero-filled: every byte is written by the download before it is read.
    data = new (std::nothrow) uint8_t[size];
    if (!data) return SegmentBuffer(nullptr, SegmentBufferReturn{});
  }
  ++out_;
  return SegmentBuffer(data, SegmentBufferReturn{this, size});
}

void SegmentBufferPool::giveBack(uint8_t* data, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (out_ > 0) --out_;
    // Kept while it fits the pool; a buffer beyond the limit (a resume's) or of an older size goes.
    if (bytes == standardBytes_ && (limit_ == 0 || free_.size() + out_ < limit_)) {
      free_.push_back(data);
      data = nullptr;
    }
  }
  delete[] data;
  returned_.notify_all();
}

void SegmentBufferPool::wakeWaiters() {
  { std::lock_guard<std::mutex> guard(lock_); }
  returned_.notify_all();
}

size_t SegmentBufferPool::buffersOut() {
  std::lock_guard<std::mutex> guard(lock_);
  return out_;
}

}  // namespace zure

#include "download/engine/segments/segment_buffer_pool.h"

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace zure {
namespace {

constexpr uint64_t kHugePageBytes = 2 * 1024 * 1024;

// Pooled buffers of whole huge pages are mapped on huge-page boundaries and marked for huge
// pages: a buffer is then filled with one page fault instead of hundreds, and freed as cheaply.
// Under AddressSanitizer they stay on the checked heap.
bool mappedWhole(uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return false;
#else
  return bytes >= kHugePageBytes && bytes % kHugePageBytes == 0;
#endif
}

// Not zero-filled beyond what the system gives: every byte is written by the download before
// it is read.
uint8_t* allocateStandard(uint64_t bytes) {
  if (!mappedWhole(bytes)) return new (std::nothrow) uint8_t[bytes];
  const uint64_t span = bytes + kHugePageBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageBytes - 1) & ~static_cast<uintptr_t>(kHugePageBytes - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = aligned + bytes;
  if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<uint8_t*>(aligned);
}

void freeStandard(uint8_t* data, uint64_t bytes) {
  if (!data) return;
  if (mappedWhole(bytes))
    munmap(data, bytes);
  else
    delete[] data;
}

}  // namespace

void SegmentBufferReturn::operator()(uint8_t* data) const {
  if (!data) return;
  if (pool)
    pool->giveBack(data, bytes);
  else
    delete[] data;
}

SegmentBufferPool::~SegmentBufferPool() {
  for (uint8_t* data : free_) freeStandard(data, standardBytes_);
}

void SegmentBufferPool::configure(uint64_t standardBytes, size_t limit) {
  std::vector<uint8_t*> dropped;
  uint64_t droppedBytes = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (standardBytes != standardBytes_) {
      dropped.swap(free_);
      droppedBytes = standardBytes_;
    }
    standardBytes_ = standardBytes;
    limit_ = limit;
  }
  for (uint8_t* data : dropped) freeStandard(data, droppedBytes);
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
    data = allocateStandard(size);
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
  freeStandard(data, bytes);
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

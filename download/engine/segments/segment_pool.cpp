/*
 * Owns a file's segments in numbered slots guarded by lock_, and points every new segment at
 * buffers_ for its memory. A Segment pointer handed out stays valid until its slot is replaced,
 * freed, cleared or reallocated, since each of those destroys the segment.
 */
#include "download/engine/segments/segment_pool.h"

#include <mutex>
#include <new>

#include "download/engine/log/engine_log.h"
#include "download/engine/segments/segment.h"

namespace zure {

SegmentPool::SegmentPool() = default;
SegmentPool::~SegmentPool() = default;

bool SegmentPool::allocateSegmentPool(uint64_t count) {
  std::lock_guard<EngineMutex> guard(lock_);
  // Old segments are destroyed first, giving their buffers back before the new slots are made.
  slots_.clear();
  slots_.shrink_to_fit();
  try {
    slots_.resize(count);
  } catch (const std::exception&) {
    engineLog(zuvu::LOG_LEVEL_WARN, "failed to allocate memory of size (%llu) in the segment Pool",
              static_cast<unsigned long long>(count));
    slots_.clear();
    return false;
  }
  return true;
}

bool SegmentPool::putNewSegment(uint64_t index, Segment** segment) {
  auto fresh = std::unique_ptr<Segment>(new (std::nothrow) Segment());
  if (!fresh) return false;
  fresh->bufferPool = &buffers_;
  *segment = fresh.get();
  // Assigning destroys any segment already in the slot, so earlier pointers to it dangle.
  slots_[index] = std::move(fresh);
  return true;
}

bool SegmentPool::createAndGetSegmentFromPool(uint64_t index, Segment** segment) {
  std::lock_guard<EngineMutex> guard(lock_);
  if (index >= slots_.size()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "createAndGetSegmentFromPool : index (%llu) out of bound (%llu)",
              static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots_.size()));
    return false;
  }
  if (!segment) {
    engineLog(zuvu::LOG_LEVEL_WARN, "createAndGetSegmentFromPool: null param");
    return false;
  }
  return putNewSegment(index, segment);
}

bool SegmentPool::createNextSegmentInPool(uint64_t index, Segment** segment) {
  std::lock_guard<EngineMutex> guard(lock_);
  if (index >= slots_.size()) {
    try {
      // Doubles only once: with 8 slots, index 12 fits in 16, but index 20 is still out of range
      // and fails at the next check; an empty pool stays empty.
      slots_.resize(slots_.size() * 2);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (index >= slots_.size()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "too big index for a basic pool");
    return false;
  }
  if (!segment) {
    engineLog(zuvu::LOG_LEVEL_WARN, "createNextSegmentInPool: null param");
    return false;
  }
  return putNewSegment(index, segment);
}

void SegmentPool::freeSegmentInPool(uint64_t index) {
  std::lock_guard<EngineMutex> guard(lock_);
  if (index >= slots_.size()) {
    engineLog(zuvu::LOG_LEVEL_WARN, "freeSegmentInPool : index (%llu) out of bound (%llu)",
              static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots_.size()));
    return;
  }
  // Destroying the segment releases its buffer through the buffer's deleter.
  slots_[index].reset();
}

void SegmentPool::clearSegmentPool() {
  std::lock_guard<EngineMutex> guard(lock_);
  slots_.clear();
  slots_.shrink_to_fit();
}

Segment* SegmentPool::segmentAt(uint64_t index) {
  std::lock_guard<EngineMutex> guard(lock_);
  // The lock covers only the lookup; the caller uses the pointer unguarded.
  return index < slots_.size() ? slots_[index].get() : nullptr;
}

uint64_t SegmentPool::count() {
  std::lock_guard<EngineMutex> guard(lock_);
  return slots_.size();
}

}  // namespace zure

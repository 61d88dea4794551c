#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "download/engine/segments/segment.h"
#include "download/engine/segments/segment_buffer_pool.h"
#include "download/engine/segments/segment_pool.h"
#include "foundation/tests/support/log_capture.h"

namespace zure {
namespace {

TEST(Segment, OffsetsAndBuffer) {
  Segment segment(4096, 1024, 3);
  EXPECT_EQ(segment.firstOffset, 4096u);
  EXPECT_EQ(segment.lastOffset, 5119u);
  EXPECT_EQ(segment.index, 3u);
  Segment empty(100, 0, 0);
  EXPECT_EQ(empty.lastOffset, 0u);

  ASSERT_TRUE(segment.allocateBuffer());
  EXPECT_EQ(segment.bufferSize, 1024u) << "0 means the segment's own size";
  uint8_t* first = segment.buffer.get();
  ASSERT_TRUE(segment.allocateBuffer(16));
  EXPECT_EQ(segment.buffer.get(), first) << "an existing buffer is kept";

  segment.bytesAlreadyOnDisk = 10;
  segment.bytesDone = 20;
  segment.releaseBuffer();
  EXPECT_EQ(segment.buffer, nullptr);
  EXPECT_EQ(segment.bytesAlreadyOnDisk, 0u);
  EXPECT_EQ(segment.bytesDone, 0u);
}

TEST(SegmentPool, IndexAtTheCountFailsAndThePoolStaysUsable) {
  LogCapture log;
  SegmentPool pool;
  ASSERT_TRUE(pool.allocateSegmentPool(3));
  Segment* segment = nullptr;
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(3, &segment));
  EXPECT_TRUE(log.contains("createAndGetSegmentFromPool : index (3) out of bound (3)", zuvu::LOG_LEVEL_WARN));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  EXPECT_TRUE(log.contains("createAndGetSegmentFromPool: null param"));

  ASSERT_TRUE(pool.createAndGetSegmentFromPool(2, &segment));
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->size, 0u);
  EXPECT_EQ(pool.segmentAt(2), segment);
  pool.freeSegmentInPool(2);
  EXPECT_EQ(pool.segmentAt(2), nullptr);
  pool.freeSegmentInPool(7);
  EXPECT_TRUE(log.contains("freeSegmentInPool : index (7) out of bound (3)"));
}

TEST(SegmentPool, NextSegmentDoublesThePoolOnce) {
  LogCapture log;
  SegmentPool pool;
  ASSERT_TRUE(pool.allocateSegmentPool(2));
  Segment* segment = nullptr;
  ASSERT_TRUE(pool.createNextSegmentInPool(2, &segment));
  EXPECT_EQ(pool.count(), 4u);
  EXPECT_FALSE(pool.createNextSegmentInPool(9, &segment));
  EXPECT_EQ(pool.count(), 8u);
  EXPECT_TRUE(log.contains("too big index for a basic pool"));

  SegmentPool empty;
  EXPECT_FALSE(empty.createNextSegmentInPool(0, &segment)) << "twice nothing is still nothing";

  pool.clearSegmentPool();
  EXPECT_EQ(pool.count(), 0u);
}

// The file's segments share a bounded set of buffers: a segment that needs one while all are
// out waits for one to come back and gets that very buffer, so a download of any size touches
// the same memory; a waiter told to give up leaves empty-handed.
TEST(SegmentBufferPool, BuffersAreBoundedReusedAndWaitedFor) {
  SegmentPool pool;
  ASSERT_TRUE(pool.allocateSegmentPool(4));
  pool.buffers().configure(64, 2);
  Segment* segments[4] = {};
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.createAndGetSegmentFromPool(i, &segments[i]));
    segments[i]->set(i * 64, i == 3 ? 10 : 64, i);
  }
  std::atomic<bool> giveUp{false};
  auto abandon = [&giveUp] { return giveUp.load(); };
  ASSERT_TRUE(segments[0]->takeBuffer(64, abandon));
  ASSERT_TRUE(segments[1]->takeBuffer(64, abandon));
  EXPECT_EQ(pool.buffers().buffersOut(), 2u);
  uint8_t* first = segments[0]->buffer.get();

  std::atomic<bool> got{false};
  std::thread waiter([&] { got = segments[2]->takeBuffer(64, abandon); });
  // The waiter holds nothing until a buffer comes back.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  pool.freeSegmentInPool(0);  // the written segment goes, its buffer stays in the pool
  waiter.join();
  ASSERT_TRUE(got.load());
  EXPECT_EQ(segments[2]->buffer.get(), first);
  EXPECT_EQ(pool.buffers().buffersOut(), 2u);

  // A stop while waiting: the take gives up without a buffer and without an error.
  std::thread quitter([&] { got = segments[3]->takeBuffer(10, abandon); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  giveUp = true;
  pool.buffers().wakeWaiters();
  quitter.join();
  EXPECT_FALSE(got.load());
  EXPECT_EQ(segments[3]->buffer, nullptr);

  // A resume set-up holds every partial segment it reads back: past the limit without waiting,
  // and that extra buffer is freed rather than kept when it comes back.
  ASSERT_TRUE(segments[3]->allocateBuffer(10));
  EXPECT_EQ(pool.buffers().buffersOut(), 3u);
  segments[3]->releaseBuffer();
  segments[2]->releaseBuffer();
  EXPECT_EQ(pool.buffers().buffersOut(), 1u);
  // Larger than the pool's buffers (a whole-file chunk of another size): memory of its own.
  ASSERT_TRUE(segments[2]->takeBuffer(4096, abandon));
  EXPECT_EQ(pool.buffers().buffersOut(), 1u);
}

// Buffers of the real segment sizes, whole huge pages or not, take every byte, come back for
// reuse, and are freed the way they were made: when they pass the limit, when the segment size
// changes, and with the pool.
TEST(SegmentBufferPool, SegmentSizedBuffersAreReusedAndFreed) {
  constexpr uint64_t kMiB = 1024 * 1024;
  for (uint64_t size : {2 * kMiB, 3 * kMiB, 4 * kMiB}) {
    SCOPED_TRACE(size);
    SegmentBufferPool pool;
    pool.configure(size, 1);
    SegmentBuffer first = pool.take(size, [] { return false; });
    ASSERT_NE(first, nullptr);
    std::memset(first.get(), 0x5a, size);
    EXPECT_EQ(first[size - 1], 0x5a);
    uint8_t* kept = first.get();
    // A resume set-up's buffer beyond the limit is freed when it comes back.
    SegmentBuffer extra = pool.take(size);
    ASSERT_NE(extra, nullptr);
    std::memset(extra.get(), 0x11, size);
    extra.reset();
    first.reset();
    SegmentBuffer again = pool.take(size, [] { return false; });
    EXPECT_EQ(again.get(), kept);
    again.reset();
    // Another segment size drops the kept buffer; the pool frees the one kept at its end.
    pool.configure(size + kMiB, 1);
    SegmentBuffer resized = pool.take(size + kMiB, [] { return false; });
    ASSERT_NE(resized, nullptr);
    std::memset(resized.get(), 0x22, size + kMiB);
  }
}

}  // namespace
}  // namespace zure

#include <gtest/gtest.h>

#include "download/engine/segments/segment.h"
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

}  // namespace
}  // namespace zure

// The data of the segment events (kinds 2 and 3): a segment's byte count, index and buffer.
#pragma once

#include <cstdint>

namespace zure {

struct SegmentEventData {
  uint64_t size = 0;
  uint64_t index = 0;
  uint8_t* buffer = nullptr;
};

}  // namespace zure

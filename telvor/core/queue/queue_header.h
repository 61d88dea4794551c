// The header of a queue file and its arithmetic. The data area is a ring from 0 to `ringEnd`;
// when a record does not fit, the file grows and the new space, from `ringEnd` to `capacity`,
// is a spill region that becomes the ring once the ring's records are gone. Records come out
// in the order they went in. `n` below is always a record's length + 4.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvor::fq {

struct QueueHeader {
  static constexpr size_t kSize = 64;  // eight little-endian uint64 fields

  uint64_t headRunCount = 0;  // ring records from readOffset up to where the ring wraps to 0
  uint64_t ringCount = 0;     // records in the ring
  uint64_t spillCount = 0;    // records in the spill region
  uint64_t readOffset = 0;    // the oldest ring record
  uint64_t writeOffset = 0;   // where the next ring record goes
  uint64_t ringEnd = 0;       // end of the ring, start of the spill region
  uint64_t spillEnd = 0;      // where the next spill record goes; ringEnd without a spill region
  uint64_t capacity = 0;      // size of the data area

  struct Reservation {
    uint64_t offset;  // data offset for the record
    bool grow;        // the data area must grow first; the record then goes to the old capacity
  };

  // Where a record of n bytes goes. May wrap writeOffset to 0, or move the offsets of an empty
  // ring back to 0, which leaves a valid state either way.
  Reservation reserve(uint64_t n);
  // Counts a record of n bytes written at the reserved offset.
  void commitPush(uint64_t n);
  // Drops the oldest record, of n bytes.
  void commitPop(uint64_t n);

  uint64_t count() const { return ringCount + spillCount; }
  // The end of the region (ring or spill) that holds a record starting at `offset`.
  uint64_t regionEnd(uint64_t offset) const { return offset < ringEnd ? ringEnd : spillEnd; }
  // True when the fields can describe a data area of `dataSize` bytes: ends and offsets within
  // the capacity, the capacity within the data area, counts that fit their regions.
  bool isConsistent(uint64_t dataSize) const;

  void encode(unsigned char (&out)[kSize]) const;
  static QueueHeader decode(const unsigned char (&in)[kSize]);

  bool operator==(const QueueHeader&) const = default;
};

// Little-endian helpers shared by the queue file and its record formats.
void storeLE(unsigned char* out, uint64_t value, size_t bytes);
uint64_t loadLE(const unsigned char* in, size_t bytes);

}  // namespace telvor::fq

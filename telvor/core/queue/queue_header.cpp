/*
 * Holds the pure arithmetic of a queue header, with no file I/O. reserve() picks where a record of
 * n bytes goes, commitPush() counts it once it is written, and commitPop() drops the oldest
 * record. The header is encoded as eight little-endian uint64 fields in a fixed order.
 */
#include "telvor/core/queue/queue_header.h"

namespace telvor::fq {

// Writes the lowest byte first: 0x0102 stored in 2 bytes becomes 02 01.
void storeLE(unsigned char* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t loadLE(const unsigned char* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint64_t{in[i]} << (8 * i);
  return value;
}

QueueHeader::Reservation QueueHeader::reserve(uint64_t n) {
  // An empty ring starts again at 0; otherwise its offsets stay mid-file and a size-limited
  // file would refuse a record that fits.
  if (ringCount == 0 && spillCount == 0 && ringEnd == capacity) headRunCount = readOffset = writeOffset = 0;
  // While a spill region exists, every new record goes there, behind the ring's records, so that
  // order is kept.
  if (ringEnd < capacity) return {spillEnd, capacity - spillEnd < n};
  // Equal offsets with records present mean the ring is full.
  if (writeOffset == readOffset && ringCount != 0) return {spillEnd, capacity - spillEnd < n};
  if (writeOffset >= readOffset) {
    if (ringEnd - writeOffset >= n) return {writeOffset, false};
    // The bytes between writeOffset and ringEnd stay unused. headRunCount stops at the wrap, so
    // pops know where to jump back to 0.
    writeOffset = 0;
  }
  // Example: readOffset 100, writeOffset 40 and n 50 leave 60 bytes free, so the record goes at
  // 40.
  if (readOffset - writeOffset >= n) return {writeOffset, false};
  return {spillEnd, capacity - spillEnd < n};
}

void QueueHeader::commitPush(uint64_t n) {
  if (ringCount == 0) {
    if (ringEnd < capacity) {
      // An empty ring was too small and the file has just grown: the spill region is the ring.
      const uint64_t oldSpill = spillCount;
      // The record was reserved at the old spillEnd. The region from the old ringEnd holds the old
      // spill records plus this one, with no wrap, so all of them form the head run.
      readOffset = ringEnd;
      writeOffset = spillEnd + n;
      ringEnd = spillEnd = capacity;
      spillCount = 0;
      ringCount = oldSpill + 1;
      headRunCount = oldSpill + 1;
      return;
    }
    // On an empty ring, reading starts where this record was written.
    readOffset = writeOffset;
  }
  if (ringEnd < capacity) {
    ++spillCount;
    spillEnd += n;
    return;
  }
  ++ringCount;
  // Only records written at or after readOffset belong to the run before the wrap.
  if (writeOffset >= readOffset) ++headRunCount;
  writeOffset += n;
}

void QueueHeader::commitPop(uint64_t n) {
  bool runHolds = false;
  if (headRunCount != 0) runHolds = --headRunCount != 0;
  if (ringCount != 0) {
    --ringCount;
    // The head run is used up but records remain, so they are the wrapped ones starting at 0.
    if (!runHolds && ringCount != 0) {
      // The rest of the ring starts at 0.
      readOffset = 0;
      headRunCount = ringCount;
      return;
    }
    readOffset += n;
    if (ringCount != 0) return;
  } else {
    readOffset += n;
  }
  // The ring has just emptied, so the spill region, from the old ringEnd to spillEnd, becomes the
  // whole ring.
  if (ringEnd < capacity) {
    headRunCount = ringCount = spillCount;
    spillCount = 0;
    readOffset = ringEnd;
    writeOffset = spillEnd;
    ringEnd = spillEnd = capacity;
  }
}

bool QueueHeader::isConsistent(uint64_t dataSize) const {
  if (capacity > dataSize || ringEnd > capacity || spillEnd < ringEnd || spillEnd > capacity) return false;
  if (ringEnd == capacity && spillCount != 0) return false;
  if (readOffset > ringEnd || writeOffset > ringEnd || headRunCount > ringCount) return false;
  // Every record takes at least its 4-byte length.
  return ringCount <= ringEnd / 4 && spillCount <= (spillEnd - ringEnd) / 4;
}

void QueueHeader::encode(unsigned char (&out)[kSize]) const {
  // decode() must read the fields in this same order.
  const uint64_t fields[] = {headRunCount, ringCount, spillCount, readOffset, writeOffset, ringEnd, spillEnd, capacity};
  for (size_t i = 0; i < 8; ++i) storeLE(out + 8 * i, fields[i], 8);
}

QueueHeader QueueHeader::decode(const unsigned char (&in)[kSize]) {
  QueueHeader h;
  uint64_t* fields[] = {&h.headRunCount, &h.ringCount, &h.spillCount, &h.readOffset,
                        &h.writeOffset,  &h.ringEnd,   &h.spillEnd,   &h.capacity};
  for (size_t i = 0; i < 8; ++i) *fields[i] = loadLE(in + 8 * i, 8);
  return h;
}

}  // namespace telvor::fq

/*
 * Builds the records of a multi-part event and converts their 32-byte header to and from bytes.
 * Each record gets the current wall-clock time, a kind, flags and the event's GUID. serialize puts
 * the encoded header in front of the payload, and that string is one queue-file record. The
 * record's shard is taken from the GUID's text, so all records of an event go to the same shard.
 */
#include "telvor/core/persist/mp_record.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "compat/platform/clock.h"
#include "telvor/core/queue/queue_header.h"

namespace telvor {

using fq::loadLE;
using fq::storeLE;

void MPRecord::Header::encode(unsigned char (&out)[kEncodedSize]) const {
  // Layout, all little-endian: bytes 0–3 are the header size (28), 4–5 the kind, 6–7 the flags,
  // 8–15 the time, and 16–31 the GUID's raw bytes.
  storeLE(out, headerSize, 4);
  storeLE(out + 4, kind, 2);
  storeLE(out + 6, flags, 2);
  storeLE(out + 8, static_cast<uint64_t>(timeMs), 8);
  std::memcpy(out + 16, guid.bytes().data(), 16);
}

MPRecord::Header MPRecord::Header::decode(const unsigned char (&in)[kEncodedSize]) {
  Header h;
  // Nothing is checked here; readHeader rejects a header size other than 28 after decoding.
  h.headerSize = static_cast<uint32_t>(loadLE(in, 4));
  h.kind = static_cast<uint16_t>(loadLE(in + 4, 2));
  h.flags = static_cast<uint16_t>(loadLE(in + 6, 2));
  h.timeMs = static_cast<int64_t>(loadLE(in + 8, 8));
  utils::Guid::Bytes bytes;
  std::memcpy(bytes.data(), in + 16, 16);
  h.guid = utils::Guid(bytes);
  return h;
}

std::string MPRecord::Header::text() const {
  char buf[16];
  // Each 16-bit value is printed low byte first, as it lies on disk, so kind 3 with flags 3 gives
  // "03000300 ". The result is 9 characters plus the terminator, which fits the buffer.
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x ", kind & 0xff, kind >> 8, flags & 0xff, flags >> 8);
  return buf + guid.toString();
}

MPRecord::MPRecord(uint16_t kind, uint16_t flags, const utils::Guid& guid, std::string payload)
    : payload_(std::move(payload)) {
  header_.kind = kind;
  header_.flags = flags;
  header_.guid = guid;
  // Stamped when the record is built, not when it is written.
  header_.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(compat::clock().wallNow().time_since_epoch()).count();
}

MPRecord MPRecord::begin(const utils::Guid& guid) { return MPRecord(kBegin, kValid, guid, {}); }
MPRecord MPRecord::end(const utils::Guid& guid) { return MPRecord(kEnd, kValid, guid, {}); }
MPRecord MPRecord::submitParams(const utils::Guid& guid, std::string params) {
  return MPRecord(kSubmitParams, kValid, guid, std::move(params));
}
MPRecord MPRecord::part(const utils::Guid& guid, std::string text, bool partFlag) {
  // A flagged part therefore carries flags 3 (kValid|kPartFlag), and an unflagged part carries
  // flags 1.
  return MPRecord(kPart, static_cast<uint16_t>(kValid | (partFlag ? kPartFlag : 0)), guid, std::move(text));
}

std::string MPRecord::serialize() const {
  unsigned char bytes[Header::kEncodedSize];
  header_.encode(bytes);
  // Built with an explicit length because the header bytes may contain zeros.
  std::string out(reinterpret_cast<const char*>(bytes), sizeof bytes);
  out += payload_;
  return out;
}

std::string MPRecord::shardName() const { return header_.guid.toString().substr(0, 2); }

}  // namespace telvor

// One record of a multi-part event as the multi-part record store keeps it: a 32-byte header
// and the payload, stored as one queue-file record.
#pragma once

#include <cstdint>
#include <string>

#include "telvor/core/utils/guid.h"

namespace telvor {

class MPRecord {
 public:
  enum Kind : uint16_t {
    kBegin = 0,
    kEnd = 1,
    kSubmitParams = 2,
    kPart = 3,
  };
  static constexpr uint16_t kValid = 1;     // cleared on the begin record once the event is consumed
  static constexpr uint16_t kPartFlag = 2;  // the caller's part flag, on part records

  struct Header {
    static constexpr uint32_t kEncodedSize = 32;
    static constexpr uint32_t kHeaderSize = 28;  // bytes after the size field

    uint32_t headerSize = kHeaderSize;
    uint16_t kind = kBegin;
    uint16_t flags = kValid;
    int64_t timeMs = 0;  // milliseconds since 1970 when the record was built
    utils::Guid guid;

    bool valid() const { return flags & kValid; }
    void encode(unsigned char (&out)[kEncodedSize]) const;
    static Header decode(const unsigned char (&in)[kEncodedSize]);
    // The kind and flags bytes in hexadecimal, a blank and the GUID, for log lines.
    std::string text() const;
  };

  // The four records of an event, stamped with the current wall-clock time.
  static MPRecord begin(const utils::Guid& guid);
  static MPRecord end(const utils::Guid& guid);
  static MPRecord submitParams(const utils::Guid& guid, std::string params);
  static MPRecord part(const utils::Guid& guid, std::string text, bool partFlag);

  const Header& header() const { return header_; }
  const std::string& payload() const { return payload_; }
  // The header's bytes followed by the payload: the queue-file record.
  std::string serialize() const;
  // "%02x" of the GUID's first byte: the record's shard.
  std::string shardName() const;

 private:
  MPRecord(uint16_t kind, uint16_t flags, const utils::Guid& guid, std::string payload);

  Header header_;
  std::string payload_;
};

}  // namespace telvor

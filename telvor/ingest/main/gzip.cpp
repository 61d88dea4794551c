/*
 * Compresses a buffer into gzip form with zlib, writing the result into the caller's string. Input
 * above the configured limit or above 32 bits is refused before zlib is touched. DeflateStream
 * ends the stream on both return and throw. Output grows in fixed steps until deflate leaves part
 * of a step unused.
 */
#include "telvor/ingest/main/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace telvor {
namespace {

// Ends the stream on every way out.
struct DeflateStream {
  z_stream stream{};
  ~DeflateStream() { deflateEnd(&stream); }
};

}  // namespace

void gzip(const GzipParams& params, std::string& out, const char* data, uint64_t length) {
  if (params.maxInputSize < length)
    throw std::runtime_error("size may use more memory than intended when decompressing");
  // zlib counts its input in 32 bits.
  if (length > 0xFFFFFFFFull) throw std::runtime_error("size may use more memory than intended when decompressing");

  DeflateStream z;
  // Window bits of 15 plus 16 make zlib write the gzip header and trailer instead of a zlib
  // wrapper.
  if (deflateInit2(&z.stream, params.level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate init failed");
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.stream.avail_in = static_cast<uInt>(length);

  // For 10000 input bytes, each step is 6024 bytes of output room.
  const uint64_t step = length / 2 + 1024;
  uint64_t produced = 0;
  for (;;) {
    if (out.size() < produced + step) out.resize(produced + step);
    z.stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z.stream.avail_out = static_cast<uInt>(step);
    const int rc = deflate(&z.stream, Z_FINISH);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    produced += step - z.stream.avail_out;
    // Spare output room after Z_FINISH means deflate has written everything; a full step means
    // more may follow.
    if (z.stream.avail_out != 0) break;
  }
  out.resize(produced);
}

}  // namespace telvor

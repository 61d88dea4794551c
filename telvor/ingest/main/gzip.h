// gzip of request bodies (zlib deflate with the gzip header and trailer).
#pragma once

#include <cstdint>
#include <string>

namespace telvor {

struct GzipParams {
  // Bodies above this are refused: the receiver would have to inflate that much.
  uint64_t maxInputSize = 2000000000;
  int32_t level = -1;  // zlib's default level
};

// Replaces `out` with the gzip form of `length` bytes at `data`. Throws std::runtime_error when
// the input is over the limit or the stream cannot be set up or run.
void gzip(const GzipParams& params, std::string& out, const char* data, uint64_t length);

}  // namespace telvor

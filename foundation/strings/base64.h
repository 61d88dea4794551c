// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for the installer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zuvu {
class Logger;
}

// Appends the Base64 text of length bytes to text (not cleared). False, with a warning, for
// null bytes or a length below 1.
bool utilEncodeDataInBase64(const unsigned char* bytes, int32_t length, std::string& text,
                            zuvu::Logger* logger = nullptr);

// Decodes the NUL-terminated text (length is only tested for being non-zero). On success
// outLength is the number of bytes and, when buffer is given and the count is above 0,
// *buffer holds exactly those bytes. False, with a warning and outputs untouched, for a
// null text, a zero length or text that does not decode.
bool utilDecodeBase64Data(const char* text, size_t length, std::unique_ptr<unsigned char[]>* buffer,
                          int32_t& outLength, zuvu::Logger* logger = nullptr);

// Decodes [first, last) and appends the bytes to output. Bytes other than "+" and "/".."z"
// are skipped; decoding goes on after a padded group. ok is false (decoding stops) when the
// input ends inside a group of four or a group is padded wrongly.
void Base64Decode(const char* first, const char* last, std::string& output, bool& ok);

/*
 * Encodes bytes to Base64 through OpenSSL and decodes Base64 text with its own table-driven loop.
 * utilDecodeBase64Data runs Base64Decode over the whole NUL-terminated text into a string. It then
 * checks that the count fits an int32_t before it copies the bytes into the caller's buffer.
 */
#include "foundation/strings/base64.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>

#include "foundation/log/log_sink.h"

namespace {

const char* const kModule = "StringUtils";
const char* const kInvalidEncodeArgs = "Invalid arguments to utilEncodeDataInBase64.";
const char* const kInvalidDecodeArgs = "Invalid arguments to utilDecodeBase64Data.";
const char* const kDecodeFailed = "Failed to decode from base 64.";

// Built at compile time, so concurrent first uses need no lock. Bytes outside the
// alphabet map to 0.
constexpr std::array<unsigned char, 256> makeDecodeTable() {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<unsigned char>(i);
    t['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}
constexpr std::array<unsigned char, 256> kDecodeTable = makeDecodeTable();

// Admits '+' and the ASCII run from '/' to 'z', which includes the digits, '=' and both letter
// ranges; Base64Decode skips every other byte.
bool isAccepted(unsigned char c) { return c == '+' || (c >= '/' && c <= 'z'); }

}  // namespace

bool utilEncodeDataInBase64(const unsigned char* bytes, int32_t length, std::string& text, zuvu::Logger* logger) {
  if (!bytes || length <= 0) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, "%s", kInvalidEncodeArgs);
    return false;
  }
  // Each started group of three bytes becomes four characters: 4 bytes give 4*((4+2)/3) = 8.
  const size_t encodedLength = 4 * ((static_cast<size_t>(length) + 2) / 3);
  std::string encoded(encodedLength + 1, '\0');  // EVP_EncodeBlock writes a NUL
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes, length);
  // written excludes the NUL, so the resize drops the terminator.
  encoded.resize(written > 0 ? static_cast<size_t>(written) : 0);
  text += encoded;
  return true;
}

void Base64Decode(const char* first, const char* last, std::string& output, bool& ok) {
  ok = true;
  unsigned char group[4];
  int filled = 0;
  for (const char* p = first; p != last; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!isAccepted(c)) continue;
    group[filled++] = c;
    if (filled < 4) continue;
    filled = 0;
    // A '=' in either of the first two places leaves fewer than eight bits, so no byte can be
    // formed.
    if (group[0] == '=' || group[1] == '=') {
      ok = false;
      return;
    }
    if (group[2] == '=' && group[3] != '=') {
      ok = false;
      return;
    }
    const unsigned v0 = kDecodeTable[group[0]], v1 = kDecodeTable[group[1]];
    const unsigned v2 = kDecodeTable[group[2]], v3 = kDecodeTable[group[3]];
    // For "TWE=": v0=19, v1=22 and v2=4. The first byte is (19<<2)|(22>>4) = 77 and the second
    // ((22&15)<<4)|(4>>2) = 97; group[3] is '=', so two bytes.
    output.push_back(static_cast<char>((v0 << 2) | (v1 >> 4)));
    if (group[2] == '=') continue;  // one byte
    output.push_back(static_cast<char>(((v1 & 0x0F) << 4) | (v2 >> 2)));
    if (group[3] == '=') continue;  // two bytes
    output.push_back(static_cast<char>(((v2 & 0x03) << 6) | v3));
  }
  // Leftover characters, such as a fifth accepted one, mean the input ended inside a group.
  if (filled != 0) ok = false;
}

bool utilDecodeBase64Data(const char* text, size_t length, std::unique_ptr<unsigned char[]>* buffer,
                          int32_t& outLength, zuvu::Logger* logger) {
  if (!text || length == 0) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, "%s", kInvalidDecodeArgs);
    return false;
  }
  std::string decoded;
  bool ok = false;
  Base64Decode(text, text + std::strlen(text), decoded, ok);
  // The bound exists because outLength is an int32_t.
  if (!ok || decoded.size() > static_cast<size_t>(INT32_MAX)) {
    zuvu::utilLog(logger, kModule, zuvu::LOG_LEVEL_WARN, "%s", kDecodeFailed);
    return false;
  }
  outLength = static_cast<int32_t>(decoded.size());
  // Text made only of skipped bytes succeeds with outLength 0 and leaves buffer as it was.
  if (buffer && !decoded.empty()) {
    buffer->reset(new unsigned char[decoded.size()]);
    std::memcpy(buffer->get(), decoded.data(), decoded.size());
  }
  return true;
}

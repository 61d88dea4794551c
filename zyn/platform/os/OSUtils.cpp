#include "zyn/platform/os/OSUtils.h"

#include <openssl/rand.h>

#include <random>

#include "zyn/platform/encoding/Encodings.h"

namespace orvix::zyn::OSUtils {

int CreateUuidString(std::string& out) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // The system's random source is always there; this only keeps the id random if it is not.
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4: random
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += HexDigit(static_cast<unsigned char>(bytes[i] >> 4));
    text += HexDigit(bytes[i]);
  }
  out = std::move(text);
  return 0;
}

}  // namespace orvix::zyn::OSUtils

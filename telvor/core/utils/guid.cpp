#include "telvor/core/utils/guid.h"

#include <cstdio>
#include <random>
#include <sys/random.h>

namespace telvor::utils {

Guid Guid::generate() {
  Bytes bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) {
    // getrandom is missing or interrupted for good: the kernel's generator through the library.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<uint8_t>(device());
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4, as the platform's generator makes
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Guid(bytes);
}

std::string Guid::toString() const {
  static const int kGroups[] = {4, 2, 2, 2, 6};
  std::string text;
  text.reserve(36);
  size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g) text += '-';
    for (int k = 0; k < kGroups[g]; ++k, ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", bytes_[i]);
      text += hex;
    }
  }
  return text;
}

}  // namespace telvor::utils

#include "foundation/validation/sha256_validator.h"

#include <openssl/evp.h>

namespace {
constexpr uint32_t kDigestLength = 32;
}

SHA256Validator::SHA256Validator() : ValidatorBase(kValidatorSHA256, "TYPE2") {}

SHA256Validator::~SHA256Validator() = default;

bool SHA256Validator::getHash(const void* data, uint32_t length, std::string& hash) {
  unsigned char digest[kDigestLength];
  uint32_t digestLength = 0;
  char text[2 * kDigestLength + 1];
  if (!computeHash(data, length, digest, digestLength) || !getHashValueInHex(digest, digestLength, text, sizeof text))
    return false;
  hash.assign(text, 2 * digestLength);
  return true;
}

bool SHA256Validator::computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) {
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) != 1) return false;
  digestLength = size;
  return true;
}

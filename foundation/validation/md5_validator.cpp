#include "foundation/validation/md5_validator.h"

#include <openssl/evp.h>

namespace {
constexpr uint32_t kDigestLength = 16;
}

MD5Validator::MD5Validator() : ValidatorBase(kValidatorMD5, "TYPE1") {}

MD5Validator::~MD5Validator() = default;

bool MD5Validator::getHash(const void* data, uint32_t length, std::string& hash) {
  unsigned char digest[kDigestLength];
  uint32_t digestLength = 0;
  char text[2 * kDigestLength + 1];
  if (!computeHash(data, length, digest, digestLength) || !getHashValueInHex(digest, digestLength, text, sizeof text))
    return false;
  hash.assign(text, 2 * digestLength);
  return true;
}

bool MD5Validator::computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) {
  unsigned int size = 0;
  if (EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) != 1) return false;
  digestLength = size;
  return true;
}

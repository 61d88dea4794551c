/*
 * Gives ValidatorBase MD5 hashing: the algorithm's type and name, and a computeHash that digests
 * with EVP_md5.
 */
#include "foundation/validation/md5_validator.h"

#include <openssl/evp.h>

MD5Validator::MD5Validator() : ValidatorBase(kValidatorMD5, "TYPE1") {}

MD5Validator::~MD5Validator() = default;

bool MD5Validator::computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) {
  return digestWith(EVP_md5(), data, length, digest, digestLength);
}

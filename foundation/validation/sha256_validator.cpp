/*
 * Gives ValidatorBase SHA-256 hashing: the algorithm's type and name, and a computeHash that
 * digests with EVP_sha256 through digestWith.
 */
#include "foundation/validation/sha256_validator.h"

#include <openssl/evp.h>

SHA256Validator::SHA256Validator() : ValidatorBase(kValidatorSHA256, "TYPE2") {}

SHA256Validator::~SHA256Validator() = default;

bool SHA256Validator::computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) {
  return digestWith(EVP_sha256(), data, length, digest, digestLength);
}

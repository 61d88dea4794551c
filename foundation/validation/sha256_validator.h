// Segment validation with SHA-256 digests (algorithm "TYPE2", 64 hexadecimal characters).
#pragma once

#include "foundation/validation/validator_base.h"

class SHA256Validator : public ValidatorBase {
 public:
  SHA256Validator();
  ~SHA256Validator() override;

  // The 32-byte SHA-256 digest of the buffer.
  bool computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) override;
};

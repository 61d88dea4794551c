// Segment validation with MD5 digests (algorithm "TYPE1", 32 hexadecimal characters).
#pragma once

#include "foundation/validation/validator_base.h"

class MD5Validator : public ValidatorBase {
 public:
  MD5Validator();
  ~MD5Validator() override;

  // The 16-byte MD5 digest of the buffer.
  bool computeHash(const void* data, uint32_t length, unsigned char* digest, uint32_t& digestLength) override;
};

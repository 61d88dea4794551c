// A 16-byte GUID with its lower-case 8-4-4-4-12 text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace telvor::utils {

class Guid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Guid() = default;  // all zero
  explicit Guid(const Bytes& bytes) : bytes_(bytes) {}

  // A new random GUID (version 4).
  static Guid generate();

  // Lower-case hexadecimal of the bytes in order, grouped 4-2-2-2-6 with "-" (36 characters).
  std::string toString() const;

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const Guid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace telvor::utils

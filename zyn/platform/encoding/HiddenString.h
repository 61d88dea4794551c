// Texts that should not stand in the binary as plain strings (most log wording, a few values)
// are kept scrambled and built when needed. HideString scrambles a literal while compiling;
// RevealHiddenString<N> rebuilds the N characters at run time.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace orvix::zyn {
namespace hidden_detail {

// The key sequence that every hidden text of the SDK shares.
inline constexpr unsigned char kKey[64] = {
    0x5a, 0x13, 0xc7, 0x2e, 0x91, 0x44, 0xb8, 0x0f, 0x6d, 0xe2, 0x37, 0xa9, 0x1c, 0x70, 0xd5, 0x83,
    0x29, 0xfe, 0x4b, 0x66, 0x0a, 0xbd, 0x98, 0x31, 0xe7, 0x55, 0x1f, 0xc2, 0x7a, 0x04, 0xaf, 0x6e,
    0x93, 0x38, 0xd1, 0x25, 0x8c, 0x4f, 0xf3, 0x17, 0xb6, 0x62, 0x0d, 0xea, 0x79, 0x2c, 0x9e, 0x41,
    0xc4, 0x18, 0x7f, 0xa3, 0x56, 0x3b, 0xe9, 0x02, 0x8d, 0x64, 0xb1, 0x1a, 0xd8, 0x47, 0x95, 0x2f};

constexpr unsigned char KeyByte(std::size_t i) { return kKey[i % sizeof(kKey)]; }

}  // namespace hidden_detail

// The stored, scrambled form of a literal (without its terminating NUL).
template <std::size_t M>
consteval std::array<unsigned char, M - 1> HideString(const char (&text)[M]) {
  std::array<unsigned char, M - 1> block{};
  for (std::size_t i = 0; i + 1 < M; ++i) {
    block[i] = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) ^ hidden_detail::KeyByte(i));
  }
  return block;
}

// The N-character text of a stored block.
template <std::size_t N>
std::string RevealHiddenString(const unsigned char* block) {
  std::string text;
  text.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    text += static_cast<char>(block[i] ^ hidden_detail::KeyByte(i));
  }
  return text;
}

template <std::size_t N>
std::string RevealHiddenString(const std::array<unsigned char, N>& block) {
  return RevealHiddenString<N>(block.data());
}

}  // namespace orvix::zyn

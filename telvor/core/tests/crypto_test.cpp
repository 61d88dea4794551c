/*
 * Checks the payload cipher: ciphertext sizes with padding, round trips of binary data, empty
 * results on failure, raw SHA-256 digests, byte-for-byte agreement with openssl enc in both
 * directions, and the passphrase setting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "telvor/core/crypto/crypto.h"
#include "openssl_cli.h"
#include "test_support.h"

namespace telvor::crypto {
namespace {

std::string binary(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The bytes are deterministic and include NULs, so binary-safe handling is tested; e.g. seed 3
  // gives byte 21 at i = 0.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 256);  // NULs included
  return s;
}

TEST(Crypto, CiphertextLengthIsWholeBlocksWithPadding) {
  const std::string key = sha256("passphrase");
  const struct {
    size_t plain;
    size_t cipher;
  } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}};
  for (const auto& c : cases) EXPECT_EQ(encrypt(key, std::string(c.plain, 'x')).size(), c.cipher) << c.plain;
}

TEST(Crypto, RoundTripsArbitraryBytes) {
  const std::string key = sha256("passphrase");
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{31}, size_t{4096}, (size_t{64} << 10) + 7, size_t{3} << 20}) {
    const std::string plain = binary(n, static_cast<unsigned>(n));
    const std::string cipher = encrypt(key, plain);
    if (!plain.empty()) {
      // This is only a change check: the first bytes of the ciphertext must differ from the plain
      // text.
      EXPECT_NE(cipher.substr(0, plain.size()), plain);
    }
    EXPECT_EQ(decrypt(key, cipher), plain) << n;
  }
}

TEST(Crypto, FailuresGiveEmptyText) {
  const std::string key = sha256("passphrase");
  const std::string plain = "{\"event\":\"x\"}";
  const std::string cipher = encrypt(key, plain);
  // Dropping one byte leaves a length that is not a multiple of 16.
  EXPECT_EQ(decrypt(key, cipher.substr(0, cipher.size() - 1)), "");  // not whole blocks
  EXPECT_EQ(decrypt(key, ""), "");
  EXPECT_NE(decrypt(sha256("other"), cipher), plain);  // usually a padding failure, never the text
}

TEST(Crypto, Sha256IsThe32RawDigestBytes) {
  EXPECT_EQ(test::hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These are raw digest bytes, not hex: 32 for any input, whether empty or holding an embedded
  // NUL.
  EXPECT_EQ(sha256("").size(), 32u);
  EXPECT_EQ(sha256(std::string("a\0b", 3)).size(), 32u);
}

// Payloads written by one implementation of AES-256-CBC must be readable by any other.
TEST(Crypto, MatchesOpensslEncInBothDirections) {
  test::ScratchDir dir;
  const std::string key = sha256("marble");
  const std::string iv(reinterpret_cast<const char*>(kFixedIv), sizeof kFixedIv);
  const std::string plain = binary(1000, 3);
  const std::string in = dir.write("plain", plain);
  const std::string out = dir.sub("cipher");
  // Both sides use the same key and fixed IV, so openssl's output must equal encrypt's bytes
  // exactly.
  ASSERT_EQ(test::opensslEnc(false, key, iv, in, out), 0);
  EXPECT_EQ(test::readFile(out), encrypt(key, plain));

  const std::string back = dir.sub("back");
  ASSERT_EQ(test::opensslEnc(true, key, iv, out, back), 0);
  EXPECT_EQ(decrypt(key, test::readFile(out)), test::readFile(back));
}

TEST(Crypto, DefaultPassphraseIsASetting) {
  ::unsetenv("TELVOR_ENCRYPTION_PASSPHRASE");
  EXPECT_EQ(defaultPassphrase(), "marble");
  ::setenv("TELVOR_ENCRYPTION_PASSPHRASE", "from-setting", 1);
  EXPECT_EQ(defaultPassphrase(), "from-setting");
  ::unsetenv("TELVOR_ENCRYPTION_PASSPHRASE");
}

}  // namespace
}  // namespace telvor::crypto

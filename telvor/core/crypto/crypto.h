// Encryption of payloads kept on disk: AES in CBC mode with PKCS#7 padding and one fixed
// initialisation vector, keyed by the SHA-256 digest of the configured passphrase. The stored
// bytes carry no vector, header or tag, so queue files of earlier runs stay readable. None of
// these functions throws or logs; they may run on any thread.
#pragma once

#include <string>

namespace telvor::crypto {

// The initialisation vector of every stored payload.
inline constexpr unsigned char kFixedIv[16] = {0x5a, 0x1c, 0x93, 0x4e, 0x07, 0xd2, 0x68, 0xb1,
                                               0x3f, 0xc4, 0x2a, 0x86, 0xe9, 0x75, 0x10, 0xbd};

// The 32 raw bytes of the SHA-256 digest of `text`.
std::string sha256(const std::string& text);

// The ciphertext of `plaintext` (16 x (n / 16 + 1) bytes) under `key`, the digest from sha256;
// empty on failure.
std::string encrypt(const std::string& key, const std::string& plaintext);

// The plaintext of `ciphertext` under `key`; empty on failure (a bad length, a wrong key that
// fails the padding check). An empty plaintext also gives an empty result.
std::string decrypt(const std::string& key, const std::string& ciphertext);

// Loads the cipher library and keeps it until the process is gone (no clean-up at exit), so
// that an owner torn down by exit handlers can still encrypt. Call it before the owner is made.
void initialize();

// The passphrase that the built-in ingest configuration offers: the TELVOR_ENCRYPTION_PASSPHRASE
// environment variable when set, else the product's default. Never log it.
std::string defaultPassphrase();

}  // namespace telvor::crypto

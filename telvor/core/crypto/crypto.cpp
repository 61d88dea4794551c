#include "telvor/core/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "telvor/core/utils/string_utils.h"

namespace telvor::crypto {
namespace {

constexpr const char* kPassphraseVariable = "TELVOR_ENCRYPTION_PASSPHRASE";
constexpr const char* kDefaultPassphrase = "marble";

// Input handed to one EVP update: small enough to stay in the cache.
constexpr size_t kChunk = size_t{64} << 10;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// AES takes the key as given up to 16, 24 or 32 bytes: shorter keys are zero-extended to the
// next of those sizes, longer ones cut to 32.
const EVP_CIPHER* cipherFor(std::string& key) {
  if (key.size() < 16) {
    key.resize(16, '\0');
    return EVP_aes_128_cbc();
  }
  if (key.size() < 24) {
    key.resize(24, '\0');
    return EVP_aes_192_cbc();
  }
  key.resize(32, '\0');
  return EVP_aes_256_cbc();
}

// A failed step leaves its reason in OpenSSL's per-thread error queue; pool threads live on, so
// the queue is emptied here rather than left to grow.
std::string failed() {
  ERR_clear_error();
  return {};
}

std::string run(bool encrypting, const std::string& keyText, const std::string& input) {
  std::string key = keyText;
  const EVP_CIPHER* cipher = cipherFor(key);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return failed();
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keyBytes, kFixedIv, encrypting ? 1 : 0) != 1) return failed();

  // Through a small buffer, so the result is written once and never zero-filled first.
  std::string output;
  output.reserve(input.size() + 16);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk + 16]);
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  int produced = 0;
  for (size_t done = 0; done < input.size(); done += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, input.size() - done));
    if (EVP_CipherUpdate(ctx.get(), buffer.get(), &produced, in + done, n) != 1) return failed();
    output.append(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(produced));
  }
  if (EVP_CipherFinal_ex(ctx.get(), buffer.get(), &produced) != 1) return failed();
  output.append(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(produced));
  return output;
}

}  // namespace

std::string sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string encrypt(const std::string& key, const std::string& plaintext) { return run(true, key, plaintext); }

std::string decrypt(const std::string& key, const std::string& ciphertext) {
  if (ciphertext.size() % 16 != 0) return {};
  return run(false, key, ciphertext);
}

void initialize() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

std::string defaultPassphrase() {
  std::string value;
  return utils::getEnv(kPassphraseVariable, value) ? value : kDefaultPassphrase;
}

}  // namespace telvor::crypto

// The SDK's encryption helpers on OpenSSL. The ciphers are those the family's other applications
// and earlier runs read and write (AES-CBC with an all-zero IV and PKCS#7, and RC4), so stored
// items stay readable; the statuses keep the platform's names.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/StorageEvents.h"

namespace orvix::zyn::OSUtils {
namespace {

constexpr char kModule[] = "OSUtils";

// The platform's cipher statuses.
enum CipherStatus : int {
  kCipherSuccess = 0,
  kParamError = -4300,
  kBufferTooSmall = -4301,
  kMemoryFailure = -4302,
  kAlignmentError = -4303,
  kDecodeError = -4304,
  kUnimplemented = -4305,
};

constexpr int kAesMode = 1;
constexpr size_t kAesBlock = 16;
constexpr size_t kRc4MaxKey = 512;
// The most one cipher call takes: its output, up to a block longer, still counts in an int.
constexpr size_t kMaxInput = static_cast<size_t>(INT_MAX) - kAesBlock;

constexpr int kEncryptSubCategory = 446;
constexpr int kEncryptCode = 506;
constexpr int kDecryptSubCategory = 447;
constexpr int kDecryptCode = 507;

constexpr auto kCipherFailed = HideString("Cipher operation failed: %s");

const char* StatusName(int status) {
  switch (status) {
    case kParamError: return "kCCParamError";
    case kBufferTooSmall: return "kCCBufferTooSmall";
    case kMemoryFailure: return "kCCMemoryFailure";
    case kAlignmentError: return "kCCAlignmentError";
    case kDecodeError: return "kCCDecodeError";
    case kUnimplemented: return "kCCUnimplemented";
    default: return "Unknown";
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// RC4 lives in OpenSSL's legacy provider; it is loaded into a library context of our own so the
// rest of the process keeps the default algorithms only.
EVP_CIPHER* Rc4Cipher() {
  static EVP_CIPHER* cipher = [] () -> EVP_CIPHER* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(context, "legacy") == nullptr || OSSL_PROVIDER_load(context, "default") == nullptr) {
      return nullptr;
    }
    return EVP_CIPHER_fetch(context, "RC4", nullptr);
  }();
  return cipher;
}

const EVP_CIPHER* AesCipher(size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

// One-shot cipher call; the platform's status.
int RunCipher(bool encrypt, std::string_view input, const std::string& key, const int* mode, std::string& out) {
  const bool aes = mode != nullptr && *mode == kAesMode;
  const EVP_CIPHER* cipher = aes ? AesCipher(key.size()) : Rc4Cipher();
  if (cipher == nullptr) return aes ? kParamError : kUnimplemented;
  if (!aes && (key.empty() || key.size() > kRc4MaxKey)) return kParamError;
  // OpenSSL counts in int: a longer input would be cut to its length modulo 2^32 and the output
  // counts would overflow.
  if (input.size() > kMaxInput) return kParamError;
  CipherCtx context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context) return kMemoryFailure;
  const unsigned char zeroIv[kAesBlock] = {};
  if (EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return kParamError;
  if (!aes && EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1) return kParamError;
  if (EVP_CipherInit_ex(context.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        aes ? zeroIv : nullptr, encrypt ? 1 : 0) != 1) {
    return kParamError;
  }
  EVP_CIPHER_CTX_set_padding(context.get(), aes ? 1 : 0);
  std::string buffer(input.size() + (aes ? kAesBlock : 0), '\0');
  int written = 0;
  auto* target = reinterpret_cast<unsigned char*>(buffer.data());
  if (EVP_CipherUpdate(context.get(), target, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1) {
    return kParamError;
  }
  int finalBytes = 0;
  if (EVP_CipherFinal_ex(context.get(), target + written, &finalBytes) != 1) {
    return input.size() % kAesBlock != 0 ? kAlignmentError : kDecodeError;
  }
  buffer.resize(static_cast<size_t>(written + finalBytes));
  out = std::move(buffer);
  return kCipherSuccess;
}

int CipherWithReport(bool encrypt, std::string_view input, const std::string& key, const int* mode,
                     std::string& out) {
  int status = kMemoryFailure;
  try {
    status = RunCipher(encrypt, input, key, mode, out);
  } catch (...) {
  }
  if (status == kCipherSuccess) return 0;
  const char* name = StatusName(status);
  ZynLog(kModule, kLogError, nullptr, RevealHiddenString(kCipherFailed).c_str(), name);
  int32_t osError = -1;
  ReportStorageEvent(encrypt ? kEncryptSubCategory : kDecryptSubCategory, encrypt ? kEncryptCode : kDecryptCode,
                     std::to_string(status), name, osError, StorageOpStatus(), 0);
  return 1;
}

}  // namespace

int EncryptData(std::string_view input, const std::string& key, int, std::string& out, const int* mode) {
  return CipherWithReport(true, input, key, mode, out);
}

int DecryptData(std::string_view input, const std::string& key, int, std::string& out, const int* mode) {
  return CipherWithReport(false, input, key, mode, out);
}

// The platform's second pair gives the same cipher, padding and results; one implementation
// serves both.
int EncryptDataWithTransform(std::string_view input, const std::string& key, int ignored, std::string& out,
                             const int* mode) {
  return EncryptData(input, key, ignored, out, mode);
}

int DecryptDataWithTransform(std::string_view input, const std::string& key, int ignored, std::string& out,
                             const int* mode) {
  return DecryptData(input, key, ignored, out, mode);
}

}  // namespace orvix::zyn::OSUtils

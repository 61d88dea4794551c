/*
 * Computes hex and base64 digests through OpenSSL's EVP interface. It also provides base64
 * encoding in two alphabets with a lenient decoder, hex parsing, form and URL encoding,
 * query-string building and parsing, regular-expression splitting and small string helpers. Every
 * digest function goes through RawDigest and then turns the raw bytes into hex or URL-safe base64.
 * Both public encoders share EncodeBase64 and differ only in alphabet and padding, while decoding
 * reads one compile-time table. BuildQueryString runs UrlEncode on each part, and ParseQueryString
 * splits with SplitByRegex twice. No state is kept beyond the constant tables.
 */
#include "zyn/platform/encoding/Encodings.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function members at -O1.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace orvix::zyn {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexDigits[] = "0123456789abcdef";

// One table for both alphabets; every other byte, "=" included, decodes as 0.
struct DecodeTable {
  unsigned char values[256] = {};
  constexpr DecodeTable() {
    for (int i = 0; i < 64; ++i) {
      values[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<unsigned char>(i);
      // The two alphabets differ only in their last two characters, so writing both into one table
      // lets Base64Decode accept either alphabet, even mixed within one text.
      values[static_cast<unsigned char>(kUrlSafeAlphabet[i])] = static_cast<unsigned char>(i);
    }
  }
};
// The constructor is constexpr, so the table is filled while compiling.
constexpr DecodeTable kDecode;

// Any number other than the three DigestAlgorithm values gives null, which RawDigest treats as
// failure.
const EVP_MD* DigestOf(int algorithm) {
  switch (algorithm) {
    case kDigestSha1: return EVP_sha1();
    case kDigestSha256: return EVP_sha256();
    case kDigestSha512: return EVP_sha512();
    default: return nullptr;
  }
}

// The raw digest; false for an empty input or an unknown algorithm.
bool RawDigest(int algorithm, const std::string& input, std::string& out) {
  const EVP_MD* md = DigestOf(algorithm);
  if (input.empty() || md == nullptr) return false;
  // EVP_MAX_MD_SIZE bounds every digest; `length` receives the real size, for example 32 for
  // SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, md, nullptr) != 1) return false;
  // `out` is written only after success, which is what leaves callers' outputs untouched on
  // failure.
  out.assign(reinterpret_cast<const char*>(digest), length);
  return true;
}

std::string EncodeBase64(const unsigned char* in, uint32_t length, const char* alphabet, bool pad) {
  std::string out;
  // (length + 2) / 3 * 4 is the padded size; for 5 bytes, 7 / 3 = 2 groups give 8 characters.
  out.reserve((length + 2) / 3 * 4);
  uint32_t i = 0;
  // Each full 3-byte group gives four 6-bit indices; "Man" (0x4d 0x61 0x6e) gives 19, 22, 5, 46,
  // which is "TWFu".
  for (; i + 3 <= length; i += 3) {
    out += alphabet[in[i] >> 2];
    out += alphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    out += alphabet[((in[i + 1] & 0x0f) << 2) | (in[i + 2] >> 6)];
    out += alphabet[in[i + 2] & 0x3f];
  }
  // One leftover byte spreads its 8 bits over two characters and two leftover bytes over three;
  // for example the single byte 0x4d gives "TQ", plus "==" when padding.
  if (length - i == 1) {
    out += alphabet[in[i] >> 2];
    out += alphabet[(in[i] & 0x03) << 4];
    if (pad) out += "==";
  } else if (length - i == 2) {
    out += alphabet[in[i] >> 2];
    out += alphabet[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
    out += alphabet[(in[i + 1] & 0x0f) << 2];
    if (pad) out += '=';
  }
  return out;
}

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The cast keeps bytes above 0x7f at indexes 128 to 255 instead of negative ones.
unsigned DecodeChar(char c) { return kDecode.values[static_cast<unsigned char>(c)]; }

void AppendUrlEncoded(const char* text, size_t length, std::string& out) {
  // Stops at the first NUL even when `length` is larger, so a std::string with an embedded NUL is
  // encoded only up to it.
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, in lower case: "/" (0x2f) becomes "%2f".
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0f];
    }
  }
}

// Value of one hex digit, or -1.
int HexValue(unsigned char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (IsAsciiLetter(c)) {
    const int value = (c & ~0x20) - 55;  // upper-case code minus 55: "A" is 10
    // Letters past "F" give 16 or more, for example "g" gives 71 - 55 = 16, so they are rejected.
    return value <= 15 ? value : -1;
  }
  return -1;
}

std::string ToLowerAscii(std::string text) {
  // The cast matters because passing a negative char to std::tolower is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Each raw byte becomes two hex digits, so SHA-1's 20 bytes give 40 characters; `out` is assigned
// only at the end.
bool ComputeDigestHex(int algorithm, const std::string& input, std::string& out) {
  std::string raw;
  if (!RawDigest(algorithm, input, raw)) return false;
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 0x0f];
  }
  out = std::move(hex);
  return true;
}

bool DigestHex(int algorithm, const std::string& input, std::string& out) {
  return ComputeDigestHex(algorithm, input, out);
}

bool Sha512Hex(const std::string& input, std::string& out) { return DigestHex(kDigestSha512, input, out); }

bool Sha256Hex(const std::string& input, std::string& out) { return DigestHex(kDigestSha256, input, out); }

bool DigestBase64(int algorithm, const std::string& input, std::string& out) {
  std::string raw;
  if (!RawDigest(algorithm, input, raw)) return false;
  // A 32-byte SHA-256 gives 10 full groups (40 characters) plus 2 leftover bytes (3 characters),
  // 43 in all.
  out = Base64EncodeWithAlphabet(raw.data(), static_cast<uint32_t>(raw.size()), false);
  return true;
}

bool Sha256Base64(const std::string& input, std::string& out) { return DigestBase64(kDigestSha256, input, out); }

std::string Base64Encode(const void* bytes, uint32_t length) {
  return EncodeBase64(static_cast<const unsigned char*>(bytes), length, kStandardAlphabet, true);
}

std::string Base64EncodeWithAlphabet(const void* bytes, uint32_t length, bool pad) {
  return EncodeBase64(static_cast<const unsigned char*>(bytes), length, kUrlSafeAlphabet, pad);
}

std::string Base64Decode(const std::string& text) {
  size_t length = text.size();
  // Texts of 0 or 1 characters give an empty result; this also keeps text[length - 2] below in
  // range.
  if (length <= 1) return {};
  // Only "=" among the last two characters counts as padding.
  size_t padding = (text[length - 1] == '=' ? 1 : 0) + (text[length - 2] == '=' ? 1 : 0);
  // Padded text must be whole groups of four; "QQ=" (length 3) gives an empty result.
  if (padding != 0 && length % 4 != 0) return {};
  if (padding == 0) {
    // Unpadded text: complete the last group in thought; a lone trailing character is dropped.
    switch (length % 4) {
      // The text itself is not extended: "TWE" is read as "TWE=", and the padded group reads only
      // its first three characters. "TWFuT" drops the lone "T" and decodes to "Man".
      case 3: padding = 1; length += 1; break;
      case 2: padding = 2; length += 2; break;
      case 1: length -= 1; break;
      default: break;
    }
  }
  // With padding the last group is handled separately; for example length 8 with one "=" leaves 1
  // full group.
  const size_t fullGroups = length / 4 - (padding != 0 ? 1 : 0);
  std::string out;
  out.reserve(length / 4 * 3);
  for (size_t g = 0; g < fullGroups; ++g) {
    // Four 6-bit values pack into 24 bits, which are then split into three bytes.
    const unsigned v = DecodeChar(text[4 * g]) << 18 | DecodeChar(text[4 * g + 1]) << 12 |
                       DecodeChar(text[4 * g + 2]) << 6 | DecodeChar(text[4 * g + 3]);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  const size_t last = 4 * fullGroups;
  if (padding == 2) {
    // Two characters give 12 bits; the top 8 form the byte and the low 4 bits of the second
    // character are dropped.
    out += static_cast<char>(DecodeChar(text[last]) << 2 | DecodeChar(text[last + 1]) >> 4);
  } else if (padding == 1) {
    // c0 fills bits 10 to 15, c1 bits 4 to 9, and the top 4 bits of c2 fill bits 0 to 3, making 16
    // bits, which is two bytes.
    const unsigned v = DecodeChar(text[last]) << 10 | DecodeChar(text[last + 1]) << 4 | DecodeChar(text[last + 2]) >> 2;
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
  }
  return out;
}

bool HexToBytes(const char* hex, std::vector<unsigned char>& out) {
  // Cleared first so that every failure leaves `out` empty.
  out.clear();
  if (hex == nullptr) return false;
  const size_t length = std::strlen(hex);
  std::vector<unsigned char> bytes;
  bytes.reserve((length + 1) / 2);
  size_t i = 0;
  // With an odd length the first digit alone forms a byte: "abc" gives 0x0a, 0xbc.
  if (length % 2 == 1) {
    const int value = HexValue(static_cast<unsigned char>(hex[0]));
    if (value < 0) return false;
    bytes.push_back(static_cast<unsigned char>(value));
    i = 1;
  }
  // After the odd case the remaining length is even, so hex[i + 1] is always inside the text.
  for (; i < length; i += 2) {
    const int high = HexValue(static_cast<unsigned char>(hex[i]));
    const int low = HexValue(static_cast<unsigned char>(hex[i + 1]));
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  // Built in a separate vector so that a bad digit midway leaves `out` empty.
  out = std::move(bytes);
  return true;
}

// The high nibble is ignored: 0xab gives "b".
char HexDigit(unsigned char byte) { return kHexDigits[byte & 0x0f]; }

bool UrlFormEncode(const char* text, std::string& out) {
  // Appends without clearing `out`; a null text leaves `out` as it was and still returns true.
  if (text != nullptr) AppendUrlEncoded(text, std::strlen(text), out);
  return true;
}

bool UrlEncode(const std::string& text, std::string& out) {
  // Only an empty text clears `out`; a non-empty one appends.
  if (text.empty()) {
    out.clear();
    return true;
  }
  AppendUrlEncoded(text.data(), text.size(), out);
  return true;
}

bool BuildQueryString(const NameValueList* pairs, std::string& out) {
  if (pairs == nullptr) return false;
  for (const NameValuePair& pair : *pairs) {
    std::string name;
    std::string value;
    // Fresh strings are needed because UrlEncode appends.
    UrlEncode(pair.first, name);
    UrlEncode(pair.second, value);
    // The "&" comes whenever `out` already holds text, including text from before the call.
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return true;
}

bool ParseQueryString(const std::string& text, NameValueList* pairs) {
  if (pairs == nullptr) return false;
  // "a=b&c&d=e=f" adds only (a, b); "a=" yields one part because SplitByRegex drops the trailing
  // empty piece, while "=b" adds a pair with an empty name.
  for (const std::string& piece : SplitByRegex(text, "&")) {
    std::vector<std::string> parts = SplitByRegex(piece, "=");
    if (parts.size() == 2) pairs->emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return true;
}

std::vector<std::string> SplitByRegex(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  // The delimiter is compiled as a regular expression on every call, so metacharacters in it are
  // special.
  const std::regex pattern(delimiter, std::regex::ECMAScript);
  auto start = text.cbegin();
  for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
    // Consecutive delimiters produce empty pieces, and a leading delimiter produces an empty first
    // piece.
    parts.emplace_back(start, (*it)[0].first);
    start = (*it)[0].second;
  }
  // A trailing empty piece is dropped because `start` has then reached the end: "a&" gives only
  // "a".
  if (start != text.cend()) parts.emplace_back(start, text.cend());
  return parts;
}

// Taken by value so each text can be lowered in place.
bool EqualsIgnoreCase(std::string a, std::string b) { return ToLowerAscii(std::move(a)) == ToLowerAscii(std::move(b)); }

// A linear, case-sensitive scan; with duplicate names the first one wins.
bool VectorContains(const NameValueList& pairs, const std::string& name, std::string& out) {
  for (const NameValuePair& pair : pairs) {
    if (pair.first == name) {
      out = pair.second;
      return true;
    }
  }
  return false;
}

bool AssignString(const std::string& source, std::string& out) {
  out = source;
  return true;
}

bool AssignStringCopy(const std::string& source, std::string& out) { return AssignString(source, out); }

// Checked because assigning a null pointer to a std::string is undefined.
bool AssignCString(const char* text, std::string& out) {
  if (text == nullptr) return false;
  out = text;
  return true;
}

}  // namespace orvix::zyn

// The SDK's text toolbox: hex digests, base64 (standard and URL-safe), hex to bytes, URL and form
// encoding, query texts, regular-expression splitting and small string helpers. Texts are byte
// strings; nothing here interprets UTF-8. No operation throws on bad data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvix::zyn {

// A (name, value) pair and an ordered list of them: headers, query and form parameters.
using NameValuePair = std::pair<std::string, std::string>;
using NameValueList = std::vector<NameValuePair>;

// Digest algorithm numbers.
enum DigestAlgorithm : int { kDigestSha1 = 0, kDigestSha256 = 1, kDigestSha512 = 2 };

// Replaces `out` with the lower-case hex digest of `input` (40, 64 or 128 characters). False, and
// `out` untouched, for an empty input or an unknown algorithm.
bool ComputeDigestHex(int algorithm, const std::string& input, std::string& out);
// As ComputeDigestHex; `out` is written only on success.
bool DigestHex(int algorithm, const std::string& input, std::string& out);
bool Sha512Hex(const std::string& input, std::string& out);
bool Sha256Hex(const std::string& input, std::string& out);
// The raw digest in the URL-safe alphabet without padding; `out` untouched on failure.
bool DigestBase64(int algorithm, const std::string& input, std::string& out);
// SHA-256 in URL-safe base64 without padding: 43 characters.
bool Sha256Base64(const std::string& input, std::string& out);

// Standard alphabet, always "=" padded.
std::string Base64Encode(const void* bytes, uint32_t length);
// URL-safe alphabet; "=" padding only when `pad` is set.
std::string Base64EncodeWithAlphabet(const void* bytes, uint32_t length, bool pad);
// Lenient decoding of either alphabet, padded or not; never fails (bad characters count as "A",
// badly padded text gives an empty result).
std::string Base64Decode(const std::string& text);

// Hex text to bytes; an odd length takes a lone leading digit. False, with `out` empty, when any
// character is not a hex digit.
bool HexToBytes(const char* hex, std::vector<unsigned char>& out);
// The lower-case hex digit of the low four bits.
char HexDigit(unsigned char byte);

// Appends the form encoding of `text` (up to its first NUL) to `out`: letters, digits and
// "-._~" stay, a blank becomes "+", every other byte "%xx" in lower case. Always true.
bool UrlFormEncode(const char* text, std::string& out);
// As UrlFormEncode, but an empty `text` empties `out`. Always true.
bool UrlEncode(const std::string& text, std::string& out);

// Appends "name=value" pairs, each part URL-encoded, joined by "&" (also to a non-empty `out`).
// False for an absent list.
bool BuildQueryString(const NameValueList* pairs, std::string& out);
// Appends the pairs of an "a=b&c=d" text to `pairs`; a piece adds a pair only when it splits
// into exactly two parts at "=". Nothing is decoded. False for an absent list.
bool ParseQueryString(const std::string& text, NameValueList* pairs);

// The stretches of `text` around each match of the ECMAScript pattern `delimiter`; an empty
// stretch after the last match is dropped. An invalid pattern throws std::regex_error.
std::vector<std::string> SplitByRegex(const std::string& text, const std::string& delimiter);

// Equal when the texts differ at most in the case of ASCII letters.
bool EqualsIgnoreCase(std::string a, std::string b);

// Copies the value of the first pair named exactly `name` into `out`; false, `out` untouched,
// when there is none.
bool VectorContains(const NameValueList& pairs, const std::string& name, std::string& out);

// Hand a text result out. Always true.
bool AssignString(const std::string& source, std::string& out);
bool AssignStringCopy(const std::string& source, std::string& out);
// False for null; else `out` = text.
bool AssignCString(const char* text, std::string& out);

}  // namespace orvix::zyn

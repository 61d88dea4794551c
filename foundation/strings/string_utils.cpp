/*
 * Text helpers: number and string conversions, percent-encoding checked for UTF-8, splitting and
 * joining, version comparison, bounded gzip inflation, query-string parsing and GUID creation.
 * Several build on each other. split underlies parseVersion, splitVersion and parseQueryString,
 * and parseNumber reads each piece for splitVersion. percentDecode serves both URL decoders, and
 * appendQueryParameters counts existing pairs through parseQueryString. Inflater ties one zlib
 * stream to gunzipString's scope.
 */
#include "foundation/strings/string_utils.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "foundation/system/os_info.h"

namespace {

const char* const kClientVersion = "6.5.0.348";
const char* const kClientPlatform = "Mac";
// The zlib version text the inflation is initialised with; zlib checks its major number.
const char* const kZlibVersionText = "1.2.11";
// Window bits that accept a gzip wrapper only.
constexpr int kGzipWindowBits = 31;
// Length of "https://", dropped from a browser-delegation address.
constexpr size_t kSecureSchemePrefixLength = 8;

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  // Formats into 64 stack bytes first and, only on truncation, formats again into a string of the
  // exact size snprintf reported. %f of 1e100, over 100 characters, takes that second pass.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

// strerror_r comes in a GNU (returns the text) and an XSI (fills the buffer) flavour.
[[maybe_unused]] const char* errorTextOf(char* result, const char*) { return result; }
[[maybe_unused]] const char* errorTextOf(int, const char* buffer) { return buffer; }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8SequenceLength(const std::string& s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // "é" is C3 A9: C3 gives len 2 and cp 3, then cp = (3<<6)|0x29 = 0xE9. C0 and C1 are excluded
  // because they start only overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // ED A0 80 decodes to 0xD800 and is refused here.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

bool isValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Letters, digits and -._~!'()* stay as they are; every other byte, including each byte of a
// multi-byte character, becomes %XX.
bool keptByUrlEncode(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':   // unreserved
    case '!': case '\'': case '(': case ')': case '*':  // may stand in a URL; not in the escaped list
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is built separately and moved out only at the end, so in and out may be the same
// string and out stays untouched on failure. "a%2Fb" gives "a/b", and a "%" without two hex digits
// after it stays literal.
bool percentDecode(const std::string& in, std::string& out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      result.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      result.push_back(in[i]);
    }
  }
  // A result that is not valid UTF-8, such as one from "%FF", fails the whole decode.
  if (!isValidUtf8(result)) return false;
  out = std::move(result);
  return true;
}

bool endsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

// Owns a z_stream between inflateInit and inflateEnd.
class Inflater {
 public:
  // Zeroing leaves zalloc, zfree and opaque null, which makes zlib use its default allocator.
  Inflater() { std::memset(&stream_, 0, sizeof stream_); }
  ~Inflater() {
    // Only a stream that init set up is ended, so a failed init or an earlier end() is not ended
    // twice.
    if (initialised_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool init() {
    initialised_ = inflateInit2_(&stream_, kGzipWindowBits, kZlibVersionText,
                                 static_cast<int>(sizeof(z_stream))) == Z_OK;
    return initialised_;
  }
  // Ends the inflation; false when zlib reports the stream state inconsistent.
  bool end() {
    // Cleared first so the destructor never ends the stream again, whatever zlib returns.
    initialised_ = false;
    return inflateEnd(&stream_) == Z_OK;
  }
  z_stream& stream() { return stream_; }

 private:
  z_stream stream_;
  bool initialised_ = false;
};

}  // namespace

// ---- Conversions into text ----

bool StringUtils::copyString(const std::string& in, std::string& out) {
  out = in;
  return true;
}

bool StringUtils::assignString(const std::string& in, std::string& out) {
  out = in;
  return true;
}

bool StringUtils::intToString(int32_t value, std::string& out) {
  out = format("%d", value);
  return true;
}

bool StringUtils::int64ToString(int64_t value, std::string& out) {
  out = format("%lld", static_cast<long long>(value));
  return true;
}

bool StringUtils::doubleToString(double value, std::string& out) {
  out = format("%f", value);
  return true;
}

std::string StringUtils::toString(int32_t value) { return format("%d", value); }

std::string StringUtils::toStringInt32(int32_t value) { return format("%d", value); }

std::string StringUtils::toStringLong(int64_t value) { return format("%ld", static_cast<long>(value)); }

std::string StringUtils::toStringCopy(const std::string& text) { return text; }

std::string StringUtils::copyToString(const std::string& text) { return text; }

// ---- Conversions from text ----

int32_t StringUtils::stringToInt(const std::string& text) { return std::atoi(text.c_str()); }

// atoi reads leading digits after an optional sign: "42abc" gives 42 and "abc" gives 0.
int32_t StringUtils::parseInt(const std::string& text) { return std::atoi(text.c_str()); }

int64_t StringUtils::stringToInt64(const std::string& text) { return std::atoll(text.c_str()); }

int64_t StringUtils::parseNumber(const std::string& text) {
  if (text.empty()) return 0;
  std::istringstream in(text);
  // A "0x" or "0X" prefix is skipped and the number is read as hexadecimal, so "0x1F" gives 31;
  // "12abc" stops at the first non-digit and gives 12.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    in.seekg(2);
    in >> std::hex;
  }
  int64_t value = 0;
  // On failure the stream stores 0 (nothing read) or the limit (overflow).
  in >> value;
  return value;
}

// ---- Case, GUIDs, errors ----

std::string StringUtils::toLower(const std::string& text) {
  std::string out(text);
  // Each char is cast to unsigned char first, since tolower on a negative char is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string StringUtils::toUpper(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool StringUtils::isGUID(const std::string& text) {
  // Takes only the bare 36-character form: hex digits of either case, with dashes at 8, 13, 18 and
  // 23. Braces make it fail.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool StringUtils::createGUID(std::string& out) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's own source when OpenSSL cannot seed itself.
    FILE* f = std::fopen("/dev/urandom", "rb");
    size_t got = f ? std::fread(b, 1, sizeof b, f) : 0;
    if (f) std::fclose(f);
    if (got != sizeof b) std::abort();  // no randomness at all: a fixed GUID would be worse
  }
  // Character 14 of the text is therefore always '4'.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Character 19 is then 8, 9, A or B.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char buf[37];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  out.assign(buf, 36);
  return true;
}

std::string StringUtils::getErrorText(int errorNumber) {
  // -1 stands for the current errno; the text reads "Error <number> <message>".
  if (errorNumber == -1) errorNumber = errno;
  char buf[256] = {0};
  const char* text = errorTextOf(strerror_r(errorNumber, buf, sizeof buf), buf);
  return "Error " + std::to_string(errorNumber) + " " + (text ? text : "");
}

// ---- URL percent-encoding ----

bool StringUtils::urlEncode(std::string& text) {
  // Text that is not valid UTF-8 is refused and left unchanged. Otherwise a space becomes "%20"
  // and "é" becomes "%C3%A9".
  if (!isValidUtf8(text)) return false;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptByUrlEncode(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  text = std::move(out);
  return true;
}

bool StringUtils::urlDecodeInPlace(std::string& text) {
  // Empty text succeeds unchanged; on failure text keeps its encoded form.
  if (text.empty()) return true;
  return percentDecode(text, text);
}

bool StringUtils::urlDecode(const char* text, std::string& out) {
  if (!text) return false;
  std::string in(text);
  if (in.empty()) {
    out.clear();
    return true;
  }
  return percentDecode(in, out);
}

// ---- Split, join, replace ----

int StringUtils::split(std::vector<std::string>& out, const std::string& text, const std::string& delimiter) {
  // Empty pieces are kept: "a,,b" split on "," gives "a", "" and "b" (3), and "a," gives "a" and
  // "". Empty text gives no piece, and an empty delimiter gives the whole text as one piece.
  out.clear();
  if (text.empty()) return 0;
  if (delimiter.empty()) {
    out.push_back(text);
    return 1;
  }
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(delimiter, start);
    if (pos == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
  return static_cast<int>(out.size());
}

std::string StringUtils::join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

void StringUtils::replaceAll(std::string& text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // The search resumes after the inserted text, so a replacement containing search cannot loop:
    // replacing "a" with "aa" turns "aa" into "aaaa".
    pos += replacement.size();
  }
}

// ---- Versions ----

bool StringUtils::parseVersion(const std::string& text, VersionRecord& record) {
  std::vector<std::string> pieces;
  split(pieces, text, ".");
  // Reads at most five pieces, each through atoi. Parts past the last piece keep their earlier
  // values, and the call always returns true.
  for (size_t i = 0; i < pieces.size() && i < 5; ++i) record.parts[i] = std::atoi(pieces[i].c_str());
  return true;
}

int StringUtils::compareVersionTriples(const VersionRecord& a, const VersionRecord& b) {
  for (int i = 0; i < 5; ++i) {
    if (a.parts[i] < b.parts[i]) return -1;
    if (a.parts[i] > b.parts[i]) return 1;
  }
  return 0;
}

std::vector<int64_t> StringUtils::splitVersion(const std::string& text) {
  std::vector<std::string> pieces;
  split(pieces, text, ".");
  std::vector<int64_t> out;
  out.reserve(pieces.size());
  for (const auto& piece : pieces) out.push_back(parseNumber(piece));
  return out;
}

int StringUtils::compareVersionStrings(const std::string& a, const std::string& b) {
  const std::vector<int64_t> va = splitVersion(a);
  const std::vector<int64_t> vb = splitVersion(b);
  const size_t n = va.size() < vb.size() ? va.size() : vb.size();
  for (size_t i = 0; i < n; ++i) {
    // The shared leading pieces decide first. When those are equal the string with more pieces is
    // greater, so "1.2" is below "1.2.0" and "1.10" above "1.9".
    if (va[i] != vb[i]) return va[i] < vb[i] ? -1 : 1;
  }
  if (va.size() == vb.size()) return 0;
  return va.size() < vb.size() ? -1 : 1;
}

// ---- Compression ----

bool StringUtils::gunzipString(const std::string& input, std::string& output, size_t maxOutput, bool* overBound) {
  // over refers to the caller's flag or to a local one, so the code below sets it without null
  // checks.
  bool unusedFlag = false;
  bool& over = overBound ? *overBound : unusedFlag;
  over = false;
  // Empty input succeeds with empty output and never reaches zlib.
  if (input.empty()) {
    output = input;
    return true;
  }
  output.clear();
  // zlib counts input in 32 bits; a larger input would wrap.
  if (input.size() > UINT32_MAX) return false;

  Inflater inflater;
  if (!inflater.init()) return false;
  z_stream& zs = inflater.stream();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());

  std::string buffer(input.size(), '\0');
  // Never 0, so a tiny input cannot stall the loop.
  const size_t growth = input.size() / 2 > 0 ? input.size() / 2 : 64;
  int status = Z_OK;
  do {
    // A small stream can inflate without end: past the caller's bound it fails.
    if (zs.total_out > maxOutput) {
      over = true;
      return false;
    }
    // Doubling keeps a highly compressed stream from costing a copy per small step.
    if (zs.total_out >= buffer.size()) buffer.resize(buffer.size() + std::max(growth, buffer.size()));
    const size_t produced = zs.total_out;
    // One byte past the bound is room enough to tell that the output overflows it.
    const size_t left = maxOutput - produced;
    // Example: 100 input bytes give a buffer of 100 and a growth of 50, and at 100 produced the
    // buffer grows by max(50, 100) to 200. With maxOutput 150, left is 50 and room is min(100, 51)
    // = 51; filling it makes total_out 151, which fails the bound. The SIZE_MAX test stops left +
    // 1 wrapping to 0.
    const size_t room = std::min(buffer.size() - produced, left == SIZE_MAX ? left : left + 1);
    zs.next_out = reinterpret_cast<Bytef*>(&buffer[produced]);
    // avail_out is 32 bits wide; a larger room is handed over in pieces across further rounds.
    zs.avail_out = static_cast<uInt>(room > UINT32_MAX ? UINT32_MAX : room);
    // Anything but Z_OK ends the loop: Z_STREAM_END at the gzip trailer, Z_BUF_ERROR when input
    // runs out without progress, or an error.
    status = inflate(&zs, Z_SYNC_FLUSH);
  } while (status == Z_OK);
  const size_t produced = zs.total_out;
  // Checked again here because the last round may have written the one extra byte.
  if (produced > maxOutput) {
    over = true;
    return false;
  }

  // Only a complete stream counts: an error or input that stops early is a failure.
  if (!inflater.end() || status != Z_STREAM_END) return false;
  buffer.resize(produced);
  output = std::move(buffer);
  return true;
}

// ---- Query strings and parameter lists ----

bool StringUtils::parseQueryString(const std::string& url, ParameterMap& map) {
  // Only an empty url fails, and a url without "?" adds nothing. Items without "=" are skipped,
  // "a=b=c" stores b for a, and a repeated key takes the later value.
  if (url.empty()) return false;
  const size_t q = url.find('?');
  if (q == std::string::npos) return true;
  std::vector<std::string> items;
  split(items, url.substr(q + 1), "&");
  for (const auto& item : items) {
    std::vector<std::string> pieces;
    if (split(pieces, item, "=") >= 2) map[pieces[0]] = pieces[1];
  }
  return true;
}

bool StringUtils::splitKeyValue(const std::string& text, std::string& key, std::string& value) {
  // Splits at the first "=", so "k=a=b" gives key k and value "a=b". Without "=" both outputs stay
  // untouched.
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return false;
  key = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

bool StringUtils::parseParameterList(const std::string& text, ParameterMap& map) {
  std::string rest = text.size() > kSecureSchemePrefixLength ? text.substr(kSecureSchemePrefixLength) : "";
  if (endsWith(rest, '/')) rest.pop_back();
  const size_t q = rest.find('?');
  if (q != std::string::npos) rest.erase(0, q + 1);
  for (size_t pos; (pos = rest.find("%20")) != std::string::npos;) rest.replace(pos, 3, 1, ' ');
  if (rest.empty()) return false;

  std::vector<std::string> items;
  std::istringstream in(rest);
  for (std::string item; std::getline(in, item, '&');) items.push_back(item);
  if (!items.empty() && endsWith(items.front(), '/')) items.front().pop_back();

  for (const auto& item : items) {
    std::string key, value;
    if (splitKeyValue(item, key, value)) map.emplace(key, value);  // the first value stays
  }
  return true;
}

std::string StringUtils::appendQueryParameters(const std::string& url, const ParameterMap& parameters) {
  std::string base = url;
  std::string fragment;
  const size_t hash = url.find('#');
  if (hash != std::string::npos) {
    base = url.substr(0, hash);
    fragment = url.substr(hash);
  }
  ParameterMap existing;
  parseQueryString(base, existing);
  size_t count = existing.size();
  for (const auto& [key, value] : parameters) {
    base += count == 0 ? "?" : "&";
    base += key;
    base += "=";
    base += value;
    ++count;
  }
  return base + fragment;
}

// ---- Builders ----

bool StringUtils::parseHostAndPort(const std::string& url, UrlRecord& record) {
  std::string scheme;
  std::string rest = url;
  const size_t sep = url.find("://");
  if (sep != std::string::npos) {
    scheme = url.substr(0, sep);
    rest = url.substr(sep + 3);
  }
  const std::string server = rest.substr(0, rest.find('/'));
  std::string portText;
  const size_t colon = server.rfind(':');
  if (colon != std::string::npos) {
    record.host = server.substr(0, colon);
    portText = server.substr(colon + 1);
  } else {
    record.host = server;
  }
  if (!portText.empty())
    record.port = std::atoi(portText.c_str());
  else
    record.port = scheme == "https" ? 443 : 80;
  return true;
}

std::string StringUtils::buildClientIdString(const std::string& prefix) {
  // The result is prefix "/" kClientVersion "/" kClientPlatform, followed by "-" major "." minor
  // only when GetCurrentOSVersion succeeds.
  std::string out = prefix + "/" + kClientVersion + "/" + kClientPlatform;
  OSVersion version;
  if (GetCurrentOSVersion(version)) {
    out += '-';
    out += std::to_string(version.major);
    out += '.';
    out += std::to_string(version.minor);
  }
  return out;
}

void StringUtils::appendCommaSeparatedInt(const std::string& key, int32_t value, std::string& list) {
  // The new pair goes in front, so the newest comes first: "b:2" plus key a with value 1 gives
  // "a:1,b:2".
  std::string item = key + ":" + std::to_string(value);
  if (!list.empty()) item += "," + list;
  list = std::move(item);
}

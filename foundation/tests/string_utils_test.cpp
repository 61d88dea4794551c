/*
 * Unit tests for StringUtils and the Base64, URL-opening and platform helpers, written with
 * GoogleTest. The tests cover numeric and case conversion, GUID and error text, Base64, URL
 * escaping, splitting, version parsing and comparison, gzip inflation, query and parameter
 * parsing, and launching a URL handler. Two file-local helpers support them: gzip builds real gzip
 * input with zlib, and TempDir gives each OpenUrlTest fixture its own directory. Tests that change
 * compat::Settings call reset() afterwards so later tests see the defaults again.
 */
#include "foundation/strings/string_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "compat/platform/settings.h"
#include "foundation/log/log_levels.h"
#include "foundation/strings/base64.h"
#include "foundation/strings/open_url.h"
#include "foundation/strings/platform_support.h"
#include "foundation/system/os_info.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/process_watch.h"

namespace {

// Compresses data into a complete gzip stream in one deflate call. The window-bits value 31 (15
// plus 16) asks zlib for a gzip header and trailer rather than a raw zlib stream. EXPECT is used
// rather than ASSERT because ASSERT can only return from void functions.
std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is deflateBound's worst case plus slack, so a single Z_FINISH call can emit the
  // whole stream; it is then shrunk to total_out.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Owns a fresh directory under the system temp path for its lifetime, and removes it together with
// everything inside when destroyed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "string_utils_test.XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of tmpl in place and returns that same buffer, which is
    // then copied into path_.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// ---- Conversions ----

TEST(StringUtilsTest, ConversionsIntoText) {
  std::string out;
  // The cases include INT64_MIN and INT32_MIN, whose magnitudes do not fit the positive range.
  // doubleToString is expected to give six decimals, as printf's %f does.
  EXPECT_TRUE(StringUtils::intToString(-42, out));
  EXPECT_EQ(out, "-42");
  EXPECT_TRUE(StringUtils::int64ToString(INT64_MIN, out));
  EXPECT_EQ(out, "-9223372036854775808");
  EXPECT_TRUE(StringUtils::doubleToString(1.5, out));
  EXPECT_EQ(out, "1.500000");
  EXPECT_TRUE(StringUtils::copyString("abc", out));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(StringUtils::assignString("", out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(StringUtils::toString(7), "7");
  EXPECT_EQ(StringUtils::toStringInt32(INT32_MIN), "-2147483648");
  EXPECT_EQ(StringUtils::toStringLong(INT64_MAX), "9223372036854775807");
  EXPECT_EQ(StringUtils::toStringCopy("x"), "x");
  EXPECT_EQ(StringUtils::copyToString("y"), "y");
}

TEST(StringUtilsTest, ConversionsFromText) {
  // Leading blanks are skipped and parsing stops at the first non-digit. Text with no number gives
  // 0 rather than an error.
  EXPECT_EQ(StringUtils::stringToInt("  -12abc"), -12);
  EXPECT_EQ(StringUtils::parseInt("+7"), 7);
  EXPECT_EQ(StringUtils::parseInt("abc"), 0);
  EXPECT_EQ(StringUtils::stringToInt64("9000000000"), 9000000000LL);
}

// parseNumber reads hex only when "0x" or "0X" is at the very first byte. " 0x1F" gives 0 because
// after the blank only the decimal "0" is read. "077" is decimal 77, not octal, and "12.5" stops
// at the dot.
TEST(StringUtilsTest, ParseNumber) {
  const struct {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"0x1F", 31}, {"0X10", 16}, {"1x10", 1}, {"", 0},     {"  42", 42}, {"-5", -5},
      {"abc", 0},   {"0x", 0},    {"0xZZ", 0}, {" 0x1F", 0}, {"077", 77},  {"12.5", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::parseNumber(c.text), c.expected) << c.text;
}

// ---- Case, GUIDs, errors ----

TEST(StringUtilsTest, CaseChangesEveryAsciiByte) {
  // Only ASCII letters change; the two bytes at or above 0x80 must come back untouched.
  EXPECT_EQ(StringUtils::toLower("AbC-1\xC3\x89"), "abc-1\xC3\x89");
  EXPECT_EQ(StringUtils::toUpper("aBc-1"), "ABC-1");
}

// 8-4-4-4-12 upper-case hex, version 4, RFC 4122 variant.
bool isGuidForm(const std::string& g) {
  // Checks length 36, dashes exactly at 8, 13, 18 and 23, hex digits elsewhere, and no lower-case
  // letter. Index 14 is the version digit and index 19 must be one of 8, 9, A or B.
  if (g.size() != 36) return false;
  for (size_t i = 0; i < g.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (g[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(g[i]))) return false;
    if (std::islower(static_cast<unsigned char>(g[i]))) return false;
  }
  return g[14] == '4' && std::string("89AB").find(g[19]) != std::string::npos;
}

TEST(StringUtilsTest, CreateGuidIsUpperCaseVersion4AndUnique) {
  // Fifty GUIDs must all be well formed, and the set must hold 50 entries, so no value repeats.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string guid;
    ASSERT_TRUE(StringUtils::createGUID(guid));
    EXPECT_TRUE(isGuidForm(guid)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(StringUtilsTest, ErrorTextUsesCurrentErrnoForMinusOne) {
  // The text has the form "Error <number> <strerror text>". Passing -1 makes the function read
  // errno, which is why errno is set just before the call.
  EXPECT_EQ(StringUtils::getErrorText(ENOENT), "Error 2 No such file or directory");
  errno = EACCES;
  EXPECT_EQ(StringUtils::getErrorText(-1), "Error 13 Permission denied");
}

// ---- Base64 ----

TEST(Base64Test, EncodeAppendsStandardText) {
  // The encoded text is appended after the existing "prefix:" rather than replacing it. The 0xFB
  // 0xFF input checks the standard '+' and '/' alphabet and '=' padding.
  std::string text = "prefix:";
  const unsigned char bytes[] = {'f', 'o', 'o', 'b'};
  EXPECT_TRUE(utilEncodeDataInBase64(bytes, 4, text));
  EXPECT_EQ(text, "prefix:Zm9vYg==");
  const unsigned char high[] = {0xFB, 0xFF};
  text.clear();
  EXPECT_TRUE(utilEncodeDataInBase64(high, 2, text));
  EXPECT_EQ(text, "+/8=");
}

TEST(Base64Test, EncodeRejectsInvalidArguments) {
  // A null pointer with a non-zero length and a zero length are both refused. Each refusal leaves
  // text untouched and logs one warning tagged library ZUVUUtils, module StringUtils.
  LogCapture capture;
  std::string text = "kept";
  const unsigned char bytes[] = {1};
  EXPECT_FALSE(utilEncodeDataInBase64(nullptr, 1, text));
  EXPECT_FALSE(utilEncodeDataInBase64(bytes, 0, text));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(capture.countAtLevel(zuvu::LOG_LEVEL_WARN), 2);
  EXPECT_TRUE(capture.contains("Invalid arguments to utilEncodeDataInBase64.", zuvu::LOG_LEVEL_WARN));
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0].library, "ZUVUUtils");
  EXPECT_EQ(capture.lines()[0].module, "StringUtils");
}

TEST(Base64Test, DecodeCases) {
  const struct {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"QQ==", true, "A"},
      {"QQ", false, ""},
      {"Q Q = =", true, "A"},
      {"QQ==QQ==", true, "AA"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"QU\r\nJD", true, "ABC"},
      {"=QUJ", false, ""},
      {"Q=UJ", false, ""},
      {"QU=J", false, ""},
      {"QUJDR", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    // ok starts as the opposite of the expected result, so a decoder that never writes ok fails
    // the check.
    bool ok = !c.ok;
    std::string text(c.text);
    // Blanks and CR/LF inside the text are skipped, and padded quanta may follow one another.
    // Padding before the last two characters of a quantum is refused, as is a leftover single
    // character.
    Base64Decode(text.data(), text.data() + text.size(), out, ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(Base64Test, RoundTripOfEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string text;
  // Encoding all 256 byte values and decoding them back proves the alphabet is a full, reversible
  // mapping. The decoder allocates the buffer and reports its size through length.
  ASSERT_TRUE(utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(all.data()), 256, text));
  std::unique_ptr<unsigned char[]> buffer;
  int32_t length = 0;
  ASSERT_TRUE(utilDecodeBase64Data(text.c_str(), text.size(), &buffer, length));
  ASSERT_EQ(length, 256);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.get()), 256), all);
}

TEST(Base64Test, DecodeDataFailuresLeaveOutputsAndLog) {
  LogCapture capture;
  std::unique_ptr<unsigned char[]> buffer;
  int32_t length = 99;
  // On each failure length keeps 99 and buffer stays null. Invalid arguments and undecodable text
  // log different warnings.
  EXPECT_FALSE(utilDecodeBase64Data(nullptr, 4, &buffer, length));
  EXPECT_FALSE(utilDecodeBase64Data("QQ==", 0, &buffer, length));
  EXPECT_TRUE(capture.contains("Invalid arguments to utilDecodeBase64Data.", zuvu::LOG_LEVEL_WARN));
  EXPECT_FALSE(utilDecodeBase64Data("QQ", 2, &buffer, length));
  EXPECT_TRUE(capture.contains("Failed to decode from base 64.", zuvu::LOG_LEVEL_WARN));
  EXPECT_EQ(length, 99);
  EXPECT_EQ(buffer, nullptr);
  // Only the length is wanted; the text is read up to its NUL whatever length says.
  EXPECT_TRUE(utilDecodeBase64Data("QUJD", 1, nullptr, length));
  EXPECT_EQ(length, 3);
  // Blanks only: zero bytes, no buffer.
  EXPECT_TRUE(utilDecodeBase64Data("  ", 2, &buffer, length));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(buffer, nullptr);
}

TEST(Base64Test, ConcurrentFirstUseDecodesTheSame) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&good] {
      std::string out;
      bool ok = false;
      const char text[] = "aGVsbG8=";
      Base64Decode(text, text + 8, out, ok);
      if (ok && out == "hello") ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

// ---- URL encoding ----

TEST(StringUtilsTest, UrlEncodeEscapesReservedAndNonAscii) {
  // Reserved characters, the space (as %20, not '+'), '%', '"' and each non-ASCII byte are escaped
  // with upper-case hex. Unreserved characters and !'()* pass through. Decoding the result must
  // give the original text back.
  std::string text = "a:/?#[]@$&+,;= b-._~!'()*%\"\xC3\xA9";
  ASSERT_TRUE(StringUtils::urlEncode(text));
  EXPECT_EQ(text, "a%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20b-._~!'()*%25%22%C3%A9");
  std::string decoded = text;
  ASSERT_TRUE(StringUtils::urlDecodeInPlace(decoded));
  EXPECT_EQ(decoded, "a:/?#[]@$&+,;= b-._~!'()*%\"\xC3\xA9");
}

TEST(StringUtilsTest, UrlEncodeRefusesInvalidUtf8) {
  std::string text = "a\xC3";
  // A lead byte with no continuation byte makes encoding fail and leaves text as it was.
  EXPECT_FALSE(StringUtils::urlEncode(text));
  EXPECT_EQ(text, "a\xC3");
}

TEST(StringUtilsTest, UrlDecode) {
  std::string text;
  // An empty string decodes successfully. '+' is not turned into a space, lower-case hex such as
  // %2f is accepted, and malformed escapes like %zz or a cut-off %4 are kept literally.
  EXPECT_TRUE(StringUtils::urlDecodeInPlace(text));
  text = "a+b%20c%2fd%zz%4";
  EXPECT_TRUE(StringUtils::urlDecodeInPlace(text));
  EXPECT_EQ(text, "a+b c/d%zz%4");
  text = "bad%FFbyte";
  // A decoded byte that would leave invalid UTF-8 makes the call fail, and the text keeps its
  // escaped form.
  EXPECT_FALSE(StringUtils::urlDecodeInPlace(text));
  EXPECT_EQ(text, "bad%FFbyte");
  std::string out = "old";
  EXPECT_TRUE(StringUtils::urlDecode("%C3%A9", out));
  EXPECT_EQ(out, "\xC3\xA9");
  EXPECT_FALSE(StringUtils::urlDecode(nullptr, out));
}

// ---- Split, join, replace ----

TEST(StringUtilsTest, SplitKeepsEmptyPieces) {
  // The vector is cleared before filling, so "stale" goes. Each separator yields one more piece,
  // empty pieces included: four commas give five pieces. Empty text gives zero pieces, not one
  // empty piece.
  std::vector<std::string> pieces = {"stale"};
  EXPECT_EQ(StringUtils::split(pieces, ",a,,b,", ","), 5);
  EXPECT_EQ(pieces, (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(StringUtils::split(pieces, "", ","), 0);
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(StringUtils::split(pieces, "abc", ","), 1);
  EXPECT_EQ(StringUtils::split(pieces, "a::b", "::"), 2);
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StringUtils::split(pieces, "abc", ""), 1);  // ends; the whole text
  EXPECT_EQ(pieces[0], "abc");
}

TEST(StringUtilsTest, JoinIsTheInverseOfSplit) {
  // Joining an empty list gives an empty string. Joining the split pieces rebuilds ",a,,b,", so
  // empty pieces survive the round trip.
  EXPECT_EQ(StringUtils::join({}, ","), "");
  EXPECT_EQ(StringUtils::join({"", "a", "", "b", ""}, ","), ",a,,b,");
}

TEST(StringUtilsTest, ReplaceAllNeverRescansInsertedText) {
  std::string text = "aaa";
  // Scanning resumes after each inserted "aa", so every original 'a' is doubled exactly once: 3
  // becomes 6, with no endless growth.
  StringUtils::replaceAll(text, "a", "aa");
  EXPECT_EQ(text, "aaaaaa");
  text = "x%20y%20";
  StringUtils::replaceAll(text, "%20", " ");
  EXPECT_EQ(text, "x y ");
  text = "abc";
  StringUtils::replaceAll(text, "", "z");  // ends; unchanged
  EXPECT_EQ(text, "abc");
}

// ---- Versions ----

TEST(StringUtilsTest, ParseVersionKeepsUnsetParts) {
  VersionRecord r;
  // Presetting every part to 9 shows that parseVersion writes only the parts present in the text.
  // The test reads indices 0 to 4.
  for (auto& p : r.parts) p = 9;
  EXPECT_TRUE(StringUtils::parseVersion("4.5", r));
  EXPECT_EQ(r.parts[0], 4);
  EXPECT_EQ(r.parts[1], 5);
  EXPECT_EQ(r.parts[2], 9);
  EXPECT_EQ(r.parts[4], 9);
  VersionRecord six;
  // Text with more parts than the test reads still succeeds, and part 4 holds the fifth number.
  EXPECT_TRUE(StringUtils::parseVersion("1.2.3.4.5.6", six));
  EXPECT_EQ(six.parts[4], 5);
  VersionRecord gap;
  // An empty piece between dots is stored as 0.
  StringUtils::parseVersion("1..3", gap);
  EXPECT_EQ(gap.parts[1], 0);
  EXPECT_EQ(gap.parts[2], 3);
}

TEST(StringUtilsTest, CompareVersionTriples) {
  VersionRecord a, b;
  StringUtils::parseVersion("1.2.3.4.5", a);
  StringUtils::parseVersion("1.2.3.4.5", b);
  // Parts up to index 4 take part in the comparison, since changing only parts[4] flips the
  // result. A negative part sorts below any other.
  EXPECT_EQ(StringUtils::compareVersionTriples(a, b), 0);
  b.parts[4] = 6;
  EXPECT_EQ(StringUtils::compareVersionTriples(a, b), -1);
  EXPECT_EQ(StringUtils::compareVersionTriples(b, a), 1);
  a.parts[0] = -1;
  EXPECT_EQ(StringUtils::compareVersionTriples(a, b), -1);
}

TEST(StringUtilsTest, SplitVersion) {
  EXPECT_TRUE(StringUtils::splitVersion("").empty());
  // Each piece is read the way parseNumber reads it: "0x10" gives 16 and the non-number "x" gives
  // 0.
  EXPECT_EQ(StringUtils::splitVersion("1.0x10.x"), (std::vector<int64_t>{1, 16, 0}));
}

TEST(StringUtilsTest, CompareVersionStrings) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2", "1.2.0", -1}, {"1.2.0", "1.2", 1}, {"2.0", "10.0", -1}, {"10", "9", 1},
      {"1.0x10", "1.16", 0}, {"1.2.3", "1.2.3", 0}, {"", "", 0},      {"", "1", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringUtils::compareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// ---- gunzip ----

TEST(GunzipTest, InflatesAWholeStream) {
  std::string big;
  // The 20000-line text gives a large inflated output next to the short "hello". In both cases the
  // stale content of out must be fully replaced.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  for (const std::string& data : {std::string("hello"), big}) {
    std::string out = "stale";
    ASSERT_TRUE(StringUtils::gunzipString(gzip(data), out));
    EXPECT_EQ(out, data);
  }
}

TEST(GunzipTest, EmptyInputGivesEmptyOutput) {
  // Empty input succeeds and clears out instead of failing.
  std::string out = "stale";
  EXPECT_TRUE(StringUtils::gunzipString("", out));
  EXPECT_EQ(out, "");
}

TEST(GunzipTest, CorruptOrTruncatedDataFails) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += std::to_string(i * 7919);
  const std::string zipped = gzip(data);
  std::string corrupt = zipped;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
  std::string badCrc = zipped;
  // The gzip trailer is a 4-byte CRC-32 followed by a 4-byte length. Size-6 therefore falls inside
  // the CRC, and flipping one bit there must fail the integrity check.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 0x01);
  const std::string inputs[] = {
      zipped.substr(0, zipped.size() / 2),  // truncated body
      zipped.substr(0, zipped.size() - 4),  // trailer cut
      corrupt,
      badCrc,
      std::string("x"),                    // one byte: no stream at all
      std::string("not gzip at all"),
  };
  for (const auto& input : inputs) {
    std::string out;
    // Every case must fail: a body cut short, a missing length field, a damaged middle byte, a
    // wrong CRC, a single byte, and plain text.
    EXPECT_FALSE(StringUtils::gunzipString(input, out)) << input.size();
  }
}

// ---- Query strings and parameter lists ----

TEST(StringUtilsTest, ParseQueryString) {
  ParameterMap map;
  // Empty input fails. A URL with no '?' succeeds and leaves the map as it was, which keeps
  // "keep".
  EXPECT_FALSE(StringUtils::parseQueryString("", map));
  map["keep"] = "1";
  EXPECT_TRUE(StringUtils::parseQueryString("http://h/p", map));
  EXPECT_EQ(map.size(), 1u);
  map.clear();
  // The later duplicate wins (a=2), and an item without '=' (b) is dropped. The value ends at a
  // second '=' if any, so c=x=y gives "x". Values stay escaped, and '#' does not end the query.
  EXPECT_TRUE(StringUtils::parseQueryString("http://h/p?a=1&b&a=2&c=x=y&d=%20v#frag?z=9", map));
  EXPECT_EQ(map, (ParameterMap{{"a", "2"}, {"c", "x"}, {"d", "%20v#frag?z"}}));
}

TEST(StringUtilsTest, SplitKeyValue) {
  std::string key = "k0", value = "v0";
  // With no '=' the call fails and both outputs keep their old values. Only the first '=' splits,
  // so the rest, "=c" included, goes into value.
  EXPECT_FALSE(StringUtils::splitKeyValue("novalue", key, value));
  EXPECT_EQ(key, "k0");
  EXPECT_TRUE(StringUtils::splitKeyValue("a=b=c", key, value));
  EXPECT_EQ(key, "a");
  EXPECT_EQ(value, "b=c");
}

TEST(StringUtilsTest, ParseParameterList) {
  ParameterMap map;
  // A URL with nothing after the scheme, or nothing after '?', fails.
  EXPECT_FALSE(StringUtils::parseParameterList("https://", map));
  EXPECT_FALSE(StringUtils::parseParameterList("https://x/?", map));
  // Unlike parseQueryString, values are URL-decoded and the first duplicate wins, so code stays "a
  // b". Empty items and the bare flag are dropped.
  EXPECT_TRUE(StringUtils::parseParameterList("https://host/page/?code=a%20b&&code=2&state=s&flag&", map));
  EXPECT_EQ(map, (ParameterMap{{"code", "a b"}, {"state", "s"}}));
  map.clear();
  // Without "?" the first item's trailing "/" goes.
  EXPECT_TRUE(StringUtils::parseParameterList("https://k=v//", map));
  EXPECT_EQ(map, (ParameterMap{{"k", "v"}}));
}

TEST(StringUtilsTest, AppendQueryParameters) {
  // Parameters come out in key order (mv before mv2). They go after any existing query and before
  // the '#' fragment. A '#' that appears before any '?' means the URL has no query yet. Existing
  // keys are not replaced.
  const ParameterMap params{{"mv2", "oluc"}, {"mv", "product"}};
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://h/p", "https://h/p?mv=product&mv2=oluc"},
      {"https://h/p?a=1", "https://h/p?a=1&mv=product&mv2=oluc"},
      {"https://h/p?a=1#top", "https://h/p?a=1&mv=product&mv2=oluc#top"},
      {"https://h/p#top?x=1", "https://h/p?mv=product&mv2=oluc#top?x=1"},
      {"https://h/p?flag", "https://h/p?flag?mv=product&mv2=oluc"},
      {"https://h/p?mv=old", "https://h/p?mv=old&mv=product&mv2=oluc"},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::appendQueryParameters(c.url, params), c.expected);
  // An empty map returns the URL unchanged, with no '?' added.
  EXPECT_EQ(StringUtils::appendQueryParameters("https://h", {}), "https://h");
}

// ---- Builders ----

TEST(StringUtilsTest, ParseHostAndPort) {
  // Without an explicit port the scheme decides it, 443 for https and 80 for http. With no scheme
  // the port after the colon is used. A bracketed IPv6 host keeps its brackets, a colon in the
  // path is ignored, and an empty port falls back to 80.
  const struct {
    const char* url;
    const char* host;
    int port;
  } cases[] = {
      {"https://example.test/path", "example.test", 443},
      {"https://127.0.0.1:8443/path", "127.0.0.1", 8443},  // an explicit port wins for https too
      {"http://127.0.0.1:8080/x:y", "127.0.0.1", 8080},
      {"http://host", "host", 80},
      {"host:21", "host", 21},
      {"ftp://[::1]:2121/", "[::1]", 2121},
      {"http://host:/", "host", 80},
  };
  for (const auto& c : cases) {
    UrlRecord r;
    EXPECT_TRUE(StringUtils::parseHostAndPort(c.url, r));
    EXPECT_EQ(r.host, c.host) << c.url;
    EXPECT_EQ(r.port, c.port) << c.url;
  }
}

TEST(StringUtilsTest, BuildClientIdStringUsesOsVersion) {
  // The OS major and minor numbers come from the mutable Settings facts. reset() afterwards
  // restores them so other tests are not affected.
  auto& facts = compat::Settings::instance().mutableFacts();
  facts.osMajor = 11;
  facts.osMinor = 2;
  EXPECT_EQ(StringUtils::buildClientIdString("QevB"), "QevB/6.5.0.348/Mac-11.2");
  compat::Settings::instance().reset();
}

TEST(StringUtilsTest, AppendCommaSeparatedIntPutsNewestFirst) {
  std::string list;
  // Each call puts "name:value" at the front, with a comma before the older entries.
  StringUtils::appendCommaSeparatedInt("P", 5, list);
  EXPECT_EQ(list, "P:5");
  StringUtils::appendCommaSeparatedInt("PS", 7, list);
  EXPECT_EQ(list, "PS:7,P:5");
}

TEST(StringUtilsTest, PlatformIsSupported) { EXPECT_TRUE(IsPlatformSupported()); }

// ---- Opening URLs ----

class OpenUrlTest : public ::testing::Test {
 protected:
  // Each test starts with a handler that exits 0, named xdg-open in the fixture's own directory.
  // Settings are pointed at that directory so the opener finds this handler.
  void SetUp() override {
    argsFile_ = dir_.path() + "/args";
    writeTool(0);
    compat::Settings::instance().setToolsDir(dir_.path());
  }
  // Resets the tools directory and any other setting a test changed.
  void TearDown() override { compat::Settings::instance().reset(); }

  // A stand-in handler that records one argument per line (the record appears whole) and exits
  // with status.
  void writeTool(int status) {
    // The script writes every argument on its own line to a .part file, then renames it to
    // argsFile_.
    const std::string tool = dir_.path() + "/xdg-open";
    std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsFile_
                        << ".part'\nmv '" << argsFile_ << ".part' '" << argsFile_ << "'\nexit " << status << "\n";
    chmod(tool.c_str(), 0755);
  }
  // The handler's arguments; an opener is not waited for, so a record that should come is waited for.
  std::vector<std::string> recordedArgs(bool comes = true) {
    // When no record is expected the file is read at once. A missing file leaves the stream
    // failed, so an empty list comes back.
    if (comes) testwatch::eventually([&] { return std::filesystem::exists(argsFile_); });
    std::vector<std::string> args;
    std::ifstream in(argsFile_);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  TempDir dir_;
  std::string argsFile_;
};

TEST_F(OpenUrlTest, OpensWithTheDefaultHandler) {
  // With the second argument true, the recorded URL carries mv and mv2 inserted before the
  // fragment, as appendQueryParameters places them.
  EXPECT_TRUE(ZUVUUtils::openURLInDefaultBrowser("https://127.0.0.1/a?x=1#f", true));
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"https://127.0.0.1/a?x=1&mv=product&mv2=oluc#f"}));
}

TEST_F(OpenUrlTest, ShellCharactersReachTheHandlerAsOneArgument) {
  // The URL holds command substitution, backticks and a pipe. Getting it back unchanged as exactly
  // one line shows no shell interpreted it.
  const std::string url = "https://127.0.0.1/$(touch${IFS}pwned);`id`|x";
  EXPECT_TRUE(ZUVUUtils::openURLInDefaultBrowser(url, false));
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{url}));
}

TEST_F(OpenUrlTest, InvalidUrlsAreRefusedWithoutRunningTheHandler) {
  // The refused cases are: empty input, no scheme, a leading '-', a scheme starting with a digit,
  // an empty scheme, an embedded space, and a scheme with nothing after it. None may start the
  // handler, so no record appears.
  for (const char* url : {"", "no-scheme", "-x", "1http://h", ":nothing", "https://h/a b", "mailto:"})
    EXPECT_FALSE(ZUVUUtils::openURLInDefaultBrowser(url, false)) << url;
  EXPECT_TRUE(recordedArgs(false).empty());
}

// The handler is not waited for (a desktop may keep it until the browser closes): what is known
// is whether it started.
TEST_F(OpenUrlTest, AHandlerThatCannotStartIsReported) {
  // The directory does not exist, so no xdg-open can be found there and the call must report
  // failure.
  compat::Settings::instance().setToolsDir(dir_.path() + "/missing");
  EXPECT_FALSE(ZUVUUtils::openURLInDefaultBrowser("https://127.0.0.1/", false));
}

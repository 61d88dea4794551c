/*
 * Checks the encoding helpers by known answers. The helpers are Base64 in the standard and
 * URL-safe alphabets, hex parsing, digests rendered as hex or Base64, URL and form encoding, query
 * strings, regex splitting, case-insensitive comparison and name lookup in a name/value list.
 * Several tests also pin down what happens to the output argument. Some helpers append to it, some
 * replace it, and a failed call leaves it unchanged or clears it. The edge cases show how far the
 * decoders stay lenient.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "zyn/platform/encoding/Encodings.h"

namespace orvix::zyn {
namespace {

// Two bytes whose encoding uses the last two alphabet characters, where the standard alphabet
// ('+', '/') and the URL-safe one ('-', '_') differ.
const std::string kFbFf("\xFB\xFF", 2);

TEST(Base64Test, BothAlphabetsWithAndWithoutPadding) {
  EXPECT_EQ(Base64Encode(kFbFf.data(), 2), "+/8=");
  EXPECT_EQ(Base64EncodeWithAlphabet(kFbFf.data(), 2, false), "-_8");
  EXPECT_EQ(Base64EncodeWithAlphabet(kFbFf.data(), 2, true), "-_8=");
  // Decoding accepts either alphabet, with or without padding.
  for (const char* text : {"+/8=", "-_8", "-_8=", "+/8"}) EXPECT_EQ(Base64Decode(text), kFbFf) << text;
}

TEST(Base64Test, EveryLengthRoundTrips) {
  std::string bytes;
  for (int length = 0; length < 40; ++length) {
    // The size is taken before the append, so lengths 0 to 39 are each round-tripped. The byte
    // wraps modulo 256: length 14 gives 14*37+250 = 768, which is 0 mod 256, so NUL is included.
    const auto size = static_cast<uint32_t>(bytes.size());
    EXPECT_EQ(Base64Decode(Base64Encode(bytes.data(), size)), bytes);
    EXPECT_EQ(Base64Decode(Base64EncodeWithAlphabet(bytes.data(), size, false)), bytes);
    bytes += static_cast<char>(length * 37 + 250);  // every byte value range, NUL included
  }
}

TEST(Base64Test, LenientDecoding) {
  EXPECT_EQ(Base64Decode(""), "");
  // A single character cannot make a byte, so it decodes to nothing.
  EXPECT_EQ(Base64Decode("Q"), "");
  EXPECT_EQ(Base64Decode("QUI=="), "");  // padded, but not a multiple of 4
  EXPECT_EQ(Base64Decode("QUJDR"), "ABC");  // 4k+1: the last character is ignored
  // The byte stays within a char, so '*' decodes with the value 0, just as 'A' does.
  EXPECT_EQ(Base64Decode("*UJD"), Base64Decode("AUJD"));  // outside both alphabets: as "A"
  // Six unpadded characters decode as 4 plus 2, giving the extra byte D.
  EXPECT_EQ(Base64Decode("QUJDRA"), "ABCD");
}

TEST(HexToBytesTest, OddLengthsAndBadDigits) {
  // The output is prefilled to show that parsing replaces it and does not append.
  std::vector<unsigned char> bytes{1, 2, 3};
  ASSERT_TRUE(HexToBytes("abc", bytes));
  // An odd length takes the first digit as a byte on its own: "abc" gives 0x0A, then 0xBC.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x0A, 0xBC}));
  ASSERT_TRUE(HexToBytes("00fF", bytes));
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x00, 0xFF}));
  EXPECT_FALSE(HexToBytes("g", bytes));
  // A bad digit makes the call return false and also clears the output.
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(HexToBytes("0a-1", bytes));
  EXPECT_TRUE(HexToBytes("", bytes));
  EXPECT_TRUE(bytes.empty());
  // HexDigit renders the low nibble in lower case: 0xAB gives 'b'.
  EXPECT_EQ(HexDigit(0xAB), 'b');
}

TEST(DigestTest, LowerCaseHexAndUntouchedOutputOnFailure) {
  std::string out;
  ASSERT_TRUE(Sha256Hex("abc", out));
  EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // "01", "03": zero-filled
  ASSERT_TRUE(ComputeDigestHex(kDigestSha1, "abc", out));
  EXPECT_EQ(out, "a9993e364706816aba3e25717850c26c9cd0d89d");
  ASSERT_TRUE(Sha512Hex("abc", out));
  EXPECT_EQ(out.size(), 128u);
  EXPECT_EQ(out.substr(0, 16), "ddaf35a193617aba");

  std::string untouched = "keep";
  // Empty input and the digest type 3 both fail, and each failure leaves "keep" in place.
  EXPECT_FALSE(ComputeDigestHex(kDigestSha256, "", untouched));
  EXPECT_FALSE(ComputeDigestHex(3, "abc", untouched));
  EXPECT_FALSE(DigestBase64(3, "abc", untouched));
  EXPECT_FALSE(Sha256Base64("", untouched));
  EXPECT_EQ(untouched, "keep");

  ASSERT_TRUE(Sha256Base64("abc", out));
  // The Base64 form uses the URL-safe alphabet without padding: 43 characters for the 32-byte
  // digest.
  EXPECT_EQ(out, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(UrlEncodingTest, FormEncodingAppends) {
  std::string out = "x=";
  EXPECT_TRUE(UrlFormEncode("a b&~\xC3/-._", out));
  // The result is appended to "x=". A space becomes '+'; '&', '/' and byte 0xC3 become lower-case
  // %xx; '~', '-', '.' and '_' stay as they are.
  EXPECT_EQ(out, "x=a+b%26~%c3%2f-._");
  std::string cleared = "old";
  EXPECT_TRUE(UrlEncode("", cleared));
  // UrlEncode replaces the output: "old" is gone even for empty input.
  EXPECT_EQ(cleared, "");
  EXPECT_TRUE(UrlEncode(std::string("a\0b", 3), cleared));  // stops at the first NUL
  EXPECT_EQ(cleared, "a");
}

TEST(QueryStringTest, BuildsAndParses) {
  std::string query = "a=1";
  const NameValueList pairs{{"b", "x y"}, {"c", "/"}};
  EXPECT_TRUE(BuildQueryString(&pairs, query));
  // New pairs follow the existing text after '&', and their values are form-encoded.
  EXPECT_EQ(query, "a=1&b=x+y&c=%2f");
  EXPECT_FALSE(BuildQueryString(nullptr, query));

  const struct {
    const char* text;
    NameValueList pairs;
  } cases[] = {
      {"a==b", {}},
      {"a=b=", {{"a", "b"}}},
      {"a", {}},
      {"a=", {}},
      {"a=b=c", {}},
      {"=b", {{"", "b"}}},
      {"x=%20+&y=2", {{"x", "%20+"}, {"y", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    NameValueList parsed;
    // Parsing returns true even when no pair is kept; only a null list makes it return false.
    EXPECT_TRUE(ParseQueryString(c.text, &parsed));
    EXPECT_EQ(parsed, c.pairs) << c.text;
  }
  EXPECT_FALSE(ParseQueryString("a=b", nullptr));
}

TEST(StringHelpersTest, SplitCompareAndLookUp) {
  // An inner empty field is kept and a leading one is kept. A trailing one is dropped, and empty
  // input gives no fields.
  EXPECT_EQ(SplitByRegex("a&&b", "&"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitByRegex("a&", "&"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(SplitByRegex("&a", "&"), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(SplitByRegex("", "&").empty());
  // An invalid pattern is not caught: the std::regex_error reaches the caller.
  EXPECT_THROW(SplitByRegex("a", "("), std::regex_error);

  EXPECT_TRUE(EqualsIgnoreCase("ETag", "etAG"));
  EXPECT_FALSE(EqualsIgnoreCase("ETag", "ETag "));
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\x84", "\xC3\xA4"));  // only ASCII letters fold

  const NameValueList pairs{{"Name", "upper"}, {"name", "first"}, {"name", "second"}};
  std::string out = "none";
  // Name matching is case-sensitive, and of duplicate names the first one wins.
  EXPECT_TRUE(VectorContains(pairs, "name", out));
  EXPECT_EQ(out, "first");
  EXPECT_FALSE(VectorContains(pairs, "NAME", out));
  // On a miss the output keeps its earlier value.
  EXPECT_EQ(out, "first");

  EXPECT_FALSE(AssignCString(nullptr, out));
  EXPECT_TRUE(AssignCString("c", out));
  EXPECT_EQ(out, "c");
}

}  // namespace
}  // namespace orvix::zyn

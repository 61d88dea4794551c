/*
 * Checks the request helpers against fixed strings: random ids, case-blind header lookup, named
 * parameters in an auth callback URL, OAuth error words mapped to result numbers, and a query
 * split into a map. Each test compares exact outputs, so changing how a parser treats a fragment,
 * a longer name, a prefix or percent escapes fails here.
 */
#include <gtest/gtest.h>

#include "zyn/platform/http/RequestUtils.h"

namespace orvix::zyn {
namespace {

TEST(RequestUtilsTest, RandomIdsAreFreshUuidTexts) {
  const std::string a = MakeRandomId();
  const std::string b = MakeRandomId();
  EXPECT_NE(a, b);
  // Both ids must be 36 characters in the 8-4-4-4-12 layout, with dashes at 8, 13, 18 and 23 and
  // lowercase hex everywhere else; uppercase letters would fail.
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u);
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
      }
    }
  }
}

TEST(RequestUtilsTest, HeaderLookUpIgnoresCase) {
  NameValueList headers;
  AppendNameValuePair("Content-Type", "text/plain", headers);
  AppendNameValuePair("ETag", "\"v1\"", headers);
  std::string value = "unchanged";
  EXPECT_TRUE(FindHeaderIgnoreCase(headers, "etag", value));
  EXPECT_EQ(value, "\"v1\"");
  // A miss returns false and leaves the out value as it was, so a caller can preset a default.
  value = "unchanged";
  EXPECT_FALSE(FindHeaderIgnoreCase(headers, "Location", value));
  EXPECT_EQ(value, "unchanged");
}

TEST(RequestUtilsTest, AuthResultParametersAreWholeNamesInTheQuery) {
  const struct {
    const char* url;
    const char* name;
    const char* value;
  } cases[] = {
      {"x?code=abc&state=1", "code", "abc"},
      {"x?code=abc&state=1", "state", "1"},
      {"x?code=abc#frag", "code", "abc"},
      {"xcode=abc", "code", ""},
      {"x?state=1#code=abc", "code", ""},
      {"x?code=a%20b", "code", "a%20b"},  // not decoded
      // A longer name ending in "code" is another parameter, not the sign-in code.
      {"x?error_code=E1&code=abc", "code", "abc"},
      {"x?device_code=D1", "code", ""},
  };
  // The name must follow '?' or '&' and end at '='. "xcode" has no '?', a name after '#' is not
  // found, and the value stops at '&' or '#'. Percent escapes come back as they are.
  for (const auto& c : cases) EXPECT_EQ(GetAuthResultParameter(c.url, c.name), c.value) << c.url << " " << c.name;
}

TEST(RequestUtilsTest, AuthResultsAndOAuthErrorWords) {
  std::string out = "untouched";
  EXPECT_EQ(ExtractAuthCodeFromAuthResult("cb?error_code=9&code=abc#frag", out), 0);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(ExtractDeviceTokenFromAuthResult("cb?device_token=T1&code=abc", out), 0);
  EXPECT_EQ(out, "T1");

  const struct {
    const char* url;
    int result;
  } errors[] = {
      {"cb?error=access_denied", 1},       {"cb?error=invalid_request", 2},
      {"cb?error=invalid_client", 3},      {"cb?error=unauthorized_client", 4},
      {"cb?error=unsupported_grant_type", 5}, {"cb?state=1&error=invalid_scope", 6},
      {"cb?error=temporarily_unavailable", 7}, {"cb?error=INVALID_SCOPE", 7},
      {"cb?state=1", 7},                   {"cb", 7},
  };
  // Each known lowercase error word gets its own result from 1 to 6. An unknown word, uppercase,
  // or no error at all gives 7. Both extractors map the same way, and any nonzero result leaves
  // the output untouched.
  for (const auto& e : errors) {
    out = "untouched";
    EXPECT_EQ(ExtractDeviceTokenFromAuthResult(e.url, out), e.result) << e.url;
    EXPECT_EQ(ExtractAuthCodeFromAuthResult(e.url, out), e.result) << e.url;
    EXPECT_EQ(out, "untouched");
  }
}

TEST(RequestUtilsTest, QueryToMapKeepsTheFirstValue) {
  std::unordered_map<std::string, std::string> map;
  ParseQueryStringToMap("cb?puser=a&hints=h&puser=b&dc=1#x", map);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map["puser"], "a");
  // Only text after '?' is read, and a repeated name keeps its first value.
  EXPECT_EQ(map["dc"], "1#x");  // "#" is not special here
  std::unordered_map<std::string, std::string> none;
  // With no '?' nothing is parsed, so the map stays empty.
  ParseQueryStringToMap("a=1", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace orvix::zyn

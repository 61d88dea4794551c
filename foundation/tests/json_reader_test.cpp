/*
 * Tests parseDocument and the case-insensitive lookups findMember and memberString. parseDocument
 * fills a rapidjson document only from text that is complete, nests no deeper than kMaxDepth and
 * holds no number too large for a double.
 */
#include "foundation/json/json_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "compat/json/bounded_reader.h"

namespace {

// `levels` arrays nested in one another.
std::string nestedArrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The depth bound is exact: kMaxDepth levels parse and kMaxDepth + 1 fail. Unclosed brackets, text
// after the value and empty text also fail.
TEST(JsonReader, OutsideTextParsesWithinTheBoundOnly) {
  const struct {
    std::string text;
    bool parses;
  } cases[] = {
      {R"({"a":[1,"b",null]})", true},
      {"7", true},
      {nestedArrays(compat::json::kMaxDepth), true},
      {nestedArrays(compat::json::kMaxDepth + 1), false},
      {nestedArrays(300000), false},
      {std::string(600000, '['), false},
      {R"({"n":1844674407e300})", false},  // beyond a double: no writer could put it back
      {R"({"a":1} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    rapidjson::Document document;
    EXPECT_EQ(zuvu::json::parseDocument(c.text, document), c.parses) << c.text.substr(0, 40);
  }
}

TEST(JsonReader, MembersMatchWithoutRegardToCaseAndTheLastSortingNameCounts) {
  rapidjson::Document document;
  ASSERT_TRUE(zuvu::json::parseDocument(R"({"Key":"first","KEY":"second","n":5,"Text":"t"})", document));
  EXPECT_EQ(zuvu::json::memberString(document, "key"), "first");  // "Key" sorts after "KEY"
  EXPECT_EQ(zuvu::json::memberString(document, "TEXT"), "t");
  // memberString gives an empty string both for a missing member and for a value that is not a
  // string, so a caller cannot tell the two apart through it.
  EXPECT_EQ(zuvu::json::memberString(document, "n"), "") << "not a string";
  EXPECT_EQ(zuvu::json::memberString(document, "missing"), "");
  EXPECT_EQ(zuvu::json::findMember(document, "N")->GetInt(), 5);
  rapidjson::Document array;
  ASSERT_TRUE(zuvu::json::parseDocument("[1]", array));
  // An array has no members, so even the index text "0" finds nothing.
  EXPECT_EQ(zuvu::json::findMember(array, "0"), nullptr);
}

}  // namespace

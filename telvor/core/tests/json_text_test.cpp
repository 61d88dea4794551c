/*
 * Exercises the JSON text helpers: validity checks that log or stay silent, numbers a double
 * cannot hold, printing one value, merging one object into another, building objects from string
 * pairs, and building nested or key-value JSON from a key and a value. Each test calls a helper
 * directly and compares its output, or the warn lines a ScopedCapture records under the json
 * module. Bad input is reported as warn lines and a false or empty result, except in
 * objectFromPairs and pairToJson, which throw std::system_error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>

#include "telvor/core/json/parser.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/types/errors.h"
#include "capture_counts.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::ScopedCapture;

TEST(JsonText, ValidityChecks) {
  ScopedCapture capture;
  EXPECT_TRUE(json::validJSON(R"({"a":[1]})"));
  // A valid object writes no json-module line at all, so the count stays zero.
  EXPECT_EQ(test::moduleLines(*capture, "json"), 0u);

  // validJSON accepts only an object: the array parses without error, as 'No error.' at offset 0
  // shows, yet it is rejected and logged at warn.
  EXPECT_FALSE(json::validJSON("[]"));
  test::Record line;
  ASSERT_TRUE(capture->find("invalid json=[] parse err='No error.' at 0", &line, static_cast<int>(LogLevel::warn)));
  EXPECT_EQ(line.function, "validJSON");
  // validJSONValue takes any JSON value, so the same array passes.
  EXPECT_TRUE(json::validJSONValue("[]"));

  EXPECT_FALSE(json::validJSONValue("{\"a\" 1}"));
  // Offset 5 is where the parser meets the 1 in place of a colon: brace, quote, a, quote, space
  // come before it.
  ASSERT_TRUE(capture->find("invalid json={\"a\" 1} parse err='Missing a colon after a name of object member.' at 5",
                            &line, static_cast<int>(LogLevel::warn)));
  EXPECT_EQ(line.function, "validJSONValue");

  // The document keeps the result for the caller, and nothing is logged.
  const size_t before = test::moduleLines(*capture, "json");
  json::Document doc;
  EXPECT_TRUE(json::isValidJson("[1,2]", doc));
  // Two elements show the parsed array stays in the caller's document after the check.
  EXPECT_EQ(doc.Size(), 2u);
  EXPECT_FALSE(json::isValidJson("{", doc));
  EXPECT_EQ(test::moduleLines(*capture, "json"), before);
}

// The reader takes a mantissa with a huge exponent as infinity, which no writer can write back:
// such text is not JSON, so a merge of it cannot end half written. Large finite numbers stay.
TEST(JsonText, NumbersBeyondADoubleAreNotJson) {
  ScopedCapture capture;
  // Three shapes of a number past the double range: a large exponent in an object, one in an array
  // after the finite -1e308, and a plain 1e309.
  for (const char* text : {R"({"n":1844674407e300})", R"({"list":[0,-1e308,-9e999]})", R"({"n":1e309})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::validJSON(text));
    // The default parser reports a nonzero error for the same text.
    EXPECT_NE(json::parse(text, std::make_shared<JsonDefaultParser>()).value(), 0);
    std::string merged = R"({"kept":1})";
    json::mergeJSON(merged, text);
    // The merge leaves the target as it was instead of adding a member.
    EXPECT_EQ(merged, R"({"kept":1})");
  }
  std::string merged = R"({"kept":1})";
  // 18446744079709551616 is above the 64-bit unsigned range but finite as a double, and 1.7e308 is
  // below the double maximum, so both merge and the result still validates.
  json::mergeJSON(merged, R"({"big":18446744079709551616,"max":1.7e308})");
  EXPECT_TRUE(json::validJSON(merged)) << merged;
}

TEST(JsonText, ValueToString) {
  json::Document doc;
  doc.Parse(R"({"s":"a\"b","o":{"x":[1,2.5]},"n":-3})");
  // A string member comes back as its raw characters: the escaped quote is a plain quote and no
  // surrounding quotes are added; containers and numbers come back as compact JSON.
  EXPECT_EQ(json::valueToString(doc["s"]), "a\"b");
  EXPECT_EQ(json::valueToString(doc["o"]), R"({"x":[1,2.5]})");
  EXPECT_EQ(json::valueToString(doc["n"]), "-3");
}

TEST(JsonText, MergeJSON) {
  struct Case {
    const char* data;
    const char* extra;
    const char* merged;
  };
  // Members of extra add or overwrite at the top level, objects merge recursively, arrays and
  // scalars replace the old value whole; invalid data counts as an empty object, a non-object
  // extra changes nothing, and the result is written compactly.
  const Case cases[] = {
      {R"({"a":1,"o":{"x":1,"y":[1]}})", R"({"o":{"y":[2],"z":3},"b":true})", R"({"a":1,"o":{"x":1,"y":[2],"z":3},"b":true})"},
      {"not json", R"({"k":{"v":1}})", R"({"k":{"v":1}})"},
      {"not json", "nor this", "{}"},
      {R"({"a":1})", "[1]", R"({"a":1})"},
      {"{ \"a\" : 1 ,\n \"b\" : [ ] }", "{}", R"({"a":1,"b":[]})"},
      {"{}", R"({"x":{"y":1}})", R"({"x":{"y":1}})"},
      {R"({"o":{"p":1}})", R"({"o":"scalar"})", R"({"o":"scalar"})"},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    std::string data = c.data;
    json::mergeJSON(data, c.extra);
    EXPECT_EQ(data, c.merged) << c.data << " + " << c.extra;
  }
  ScopedCapture capture;
  std::string data = "oops";
  // Each bad input gets its own warn line, naming data and extra in turn.
  json::mergeJSON(data, "nope");
  EXPECT_TRUE(capture->has("invalid json data=oops", LogLevel::warn));
  EXPECT_TRUE(capture->has("invalid json extra=nope", LogLevel::warn));
}

TEST(JsonText, ObjectFromPairs) {
  // An empty map gives an empty object.
  EXPECT_EQ(json::objectFromPairs({}), "{}");
  EXPECT_EQ(json::objectFromPairs({{"k", "v"}}), R"({"k":"v"})");
  const std::unordered_map<std::string, std::string> pairs = {{"a", "1"}, {"b", "two words"}, {"c", ""}};
  const std::string text = json::objectFromPairs(pairs);
  EXPECT_TRUE(json::validJSON(text));
  // Reading the text back gives the same map, including the empty value and the value with a
  // space; the unordered map means member order is not compared.
  EXPECT_EQ(json::toStringMap(text), pairs);
}

// Keys and values go between quotes unescaped, so any quote, backslash or control character makes
// objectFromPairs throw std::system_error with telvor_error::invalid_argument.
TEST(JsonText, ObjectFromPairsRefusesTextThatWouldNeedEscaping) {
  const std::unordered_map<std::string, std::string> cases[] = {
      {{"k", R"(a","x":"y)"}},  // would smuggle in a member "x"
      {{R"(k")", "v"}},
      {{"k", R"(back\slash)"}},
      {{"k", "line\nbreak"}},
      {{"k\x01", "v"}},
      {{"fine", "v"}, {"k", "tab\t"}},
  };
  // The last case puts the bad value beside a fine pair, so one bad pair fails the whole map.
  for (const auto& pairs : cases) {
    try {
      json::objectFromPairs(pairs);
      // Reaching here means nothing was thrown; the first key tells which case it was.
      ADD_FAILURE() << pairs.begin()->first;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(telvor_error::invalid_argument));
    }
  }
  // pairToJson applies the same check to one pair; size() only gives the expression a use.
  EXPECT_THROW(json::pairToJson("k", "\"").size(), std::system_error);
}

TEST(JsonText, MakeNestedJson) {
  struct Case {
    const char* key;
    const char* value;
    const char* json;
  };
  // The trimmed key splits on dots into nested objects with the value innermost; an empty key
  // returns the value alone, an empty segment becomes an empty name, quotes keep a dotted segment
  // whole, and a value that parses as JSON is embedded while other text is quoted.
  const Case cases[] = {
      {" a.b ", "5", R"({"a":{"b":5}})"},
      {"", "x", R"("x")"},
      {"a..b", "5", R"({"a":{"":{"b":5}}})"},
      {"reserved.log.level", "debug", R"({"reserved":{"log":{"level":"debug"}}})"},
      {R"(a."b.c")", "1", R"({"a":{"b.c":1}})"},
      {"'x.y'.z", "true", R"({"x.y":{"z":true}})"},
      {"k", R"({"v":[1]})", R"({"k":{"v":[1]}})"},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    EXPECT_EQ(json::makeNestedJson(c.key, c.value), c.json) << c.key;
  }
}

TEST(JsonText, MakeKeyValueJson) {
  struct Case {
    const char* key;
    const char* value;
    const char* json;
  };
  // The value is embedded as compact JSON when it parses and quoted otherwise, and the key is
  // escaped; with an empty key only an object value is returned, spaces kept, and anything else
  // gives an empty string.
  const Case cases[] = {
      {"k", "hello", R"({"k":"hello"})"},
      {"k", "[1, 2]", R"({"k":[1,2]})"},
      {"k", "12", R"({"k":12})"},
      {"q\"k", "1", R"({"q\"k":1})"},
      {"", R"({ "x" : 1 })", R"({ "x" : 1 })"},
      {"", "1", ""},
      {"k", "a\"b", ""},  // neither JSON nor a valid string once quoted
  };
  for (const Case& c : cases) EXPECT_EQ(json::makeKeyValueJson(c.key, c.value), c.json) << c.key << " " << c.value;
}

}  // namespace
}  // namespace telvor

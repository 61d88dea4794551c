// Nesting depth: text from outside must not choose how deep the layer recurses. Deeper than
// the limit is not JSON, for every entry point; at the limit everything still works.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "compat/json/bounded_reader.h"
#include "telvor/core/json/parser.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/json/writer.h"
#include "telvor/core/types/errors.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::ScopedCapture;

// `levels` objects nested under the member "a", the innermost empty.
std::string nestedObjects(size_t levels) {
  std::string text;
  for (size_t i = 1; i < levels; ++i) text += "{\"a\":";
  text += "{}";
  text.append(levels - 1, '}');
  return text;
}

// About 600 KB of brackets, closed or not: what once overflowed the stack.
const std::string& hugeArrays() {
  static const std::string text = std::string(300000, '[') + std::string(300000, ']');
  return text;
}
const std::string& hugeOpenBrackets() {
  static const std::string text(600000, '[');
  return text;
}
const std::string& hugeObjects() {
  static const std::string text = nestedObjects(120000);
  return text;
}

TEST(JsonDepth, TextAtTheLimitIsJsonAndOneLevelMoreIsNot) {
  ScopedCapture capture;
  const std::string atLimit = nestedObjects(compat::json::kMaxDepth);
  const std::string tooDeep = nestedObjects(compat::json::kMaxDepth + 1);
  EXPECT_TRUE(json::validJSON(atLimit));
  EXPECT_TRUE(json::validJSONValue(atLimit));
  EXPECT_EQ(json::parse(atLimit, std::make_shared<JsonDefaultParser>()).value(), 0);

  EXPECT_FALSE(json::validJSON(tooDeep));
  EXPECT_TRUE(capture->has("parse err='Terminate parsing due to Handler error.'", LogLevel::warn));
  EXPECT_FALSE(json::validJSONValue(tooDeep));
  json::Document doc;
  EXPECT_FALSE(json::isValidJson(tooDeep, doc));
  EXPECT_EQ(json::parse(tooDeep, std::make_shared<JsonDefaultParser>()),
            std::error_code(16, jsonErrorCategory()));  // the reader's "terminated"

  // A merge over text at the limit walks it whole.
  std::string data = atLimit;
  json::mergeJSON(data, R"({"b":1})");
  EXPECT_EQ(data, atLimit.substr(0, atLimit.size() - 1) + R"(,"b":1})");
}

TEST(JsonDepth, HugeNestingIsRefusedByEveryEntryPointWithoutCrashing) {
  ScopedCapture capture;
  for (const std::string* text : {&hugeArrays(), &hugeOpenBrackets(), &hugeObjects()}) {
    SCOPED_TRACE(text->substr(0, 12));
    EXPECT_FALSE(json::validJSON(*text));
    EXPECT_FALSE(json::validJSONValue(*text));
    json::Document doc;
    EXPECT_FALSE(json::isValidJson(*text, doc));
    EXPECT_NE(json::parse(*text, std::make_shared<JsonDefaultParser>()).value(), 0);
    try {
      json::toStringMap(*text);
      ADD_FAILURE() << "a map from text that is not JSON";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(telvor_error::invalid_json));
    }

    std::string data = R"({"kept":1})";
    json::mergeJSON(data, *text);
    EXPECT_EQ(data, R"({"kept":1})");
    data = *text;
    json::mergeJSON(data, R"({"b":1})");
    EXPECT_EQ(data, R"({"b":1})");

    // Taken as a plain string, as any text that is not JSON (the objects' own quotes spoil
    // that string too).
    const std::string pair = json::makeKeyValueJson("k", *text);
    if (text == &hugeObjects())
      EXPECT_EQ(pair, "");
    else
      EXPECT_EQ(pair.substr(0, 6), "{\"k\":\"");

    // A writer over such text starts a new object.
    std::string target = *text;
    auto writer = json::makeStringWriter(target, 6, false);
    writer->writeUint("n", 7);
    writer->flush();
    EXPECT_EQ(target, R"({"n":7})");
  }
}

}  // namespace
}  // namespace telvor

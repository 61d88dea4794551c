#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "telvor/core/json/parser.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/types/errors.h"
#include "capture_counts.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::ScopedCapture;

// Records every event it receives as "kind:name:value"; nested containers get recorders that
// write to the same list.
class Recorder : public JsonDefaultParser {
 public:
  explicit Recorder(std::shared_ptr<std::vector<std::string>> events, bool arrayMode = false)
      : JsonDefaultParser(arrayMode), events(std::move(events)) {}
  void onNull(const std::string& n) override { add("null", n, ""); }
  void onBool(const std::string& n, bool v) override { add("bool", n, v ? "true" : "false"); }
  void onInt(const std::string& n, int64_t v) override { add("int", n, std::to_string(v)); }
  void onUint(const std::string& n, uint64_t v) override { add("uint", n, std::to_string(v)); }
  void onDouble(const std::string& n, double v) override { add("double", n, std::to_string(v)); }
  void onString(const std::string& n, const std::string& v) override { add("string", n, v); }
  std::shared_ptr<JsonParser> onObject(const std::string& n) override {
    add("object", n, "");
    return std::make_shared<Recorder>(events);
  }
  std::shared_ptr<JsonParser> onArray(const std::string& n) override {
    add("array", n, "");
    return std::make_shared<Recorder>(events, true);
  }
  void onEnd() override { events->push_back("end"); }

  std::shared_ptr<std::vector<std::string>> events;

 private:
  void add(const char* kind, const std::string& name, const std::string& value) {
    events->push_back(std::string(kind) + ":" + name + ":" + value);
  }
};

// Throws what the test gives it on the first string.
template <class Thrown>
class Thrower : public JsonDefaultParser {
 public:
  explicit Thrower(Thrown thrown) : thrown(thrown) {}
  void onString(const std::string&, const std::string&) override { throw thrown; }
  Thrown thrown;
};

TEST(JsonParse, ResultCodesOfMalformedAndNonObjectText) {
  struct Case {
    const char* text;
    int code;
    const char* logged;  // part of the debug line, or null
  };
  const Case cases[] = {
      {"", 1, "Reason: The document is empty."},
      {"[1]", 18, "Reason: JSON Parse Error: No Current Handler for item: "},
      {"5", 18, "Reason: JSON Parse Error: No Current Handler for item: "},
      {"{} x", 2, "Reason: The document root must not be followed by other values."},
      {"{\"a\":1,}", 4, "Reason: Missing a name for object member."},
      {"{\"a\":{}, \"b\":[], \"c\":[{}]}", 0, nullptr},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    const std::error_code ec = json::parse(c.text, std::make_shared<JsonDefaultParser>());
    EXPECT_EQ(ec.value(), c.code) << c.text;
    EXPECT_EQ(&ec.category(), &jsonErrorCategory());
    if (c.logged) {
      test::Record line;
      EXPECT_TRUE(capture->find(c.logged, &line, static_cast<int>(LogLevel::debug))) << c.text;
      EXPECT_EQ(line.message.rfind("JsonParser Failed to parse at: ", 0), 0u);
      EXPECT_EQ(line.module, "json");
    } else {
      EXPECT_EQ(test::moduleLines(*capture, "json"), 0u);
    }
  }
}

TEST(JsonParse, ArrayElementsReachTheChildWithEmptyNames) {
  auto events = std::make_shared<std::vector<std::string>>();
  const std::error_code ec =
      json::parse(R"({"a": "x", "b": [1, -2, 2.5, "s", null, true], "e": {}, "big": 18446744073709551616})",
                  std::make_shared<Recorder>(events));
  EXPECT_FALSE(ec);
  const std::vector<std::string> expected = {
      "string:a:x", "array:b:",         "uint::1",  "int::-2", "double::2.500000", "string::s", "null::",
      "bool::true", "end",              "object:e:", "end",    "double:big:18446744073709551616.000000",
      "end"};
  EXPECT_EQ(*events, expected);
}

TEST(JsonParse, HandlerExceptions) {
  {
    ScopedCapture capture;
    EXPECT_EQ(json::parse(R"({"a":"x"})", std::make_shared<Thrower<std::runtime_error>>(std::runtime_error("bad kind")))
                  .value(),
              18);
    EXPECT_TRUE(capture->has("Reason: bad kind", LogLevel::debug));
  }
  {
    ScopedCapture capture;
    EXPECT_EQ(json::parse(R"({"a":"x"})", std::make_shared<Thrower<std::bad_alloc>>(std::bad_alloc())).value(), 18);
    EXPECT_EQ(test::moduleLines(*capture, "json"), 0u);
  }
  // Anything that is not a std::exception is the caller's.
  EXPECT_THROW(json::parse(R"({"a":"x"})", std::make_shared<Thrower<int>>(42)), int);
}

TEST(JsonParse, CategoryTexts) {
  const std::error_category& cat = jsonErrorCategory();
  EXPECT_STREQ(cat.name(), "json_error");
  EXPECT_EQ(cat.message(0), "Success");
  EXPECT_EQ(cat.message(2), "The document root must not follow by other values.");
  EXPECT_EQ(cat.message(8), "Incorrect hex digit after \\u escape in string.");
  EXPECT_EQ(cat.message(17), "Unspecific syntax error.");
  EXPECT_EQ(cat.message(18), "ExceptionThrown");
  EXPECT_EQ(cat.message(19), "Unrecognized JSON error code 19");
  EXPECT_EQ(cat.message(-1), "Unrecognized JSON error code -1");
}

TEST(JsonParse, StringMapKeepsFirstTopLevelStrings) {
  const auto map = json::toStringMap(R"({"a":"1","a":"2","b":3,"c":{"d":"x"},"e":["y"],"f":"z"})");
  const std::unordered_map<std::string, std::string> expected = {{"a", "1"}, {"f", "z"}};
  EXPECT_EQ(map, expected);

  for (const char* text : {"[]", "", "{\"a\":"}) {
    ScopedCapture capture;
    try {
      json::toStringMap(text);
      ADD_FAILURE() << text;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(telvor_error::invalid_json)) << text;
    }
  }
}

}  // namespace
}  // namespace telvor

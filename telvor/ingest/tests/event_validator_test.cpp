/*
 * Exercises EventValidator against configurations built through ConfigFixture, with run() turning
 * a thrown std::system_error into an error_code so that an empty code means the event was
 * accepted. The mode argument is 0, -1 or 1. With 0, validation is skipped even when the
 * configuration flag is set. With -1, the configuration flag decides. With 1, validation runs even
 * when the flag is clear. ScopedCapture collects log lines so each test can check the warn line
 * the validator writes for a broken attribute.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "event_test_support.h"
#include "telvor/core/json/utils.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/types/errors.h"
#include "telvor/ingest/event/event_validator.h"

namespace telvor {
namespace {

using test::parseJson;
using test::str;

// The capture's count and find take the level as an int, so the enum is converted once here.
constexpr int kWarn = static_cast<int>(LogLevel::warn);

// A fully valid event of the built-in rules, with `extra` members replacing its own.
std::string eventWith(const std::string& extra) {
  std::string text =
      R"({"event.workflow":"W","event.category":"DESKTOP","event.subcategory":"Sign In","event.type":"click",)"
      R"("event.subtype":"start"})";
  // For example, eventWith(R"("event.type":"Click")") yields the base event with only event.type
  // changed, so exactly one rule breaks.
  json::mergeJSON(text, "{" + extra + "}");
  return text;
}

// Validates and answers the code thrown (none when accepted).
std::error_code run(const EventValidator& validator, std::string& event, int mode) {
  // Only std::system_error is caught, so any other exception escapes and fails the test.
  try {
    validator.validate(event, mode);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

TEST(EventValidator, OffOrDefaultWithTheFlagClearLeavesTheEventAlone) {
  test::ScopedCapture capture;
  test::ConfigFixture on;
  const EventValidator validating(on.provider());
  std::string event = R"({ "event.type" : "Click" })";
  // Mode 0 skips validation despite the flag being set, and the exact-string check shows the event
  // is not rewritten, even its spacing.
  EXPECT_FALSE(run(validating, event, 0));
  EXPECT_EQ(event, R"({ "event.type" : "Click" })");

  test::ConfigFixture off;
  off.config.reserved.validation.flag = false;
  const EventValidator lenient(off.provider());
  EXPECT_FALSE(run(lenient, event, -1));
  EXPECT_EQ(event, R"({ "event.type" : "Click" })");
  EXPECT_EQ(run(lenient, event, 1), telvor_error::invalid_event_format);  // forced on

  std::string notJson = "{\"a\":";
  // JSON that does not parse is rejected even in mode 0, and the text is left as it was.
  EXPECT_EQ(run(lenient, notJson, 0), telvor_error::invalid_json);
  EXPECT_EQ(notJson, "{\"a\":");
}

TEST(EventValidator, BuiltInRules) {
  struct Case {
    std::string event;
    std::string failing;  // the attribute the warn line names; empty when accepted
  };
  const std::vector<Case> cases = {
      {eventWith(""), ""},
      {eventWith(R"("event.type":"Click")"), "event.type"},
      {eventWith(R"("event.subcategory":"Sign In")"), ""},
      {eventWith(R"("event.subcategory":"sign in")"), "event.subcategory"},
      {eventWith(R"("event.subtype":"")"), "event.subtype"},
      {eventWith(R"("event.category":5)"), "event.category"},
      {eventWith(R"("event.category":"DESKTOPX")"), "event.category"},  // a full match, not a search
      {eventWith(R"("event.workflow":{"any":"thing"})"), ""},
      // Backtracks exponentially: the engine gives up, which counts as a broken rule.
      {eventWith(R"("event.subcategory":")" + std::string(64, 'A') + R"( a")"), "event.subcategory"},
  };
  // One validator serves every case, while each case gets its own capture so the warn count
  // belongs to that event alone.
  test::ConfigFixture fixture;
  const EventValidator validator(fixture.provider());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    test::ScopedCapture capture;
    std::string event = c.event;
    // Mode -1 follows the flag, which the built-in configuration sets.
    const std::error_code code = run(validator, event, -1);
    if (c.failing.empty()) {
      EXPECT_FALSE(code) << code.message();
      EXPECT_EQ(capture->count(kWarn), 0u);
    } else {
      EXPECT_EQ(code, telvor_error::invalid_event_format);
      test::Record record;
      // ASSERT ends the test if the line is missing, because the record it fills is read on the
      // next lines.
      ASSERT_TRUE(capture->find("Invalid attribute: " + c.failing, &record, kWarn));
      EXPECT_EQ(record.module, "event.validator");
      EXPECT_EQ(record.function, "validate");
    }
  }
}

TEST(EventValidator, MissingRequiredAttributesGetTheirDefaultsAndOneWarnLinePerEvent) {
  test::ScopedCapture capture;
  test::ConfigFixture fixture;
  const EventValidator validator(fixture.provider());
  std::string event = R"({"mine":1})";
  // Five required attributes are missing here, yet the event is accepted because each is filled
  // from its rule's default while the unrelated member stays.
  EXPECT_FALSE(run(validator, event, -1));
  const rapidjson::Document doc = parseJson(event);
  EXPECT_EQ(str(doc, "event.workflow"), "Unknown");
  EXPECT_EQ(str(doc, "event.category"), "UNKNOWN");
  EXPECT_EQ(str(doc, "event.subcategory"), "Unknown");
  EXPECT_EQ(str(doc, "event.type"), "unknown");
  EXPECT_EQ(str(doc, "event.subtype"), "unknown");
  EXPECT_EQ(doc["mine"].GetInt(), 1);

  std::string twice = eventWith(R"("event.type":"Click","event.subtype":"X")");
  // This event breaks two attributes. The total of one validator warning across both events
  // therefore means the defaulted event warned nothing and this event warned only once.
  EXPECT_EQ(run(validator, twice, 1), telvor_error::invalid_event_format);
  // The validator's own lines: the built-in configuration warns once per process of its source
  // category when it is first read, which may be inside this test.
  size_t validatorWarnings = 0;
  for (const auto& record : capture->records())
    validatorWarnings += record.level == kWarn && record.module == "event.validator";
  EXPECT_EQ(validatorWarnings, 1u);
}

TEST(EventValidator, CustomRules) {
  test::ScopedCapture capture;
  test::ConfigFixture fixture;
  auto& rules = fixture.config.reserved.validation.rules;
  // The built-in rules are dropped, so only the two rules below apply.
  rules.clear();
  rules["must"] = {true, boost::regex(".*"), ""};         // required, no default
  rules["opt"] = {false, boost::regex("^[0-9]+$"), "7"};  // optional: never added
  const EventValidator validator(fixture.provider());

  std::string missing = R"({"opt":"12"})";
  // A required rule with an empty default rejects the event instead of inserting a value.
  EXPECT_EQ(run(validator, missing, 1), telvor_error::invalid_event_format);
  EXPECT_TRUE(capture->has("Invalid attribute: must", LogLevel::warn));

  std::string ok = R"({"must":"x"})";
  // The optional rule's default is not inserted when its attribute is absent, so the event comes
  // back unchanged.
  EXPECT_FALSE(run(validator, ok, 1));
  EXPECT_EQ(ok, R"({"must":"x"})");
}

}  // namespace
}  // namespace telvor

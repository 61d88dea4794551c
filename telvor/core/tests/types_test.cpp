/*
 * Tests the enum parsers and printers, the error categories and HTTP status predicates, the
 * conversion of a caught exception into an error code with its log line, ISO 8601 parsing and
 * formatting, GUID text, and the string and environment helpers. Each logging case makes its own
 * ScopedCapture, so it sees only the records it produced. The time tests set TZ through
 * ScopedTimeZone, which restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>

#include "telvor/core/types/errors.h"
#include "telvor/core/types/types.h"
#include "telvor/core/utils/exception_utils.h"
#include "telvor/core/utils/guid.h"
#include "telvor/core/utils/string_utils.h"
#include "telvor/core/utils/time_utils.h"
#include "test_support.h"

namespace telvor {
namespace {

using test::ScopedCapture;
using utils::TimePoint;

// parse casts each enum result to int, so one table can hold cases for several enums; warning is
// the exact text expected at warn level.
struct ParseCase {
  std::function<int(const std::string&)> parse;
  std::string input;
  int expected;
  std::string warning;  // empty: none
};

// Unknown spellings, the empty string included, return a fixed fallback and log one warning that
// names the input and the fallback. "UNKNOWN" warns too, even though it is the name of the
// category fallback itself.
TEST(Types, ParsersFallBackWithAWarning) {
  auto level = [](const std::string& s) { return static_cast<int>(logLevelFromString(s)); };
  auto category = [](const std::string& s) { return static_cast<int>(sourceCategoryFromString(s)); };
  auto tri = [](const std::string& s) { return static_cast<int>(triBoolFromString(s)); };
  auto env = [](const std::string& s) { return static_cast<int>(environmentFromString(s)); };
  auto consent = [](const std::string& s) { return static_cast<int>(consentFromString(s)); };
  auto source = [](const std::string& s) { return static_cast<int>(sourceTypeFromString(s)); };
  const ParseCase cases[] = {
      {level, "TRACE", 6, ""},
      {level, "verbose", 2, "unknown loglevel: verbose defaulting to error"},
      {level, "infos", 2, "unknown loglevel: infos defaulting to error"},
      {category, "Web", 2, ""},
      {category, "UNKNOWN", 4, "unknown source category: UNKNOWN defaulting to UNKNOWN"},
      {category, "unknown", 4, "unknown source category: unknown defaulting to UNKNOWN"},
      {tri, "", -1, "unknown tribool:  defaulting to default"},
      {tri, "False", 0, ""},
      {env, "PROD", 0, ""},
      {env, "dev", 1, "unknown environment: dev defaulting to stage"},
      {consent, "true", 1, ""},
      {consent, "yes", 0, "unknown consent: yes defaulting to default"},
      {source, "Host", 0, ""},
      {source, "app", 1, "unknown source type: app defaulting to component"},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    EXPECT_EQ(c.parse(c.input), c.expected) << c.input;
    if (c.warning.empty()) {
      EXPECT_TRUE(capture->records().size() <= 1u) << c.input;  // only "start logger"
      EXPECT_EQ(capture->count(static_cast<int>(LogLevel::warn)), 0u) << c.input;
    } else {
      test::Record r;
      ASSERT_TRUE(capture->find(c.warning, &r, static_cast<int>(LogLevel::warn))) << c.input;
      EXPECT_EQ(r.module, "types");
    }
  }
  // The printers accept values outside their enums: level 9 and the casts to 7 and 5 print
  // "unknown" or "UNKNOWN".
  EXPECT_EQ(logLevelToString(4), "info");
  EXPECT_EQ(logLevelToString(9), "unknown");
  EXPECT_EQ(sourceCategoryToString(SourceCategory::SERVICE), "SERVICE");
  EXPECT_EQ(sourceCategoryToString(static_cast<SourceCategory>(7)), "UNKNOWN");
  EXPECT_EQ(environmentToString(static_cast<Environment>(5)), "unknown");
  EXPECT_EQ(triBoolToString(TriBool::default_), "default");
}

// A known code prints as its enumerator's name. A value the category has no name for, including a
// negative one, prints as "Unrecognized error code: N", and the test expects that text for
// out_of_memory as well.
TEST(Types, ErrorCategoriesNameTheirCodes) {
  const std::error_code notImplemented = telvor_error::not_implemeted;
  EXPECT_STREQ(notImplemented.category().name(), "telvor_error");
  EXPECT_EQ(notImplemented.message(), "not_implemeted");
  EXPECT_EQ(std::error_code(telvor_error::out_of_memory).message(), "Unrecognized error code: 28");
  EXPECT_EQ(std::error_code(-1, telvorErrorCategory()).message(), "Unrecognized error code: -1");
  EXPECT_EQ(std::error_code(telvor_error::auth_unknown).message(), "auth_unknown");
  EXPECT_EQ(std::error_code(telvor_http_error::cancel_ignored).message(), "cancel_ignored");
  EXPECT_STREQ(std::error_code(telvor_http_error::offline).category().name(), "telvor_http_error");
  const std::error_code corrupt = fq::fq_error::file_corrupt;
  EXPECT_STREQ(corrupt.category().name(), "fq_error");
  EXPECT_EQ(corrupt.message(), "file_corrupt");
  EXPECT_EQ(std::error_code(8, fq::fqErrorCategory()).message(), "Unrecognized error code: 8");
}

// The local category only carries the name "http_error". The predicates accept it and refuse the
// same numbers under telvor_error, so they depend on the category as well as the number. 399 and
// 600 fall outside isErrorStatus, while isServerError still holds for 700.
TEST(Types, HttpPredicatesLookAtTheCategory) {
  struct HttpCategory : std::error_category {
    const char* name() const noexcept override { return "http_error"; }
    std::string message(int) const override { return ""; }
  } http;
  EXPECT_TRUE(http::isErrorStatus({404, http}));
  EXPECT_TRUE(http::isErrorStatus({599, http}));
  EXPECT_FALSE(http::isErrorStatus({600, http}));
  EXPECT_FALSE(http::isErrorStatus({399, http}));
  EXPECT_TRUE(http::isServerError({700, http}));
  EXPECT_FALSE(http::isServerError({499, http}));
  EXPECT_TRUE(http::isForbidden({403, http}));
  EXPECT_FALSE(http::isForbidden({403, telvorErrorCategory()}));
  EXPECT_FALSE(http::isErrorStatus({404, telvorErrorCategory()}));
}

// exceptionToString is called inside catch(...) and works on the exception in flight. A
// system_error keeps its code and logs its what() with category:value; bad_alloc maps to
// out_of_memory without logging; a runtime_error or a non-standard throw maps to unknown. Each
// logged line ends with the context text.
TEST(Types, ExceptionToStringAnswersAndLogs) {
  struct Case {
    std::function<void()> raise;
    std::error_code expected;
    std::string line;  // empty: nothing logged
  };
  const Case cases[] = {
      {[] { throw std::system_error(telvor_error::timeout, "slow"); }, telvor_error::timeout,
       "exception slow: timeout telvor_error:17 submit"},
      {[] { throw std::bad_alloc(); }, telvor_error::out_of_memory, ""},
      {[] { throw std::runtime_error("boom"); }, telvor_error::unknown, "exception boom submit"},
      {[] { throw 42; }, telvor_error::unknown, "unknown exception submit"},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    std::error_code answer;
    try {
      c.raise();
    } catch (...) {
      answer = utils::exceptionToString("api", TELVOR_EXCEPTION_CONTEXT("submit"));
    }
    EXPECT_EQ(answer, c.expected);
    if (c.line.empty()) {
      EXPECT_EQ(capture->count(static_cast<int>(LogLevel::error)), 0u);
    } else {
      test::Record r;
      ASSERT_TRUE(capture->find(c.line, &r, static_cast<int>(LogLevel::error))) << c.line;
      EXPECT_EQ(r.message, c.line);
      EXPECT_EQ(r.module, "api");
      EXPECT_EQ(r.function, "TestBody");
      EXPECT_EQ(r.file, "types_test.cpp");
    }
  }
}

// Sets TZ for the life of a test.
class ScopedTimeZone {
 public:
  // hadOld_ separates an unset TZ from an empty one. tzset makes the C library reread TZ; without
  // it, local-time functions would keep the previous zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// timegm reads the fields as UTC whatever TZ says, so expected values stay fixed under
// ScopedTimeZone; tm_year counts from 1900 and tm_mon from 0.
TimePoint utc(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return TimePoint{std::chrono::seconds(timegm(&tm))} + std::chrono::microseconds(micros);
}

TEST(Time, ParseAndFormat) {
  using utils::parseIso8601;
  // The offset is subtracted: 14:00 at +0200 is 12:00 UTC, and .5 becomes 500000 microseconds.
  EXPECT_EQ(parseIso8601("2024-05-01T14:00:00.5+0200"), utc(2024, 5, 1, 12, 0, 0, 500000));
  EXPECT_EQ(parseIso8601("2024-05-01T14:00:00"), TimePoint{});  // 19 characters
  EXPECT_EQ(parseIso8601("2024-05-01T12:00:00Z"), utc(2024, 5, 1, 12, 0, 0));
  EXPECT_EQ(parseIso8601("2024-05-01T12:00:00-0130"), utc(2024, 5, 1, 13, 30, 0));
  EXPECT_EQ(parseIso8601("2024-05-01T12:00:00.123456Z"), utc(2024, 5, 1, 12, 0, 0, 123456));

  // Near a daylight-saving change of the local zone the fields still count as UTC.
  {
    ScopedTimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
    // 02:30 on these two change days is missing or doubled in the zone's local time, so any
    // local-time step would shift or reject these inputs.
    EXPECT_EQ(parseIso8601("2024-03-31T02:30:00Z"), utc(2024, 3, 31, 2, 30, 0));
    EXPECT_EQ(parseIso8601("2024-10-27T02:30:00Z"), utc(2024, 10, 27, 2, 30, 0));
    EXPECT_EQ(parseIso8601("2024-07-01T12:00:00+0200"), utc(2024, 7, 1, 10, 0, 0));
  }

  const TimePoint t = utc(2024, 5, 1, 12, 0, 0, 123456);
  EXPECT_EQ(utils::iso8601Micros(t), "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(utils::iso8601Micros(utc(2024, 5, 1, 12, 0, 0, 42)), "2024-05-01T12:00:00.000042Z");
  EXPECT_EQ(utils::iso8601Seconds(t), "2024-05-01T12:00:00Z");
  EXPECT_EQ(parseIso8601(utils::iso8601Micros(t)), t);
  // 27 characters: 19 for date and time, a dot, six digits and Z.
  EXPECT_EQ(utils::nowIso8601Micros().size(), 27u);

  // POSIX TZ offsets have inverted signs, so this zone is two hours east of UTC and local text
  // ends in +0200.
  ScopedTimeZone plusTwo("XYZ-2");
  const std::string local = utils::nowIso8601Millis();
  // 28 characters: 19 for date and time, a dot, three digits and a five-character offset.
  ASSERT_EQ(local.size(), 28u) << local;
  EXPECT_EQ(local.substr(23), "+0200");
  EXPECT_EQ(local[19], '.');
  const auto back = parseIso8601(local);
  // Had the offset been ignored, the drift would be two hours; five seconds allows for the time
  // between the two reads.
  const auto drift = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - back);
  EXPECT_LE(std::abs(drift.count()), 5);

  int64_t micros = -1;
  const int64_t seconds = utils::nowWithMicros(micros);
  EXPECT_GT(seconds, 1700000000);
  EXPECT_GE(micros, 0);
  EXPECT_LT(micros, 1000000);
}

// Bytes print in order as lowercase hex in 8-4-4-4-12 groups. A generated GUID has the version
// digit 4 at index 14, the first character of the third group.
TEST(Utils, GuidText) {
  EXPECT_EQ(utils::Guid().toString(), "00000000-0000-0000-0000-000000000000");
  const utils::Guid::Bytes bytes = {0x3f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                    0x88, 0x09, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(utils::Guid(bytes).toString(), "3f010203-0405-0607-8809-aabbccddeeff");
  const utils::Guid a = utils::Guid::generate();
  const utils::Guid b = utils::Guid::generate();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.toString().size(), 36u);
  EXPECT_EQ(a.toString()[14], '4');
}

TEST(Utils, StringsAndEnvironment) {
  // The third argument limits the compared length: "abX" and "ABy" agree in their first two
  // characters, so the result is 0.
  EXPECT_EQ(utils::caseInsensitiveCompare("abc", "ABD", 3), -1);
  EXPECT_EQ(utils::caseInsensitiveCompare("abd", "ABC", 3), 1);
  EXPECT_EQ(utils::caseInsensitiveCompare("abX", "ABy", 2), 0);
  EXPECT_TRUE(utils::caseInsensitiveEquals("Stage", "stage"));
  EXPECT_FALSE(utils::caseInsensitiveEquals("stage2", "stage"));
  std::string s = " \t text \n";
  utils::trimLeft(s);
  EXPECT_EQ(s, "text \n");
  utils::trimRight(s);
  EXPECT_EQ(s, "text");

  std::string value = "kept";
  unsetenv("TELVOR_TEST_UNSET");
  // An unset variable answers false and leaves value as it was. A set but empty one answers true
  // and writes empty text, so only the return value tells the two apart.
  EXPECT_FALSE(utils::getEnv("TELVOR_TEST_UNSET", value));
  EXPECT_EQ(value, "kept");
  setenv("TELVOR_TEST_SET", "", 1);
  EXPECT_TRUE(utils::getEnv("TELVOR_TEST_SET", value));
  EXPECT_EQ(value, "");
  unsetenv("TELVOR_TEST_SET");
}

}  // namespace
}  // namespace telvor

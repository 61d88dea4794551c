/*
 * Checks how LogControl reads its JSON control data and how it falls back. Level names match
 * regardless of case and keep the text as given (Warn 40, debug 20, nOnE 70, TRACE 10); an unknown
 * name or a number gives INFO at 30 and logs nothing. A member with a bad value, or a non-object
 * document, logs one LogControl error, and the numeric and flag settings go back to the defaults
 * while levelText keeps what was read. FromJsonQuiet makes the same fallback without logging and
 * reports it by returning false. The last test reads a bad control file while the logging lock is
 * held.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogControl.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

using internal::LogControl;

// A text that does not parse fails the expectation with the text shown and returns a default
// Json::Value.
Json::Value ParseJson(const std::string& text) {
  Json::Value json;
  EXPECT_TRUE(ParseJsonText(text, json)) << text;
  return json;
}

using LogControlTest = test::FactoryLogTest;

TEST_F(LogControlTest, ReadsLevelNumbersAndFlagsAndFallsBackOnBadValues) {
  struct Case {
    const char* json;
    int32_t level;
    const char* levelText;
    uint64_t minSize, maxSize, interval;
    bool onSessionStart, onError;
    size_t errorLines;
  };
  // Defaults: level 30, min 500, max 1000, interval 86400000, both flags true. A valid
  // uploadOnError of 0 reads as false, and an interval of 600000 is accepted as read.
  const Case cases[] = {
      {"{}", 30, "INFO", 500, 1000, 86400000, true, true, 0},
      {R"({"level":"Warn"})", 40, "Warn", 500, 1000, 86400000, true, true, 0},
      {R"({"level":"debug"})", 20, "debug", 500, 1000, 86400000, true, true, 0},
      {R"({"level":"nOnE"})", 70, "nOnE", 500, 1000, 86400000, true, true, 0},
      {R"({"level":"verbose"})", 30, "INFO", 500, 1000, 86400000, true, true, 0},
      {R"({"level":20})", 30, "INFO", 500, 1000, 86400000, true, true, 0},
      {R"({"uploadInterval":600000,"maxFileUploadSize":5000,"minFileUploadSize":1,
           "uploadOnSessionStart":false,"uploadOnError":0})",
       30, "INFO", 1, 5000, 600000, false, false, 0},
      {R"({"level":"DEBUG","minFileUploadSize":"big"})", 30, "DEBUG", 500, 1000, 86400000, true, true, 1},
      {R"({"level":"ERROR","uploadInterval":10,"maxFileUploadSize":-1})", 30, "ERROR", 500, 1000, 86400000, true,
       true, 1},
      {R"({"uploadOnSessionStart":false,"uploadOnError":"no"})", 30, "INFO", 500, 1000, 86400000, true, true, 1},
      {R"({"level":{}})", 30, "INFO", 500, 1000, 86400000, true, true, 1},
      {"[1]", 30, "INFO", 500, 1000, 86400000, true, true, 1},
  };
  for (const Case& c : cases) {
    // Each reading starts with an empty journal, so errorLines counts only the lines written by
    // this FromJson.
    journal_->records.clear();
    // A fresh LogControl per case, so no row inherits values from an earlier row.
    LogControl control;
    control.FromJson(ParseJson(c.json));
    EXPECT_EQ(control.GetLevel(), c.level) << c.json;
    EXPECT_EQ(control.levelText, c.levelText) << c.json;
    EXPECT_EQ(control.GetMinFileUploadSize(), c.minSize) << c.json;
    EXPECT_EQ(control.GetMaxFileUploadSize(), c.maxSize) << c.json;
    EXPECT_EQ(control.GetUploadInterval(), c.interval) << c.json;
    EXPECT_EQ(control.GetUploadOnSessionStart(), c.onSessionStart) << c.json;
    EXPECT_EQ(control.uploadOnError, c.onError) << c.json;
    // The limits are the log posting's own and never come from JSON.
    EXPECT_EQ(control.uploadIntervalFloor, 1800000u) << c.json;
    EXPECT_EQ(control.minFileUploadSizeFloor, 0u) << c.json;
    EXPECT_EQ(control.maxFileUploadSizeCeiling, 2000u) << c.json;
    // ASSERT stops the round here, so records[0] below is read only when the expected number of
    // lines is present.
    ASSERT_EQ(journal_->records.size(), c.errorLines) << c.json;
    if (c.errorLines > 0) {
      EXPECT_EQ(journal_->records[0].subComponent, "LogControl");
      EXPECT_EQ(journal_->records[0].level, kLogError);
    }
  }
}

TEST_F(LogControlTest, MissingMembersKeepTheRecordsValuesAndTheQuietReadingWritesNothing) {
  LogControl control;
  // Members missing from the JSON keep the values already in the record: minFileUploadSize stays
  // 7, uploadOnError stays false, and the interval of 5 is taken as given.
  control.minFileUploadSize = 7;
  control.uploadOnError = false;
  control.FromJson(ParseJson(R"({"uploadInterval":5})"));
  EXPECT_EQ(control.GetMinFileUploadSize(), 7u);
  EXPECT_FALSE(control.uploadOnError);
  EXPECT_EQ(control.GetUploadInterval(), 5u);

  // The bad uploadOnError resets min to 500 and uploadOnError to true without any log line, but
  // levelText still keeps "TRACE".
  EXPECT_FALSE(control.FromJsonQuiet(ParseJson(R"({"level":"TRACE","uploadOnError":[]})")));
  EXPECT_EQ(control.GetMinFileUploadSize(), 500u);
  EXPECT_TRUE(control.uploadOnError);
  EXPECT_EQ(control.levelText, "TRACE");
  EXPECT_TRUE(journal_->records.empty());
  EXPECT_TRUE(control.FromJsonQuiet(ParseJson(R"({"level":"TRACE"})")));
  EXPECT_EQ(control.GetLevel(), 10);
}

// The file target reads the application's control file during the first logger fetch, with the
// logging lock held: a bad member there must not log (it would wait on that lock for ever) and
// leaves the level to the marker files.
TEST(LogControlFileTest, BadControlFileDuringTheFirstFetchFallsBackToTheMarkers) {
  // ScopedSdkRoots points the SDK's folders at a scratch location for this test.
  test::ScopedSdkRoots roots;
  std::filesystem::create_directories(roots.SdkLogFolder());
  test::WriteAll(roots.SdkLogFolder() + "/ZYNClient_app.zynlogcontrolconfig",
                 R"({"level":"ERROR","uploadInterval":"soon"})");
  // The empty rvt.trace marker is expected to decide the level, since the control file's ERROR is
  // dropped along with its bad uploadInterval.
  test::WriteAll(roots.SdkLogFolder() + "/rvt.trace", "");
  // Resetting makes the next GetInstance build the logger anew, so the control file is read during
  // this fetch.
  ZynLibFactory::ResetSdk();
  ZynLibFactory::SetLogTargetMaker(nullptr);
  {
    // Holding ZynLoggingLock across the fetch reproduces the first fetch under the lock; if
    // reading the bad member logged, this test would hang.
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    ASSERT_TRUE(ZynLibFactory::GetInstance()->GetLogger("LogControlTest", "app", ""));
  }
  ZynLog("LogControlTest", kLogTrace, nullptr, "trace line");
  // The SDK is torn down before the log file is read back.
  ZynLibFactory::ResetSdk();
  EXPECT_NE(test::ReadAll(roots.SdkLogFolder() + "/ZYNClient_app.log").find("Description=\"trace line\""),
            std::string::npos);
}

}  // namespace
}  // namespace orvix::zyn

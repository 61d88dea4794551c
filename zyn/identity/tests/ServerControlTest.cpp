/*
 * Checks the server-sent control settings: how usage-tracking control reads its JSON, which
 * keychain operations each route mask sends to the helper tool, that the mask is logged under the
 * profile's field lock, and how a settings object sets or resets the two switches and fills or
 * drops the log and tracking records. The profile is a process-wide singleton, so the fixture
 * applies an empty settings object before each test and then clears the journal. Every assertion
 * about logging counts journal records by sub-component and level.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zyn/identity/control/AppUsageTrackingControl.h"
#include "zyn/identity/control/ServerConfiguredControlProfile.h"
#include "zyn/identity/control/ServerControlSettings.h"
#include "zyn/platform/config/KeychainRouting.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/tests/RecordingTarget.h"

namespace orvix::zyn::internal {
namespace {

// A parse failure fails the current test but still returns whatever value the parse left.
Json::Value JsonOf(const std::string& text) {
  Json::Value json;
  EXPECT_TRUE(ParseJsonText(text, json)) << text;
  return json;
}

class ServerControlTest : public test::FactoryLogTest {
 protected:
  // Settings with neither switch: the profile's state before every test.
  void SetUp() override {
    test::FactoryLogTest::SetUp();
    ServerControlSettings ignored;
    // An empty object resets both switches, so no test starts with an earlier test's mask.
    ASSERT_TRUE(ApplyServerControlSettings(Json::Value(Json::objectValue), ignored));
    // Drops the lines the reset logged, so each test counts only its own.
    journal_->records.clear();
  }

  size_t LinesOf(const std::string& component, int32_t level) const {
    size_t count = 0;
    // The bool adds 0 or 1, counting records that match both the component and the level.
    for (const auto& record : journal_->records) count += record.subComponent == component && record.level == level;
    return count;
  }

  // A reference to the singleton; every test sees the same profile.
  ServerConfiguredControlProfile& profile_ = *ServerConfiguredControlProfile::GetInstance();
};

// Starting from tracking on and one event: an absent flag reads as false and a number as true; an
// events value that is not an array is ignored; array items are appended as text (2 as "2", null
// as ""); a malformed value (an object in the array, a string for the flag) logs one error and
// leaves tracking off with no events, not even the old one.
TEST_F(ServerControlTest, UsageTrackingReadsFlagsAndEventNames) {
  struct Case {
    const char* json;
    bool enabled, protect;
    std::vector<std::string> events;
    size_t errorLines;
  };
  const Case cases[] = {
      {R"({"eventsToTrack":"launch"})", false, false, {"old"}, 0},
      {R"({"eventsToTrack":["a","b"]})", false, false, {"old", "a", "b"}, 0},
      {R"({"enabledTracking":true,"protectTrackedData":1,"eventsToTrack":["x",2,null]})", true, true,
       {"old", "x", "2", ""}, 0},
      {R"({"enabledTracking":true,"eventsToTrack":["a",{}]})", false, false, {}, 1},
      {R"({"enabledTracking":"yes"})", false, false, {}, 1},
  };
  for (const Case& c : cases) {
    journal_->records.clear();
    AppUsageTrackingControl control;
    control.enabledTracking = true;
    control.eventsToTrack = {"old"};  // a reading appends
    control.FromJson(JsonOf(c.json));
    EXPECT_EQ(control.enabledTracking, c.enabled) << c.json;
    EXPECT_EQ(control.protectTrackedData, c.protect) << c.json;
    EXPECT_EQ(control.eventsToTrack, c.events) << c.json;
    EXPECT_EQ(LinesOf("AppUsageTrackingControl", kLogError), c.errorLines) << c.json;
  }
}

// Mask bits, going by the cases and the later settings tests: 1 routes writes, 2 reads and 4
// deletes, and -1 sets every bit.
TEST_F(ServerControlTest, RouteMaskSelectsTheKeychainOperationsForTheHelperTool) {
  struct Case {
    int32_t mask;
    bool write, read, erase;
  };
  const Case cases[] = {{3, true, true, false}, {0, false, false, false}, {4, false, false, true}, {-1, true, true, true}};
  // Taken before the loop, to show at the end that setting masks never replaces the routing
  // object.
  const KeychainRouting& routing = GetKeychainRouting();
  for (const Case& c : cases) {
    profile_.SetKeychainRouteMask(c.mask);
    EXPECT_EQ(profile_.IsKeychainWriteRoutedToZynu(), c.write) << c.mask;
    EXPECT_EQ(profile_.IsKeychainReadRoutedToZynu(), c.read) << c.mask;
    EXPECT_EQ(profile_.IsKeychainDeleteRoutedToZynu(), c.erase) << c.mask;
    // The storage layer below asks through the platform's seam and gets the same answers.
    EXPECT_EQ(GetKeychainRouting().IsKeychainWriteRoutedToZynu(), c.write) << c.mask;
    EXPECT_EQ(GetKeychainRouting().IsKeychainReadRoutedToZynu(), c.read) << c.mask;
    EXPECT_EQ(GetKeychainRouting().IsKeychainDeleteRoutedToZynu(), c.erase) << c.mask;
  }
  EXPECT_EQ(&routing, &GetKeychainRouting());
  // One info line for each mask set, four cases in all.
  EXPECT_EQ(LinesOf("ServerConfiguredControlProfile", kLogInfo), 4u);
}

// Calls `hook` from inside every log write, i.e. with the logging lock held.
class HookTarget : public test::RecordingTarget {
 public:
  // Shares the test's journal, so lines written through this target are still counted.
  HookTarget(std::shared_ptr<test::Journal> journal, std::function<void(const std::string&)> hook)
      : RecordingTarget("ZYN", std::move(journal)), hook_(std::move(hook)) {}
  bool Write(int32_t level, const std::string& sessionId, const std::string& productTag,
             const std::string& libraryTag, const std::string& subComponent, const char* errorId,
             const char* extraText, const char* format, va_list args, int64_t timeMs) override {
    // The hook runs before the line is recorded.
    hook_(subComponent);
    return RecordingTarget::Write(level, sessionId, productTag, libraryTag, subComponent, errorId, extraText, format,
                                  args, timeMs);
  }

 private:
  std::function<void(const std::string&)> hook_;
};

// The mask is logged with the field lock already held: a reader started while the line is being
// written cannot get in before the new mask is stored, however long the line takes.
TEST_F(ServerControlTest, MaskIsLoggedUnderTheFieldLockAndStoredAfter) {
  std::thread reader;
  std::mutex readMutex;
  std::condition_variable readDone;
  std::optional<bool> readerSawRoute;
  // The SDK is reset, so the next logger is made by the maker below.
  ZynLibFactory::ResetSdk();
  ZynLibFactory::SetLogTargetMaker([&](const std::string&, const std::string&) {
    return new HookTarget(journal_, [&](const std::string& component) {
      // Only the first line from the profile starts a reader; after that, joinable() is true and
      // later lines pass through.
      if (component != "ServerConfiguredControlProfile" || reader.joinable()) return;
      // The reader captures locals by reference, so the test has to join it before they go out of
      // scope.
      reader = std::thread([&] {
        const bool routed = profile_.IsKeychainDeleteRoutedToZynu();
        std::lock_guard<std::mutex> lock(readMutex);
        readerSawRoute = routed;
        readDone.notify_all();
      });
      // Give a reader that is not shut out ample time to read the old mask.
      std::unique_lock<std::mutex> lock(readMutex);
      // Waits at most 100 ms; a reader that is not shut out would finish within the wait and
      // report the old mask, which routes no deletes.
      readDone.wait_for(lock, std::chrono::milliseconds(100), [&] { return readerSawRoute.has_value(); });
    });
  });
  profile_.SetKeychainRouteMask(4);
  ASSERT_TRUE(reader.joinable());
  reader.join();
  // true means the reader saw mask 4, so it could not read until the setter had stored it.
  EXPECT_EQ(readerSawRoute, std::optional<bool>(true));
  EXPECT_EQ(LinesOf("ServerConfiguredControlProfile", kLogInfo), 1u);
  ZynLibFactory::ResetSdk();  // the hook refers to this test's locals
}

TEST_F(ServerControlTest, SettingsApplySwitchesAndRecordsAndResetMissingSwitches) {
  ServerControlSettings read;
  ASSERT_TRUE(ApplyServerControlSettings(JsonOf(R"({
    "zynDisableExternalBrowserAuth": true, "zynKeychainRouteToZYNU": 3,
    "logControl": {"level": "warn", "uploadInterval": 600000},
    "appUsageTrackingControl": {"enabledTracking": true, "eventsToTrack": ["launch"]},
    "keyrixThrottlingConfig": {}, "somethingElse": [1]
  })"),
                                         read));
  EXPECT_TRUE(profile_.IsExternalBrowserAuthDisabled());
  EXPECT_TRUE(profile_.IsKeychainWriteRoutedToZynu());
  EXPECT_TRUE(profile_.IsKeychainReadRoutedToZynu());
  // Mask 3 routes writes and reads but not deletes.
  EXPECT_FALSE(profile_.IsKeychainDeleteRoutedToZynu());
  ASSERT_TRUE(read.logControl);
  // 40 is the level the log record gives for "warn".
  EXPECT_EQ(read.logControl->GetLevel(), 40);
  EXPECT_EQ(read.logControl->GetUploadInterval(), 600000u);
  // The record's own value, since the JSON gives no maximum upload size.
  EXPECT_EQ(read.logControl->GetMaxFileUploadSize(), 1000u);
  ASSERT_TRUE(read.appUsageTrackingControl);
  EXPECT_EQ(read.appUsageTrackingControl->eventsToTrack, std::vector<std::string>{"launch"});

  // A later object without the switches puts both back; records come only from objects.
  ASSERT_TRUE(ApplyServerControlSettings(JsonOf(R"({"logControl": "debug", "appUsageTrackingControl": [1]})"), read));
  EXPECT_FALSE(profile_.IsExternalBrowserAuthDisabled());
  EXPECT_FALSE(profile_.IsKeychainWriteRoutedToZynu() || profile_.IsKeychainReadRoutedToZynu());
  // Values for the records that are not objects clear them rather than keep the earlier ones.
  EXPECT_FALSE(read.logControl);
  EXPECT_FALSE(read.appUsageTrackingControl);

  // Mask and switch from the JSON library's conversions; null counts as absent.
  ASSERT_TRUE(ApplyServerControlSettings(JsonOf(R"({"zynDisableExternalBrowserAuth": 1, "zynKeychainRouteToZYNU": 2.0})"),
                                         read));
  // 1 converts to true and 2.0 to mask 2, the read bit.
  EXPECT_TRUE(profile_.IsExternalBrowserAuthDisabled());
  EXPECT_TRUE(profile_.IsKeychainReadRoutedToZynu());
  // A null root counts as an object without the switches and still succeeds.
  ASSERT_TRUE(ApplyServerControlSettings(Json::Value(), read));
  EXPECT_FALSE(profile_.IsExternalBrowserAuthDisabled());
  EXPECT_FALSE(profile_.IsKeychainReadRoutedToZynu());
}

TEST_F(ServerControlTest, UnconvertibleSwitchesApplyNothing) {
  ServerControlSettings read;
  ASSERT_TRUE(ApplyServerControlSettings(
      JsonOf(R"({"zynDisableExternalBrowserAuth": true, "zynKeychainRouteToZYNU": 1, "logControl": {}})"), read));
  const std::shared_ptr<LogControl> before = read.logControl;
  // A string for the switch, a negative mask, one past 32 bits, a string mask, an array root and a
  // string root.
  const char* bad[] = {
      R"({"zynDisableExternalBrowserAuth": "false", "logControl": {"level": "TRACE"}})",
      R"({"zynKeychainRouteToZYNU": -1})",
      R"({"zynKeychainRouteToZYNU": 4294967296})",
      R"({"zynKeychainRouteToZYNU": "4"})",
      R"([{"zynKeychainRouteToZYNU": 4}])",
      R"("zynKeychainRouteToZYNU")",
  };
  for (const char* json : bad) {
    journal_->records.clear();
    // Each is rejected whole: the switches and the record stay as the good object left them, and
    // exactly one error line is logged.
    EXPECT_FALSE(ApplyServerControlSettings(JsonOf(json), read)) << json;
    EXPECT_TRUE(profile_.IsExternalBrowserAuthDisabled()) << json;
    EXPECT_TRUE(profile_.IsKeychainWriteRoutedToZynu()) << json;
    EXPECT_FALSE(profile_.IsKeychainDeleteRoutedToZynu()) << json;
    EXPECT_EQ(read.logControl, before) << json;
    EXPECT_EQ(LinesOf("ServerConfiguredControlProfile", kLogError), 1u) << json;
  }
}

}  // namespace
}  // namespace orvix::zyn::internal

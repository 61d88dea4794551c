// The local throttle of identity-service requests, its limits from the server's settings and the
// reading of the service's own Retry-After header.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>

#include "compat/platform/clock.h"
#include "zyn/identity/control/ServerControlSettings.h"
#include "zyn/identity/keyrix/KeyrixThrottling.h"
#include "zyn/identity/keyrix/NetworkEvents.h"

namespace orvix::zyn {
namespace {

using std::chrono::seconds;

// Parse errors are ignored; the tests pass only valid JSON.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// Throttle states, the reported set and the limits are static, so they are reset both before and
// after each test.
class KeyrixThrottlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyrixConnector::ClearThrottleStates();
    KeyrixConnector::ClearReportedThrottles();
    ThrottlingConfig::GetInstance()->SetDefaults();
    SetNetworkEventSink([this](const NetworkEvent& event) { events_.push_back(event); });
  }
  void TearDown() override {
    SetNetworkEventSink(nullptr);
    KeyrixConnector::ClearThrottleStates();
    KeyrixConnector::ClearReportedThrottles();
    ThrottlingConfig::GetInstance()->SetDefaults();
  }

  // Whether a request for `key` goes at the clock's current time.
  bool Goes(const std::string& key, uint64_t& wait, int32_t kind = kThrottleAccessToken) {
    // CheckThrottling returns 0 when the request may go, and fills `wait` in either case.
    return KeyrixConnector::CheckThrottling(key, kind, wait) == 0;
  }
  // Moves to an absolute second since start_. For example, at 5 s elapsed, At(10) advances 5 s.
  void At(int64_t second) { clock_.advance(seconds(second) - (clock_.now() - start_)); }

  compat::FakeClock clock_;
  compat::ScopedClock scoped_{&clock_};
  // Initialized after clock_ by member order, so it reads the fake clock.
  std::chrono::steady_clock::time_point start_ = clock_.now();
  std::vector<NetworkEvent> events_;
};

TEST_F(KeyrixThrottlingTest, EleventhRequestInTheWindowWaitsForTheBlockWhichThenDoubles) {
  const std::string key = KeyrixConnector::BuildRequestKey({"client", "scope"});
  uint64_t wait = 99;
  for (int t = 0; t < 10; ++t) {
    At(t);
    EXPECT_TRUE(Goes(key, wait)) << t;
  }
  // The defaults are a 120 s window, a 30 s block and a threshold of 10. The block starts at the
  // window's end (120) and lasts until 150, so at 10 s the wait is 150 - 10 + 1 = 141.
  At(10);
  EXPECT_FALSE(Goes(key, wait));
  EXPECT_EQ(wait, 141u);
  At(149);
  EXPECT_FALSE(Goes(key, wait));
  EXPECT_EQ(wait, 2u);  // one second left, and the "+ 1" is always added

  // The block ended at 150, so this call opens a new window at 151 and the next block doubles to
  // 60.
  At(151);
  EXPECT_TRUE(Goes(key, wait));
  EXPECT_EQ(wait, 0u);
  // Ten in the new window, then a block of 60 s after it.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(Goes(key, wait));
  EXPECT_FALSE(Goes(key, wait));
  // That block runs from the window's end at 271 to 331. From 151 the wait is 331 - 151 + 1 = 181.
  EXPECT_EQ(wait, 120u + 60u + 1u);

  // Another key is counted apart.
  EXPECT_TRUE(Goes(KeyrixConnector::BuildRequestKey({"client", "scope2"}), wait));
}

TEST_F(KeyrixThrottlingTest, BlocksGrowToTheMaximumAndHalveAfterQuietWindows) {
  // The limits are a 10 s window, a minimum block of 30, a threshold of 2 and a maximum block of
  // 61400.
  ThrottledRequestState state("k", kThrottleProfile, ThrottleLimits{10, 30, 2, 61400});
  uint64_t wait = 0;
  int64_t now = 0;
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(state.IsRequestAllowed(wait));  // count reaches 2
    EXPECT_FALSE(state.IsRequestAllowed(wait));
    now += static_cast<int64_t>(wait);
    // Jumping ahead by exactly `wait` lands past the block's end.
    At(now);
    EXPECT_TRUE(state.IsRequestAllowed(wait));  // block over: new window, block doubles
    EXPECT_LE(state.GetCurrentBlock(), 61400);
  }
  // Doubling from 30 gives 30720 after ten rounds. The next doubling would be 61440, which is
  // capped at 61400, so twenty rounds leave it at the maximum.
  EXPECT_EQ(state.GetCurrentBlock(), 61400);

  // Quiet windows (count stays under the threshold) halve the block, not below its minimum.
  for (int i = 0; i < 20; ++i) {
    // 11 s is more than the 10 s window, so each call opens a new window holding one request,
    // under the threshold of 2.
    now += 11;
    At(now);
    EXPECT_TRUE(state.IsRequestAllowed(wait));
  }
  // Halving from 61400 reaches the 30 floor within eleven windows.
  EXPECT_EQ(state.GetCurrentBlock(), 30);
}

TEST_F(KeyrixThrottlingTest, RefusalsAreReportedOncePerSubCategoryUntilCleared) {
  KeyrixConnector connector(std::make_unique<KeyrixClientInfo>("c", "s", "sc", ""));
  // With a threshold of 1, the second request for a key is refused.
  ThrottlingConfig::GetInstance()->FromJson(Parse(R"({"keyrixAccessTokenThresholdCount": 1})"));
  std::string answer;
  for (const char* input : {"a", "b"}) {
    EXPECT_EQ(connector.ApplyThrottleGate({input}, kThrottleAccessToken, 100, "/keyrix/token/v4", answer), 0);
    EXPECT_EQ(connector.ApplyThrottleGate({input}, kThrottleAccessToken, 100, "/keyrix/token/v4", answer), 41);
    // No clock moves here, so the wait is the 120 s window plus the 30 s block plus 1, which is
    // 151.
    EXPECT_EQ(answer, "{\n\t\"Retry-After\" : 151\n}");
  }
  // Two keys were refused, but only one event appears: a refusal is reported once per
  // sub-category.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].subCategory, 100);
  EXPECT_EQ(events_[0].errorText, "Request Throttled");
  EXPECT_EQ(events_[0].requestStatus, 14);
  // There was no exchange, so the event's HTTP status is -1.
  EXPECT_EQ(events_[0].httpStatus, -1);
  EXPECT_EQ(events_[0].sdkStatus, 326);
  EXPECT_EQ(events_[0].url, "/keyrix/token/v4");

  // The threshold of 1 set by FromJson survives ClearCaches, which is why the second call below is
  // refused again.
  connector.ClearCaches();  // states and reported set start afresh
  EXPECT_EQ(connector.ApplyThrottleGate({"a"}, kThrottleAccessToken, 100, "/keyrix/token/v4", answer), 0);
  EXPECT_EQ(connector.ApplyThrottleGate({"a"}, kThrottleAccessToken, 100, "/keyrix/token/v4", answer), 41);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(KeyrixThrottlingTest, ServerSettingsReplaceTheThreeKindsOrFallBackToDefaults) {
  ThrottlingConfig* config = ThrottlingConfig::GetInstance();
  const ThrottleLimits defaults{120, 30, 10, 61400};
  config->FromJson(Parse(R"({"keyrixAccessTokenWindowDuration": 5, "keyrixContinueTokenBlockDuration": 7})"));
  // Each FromJson starts from the defaults and applies only the keys present. The earlier call's
  // access-token and continue-token values are therefore gone.
  config->FromJson(Parse(R"({"keyrixProfileThresholdCount": 3})"));
  EXPECT_EQ(config->GetProfileLimits(), (ThrottleLimits{120, 30, 3, 61400}));
  EXPECT_EQ(config->GetAccessTokenLimits(), defaults);
  EXPECT_EQ(config->GetContinueTokenLimits(), defaults);

  // A string value, even a numeric one, makes the whole call fall back to defaults, including the
  // valid profile count.
  config->FromJson(Parse(R"({"keyrixProfileThresholdCount": 3, "keyrixAccessTokenWindowDuration": "60"})"));
  EXPECT_EQ(config->GetProfileLimits(), defaults);
  EXPECT_EQ(config->GetAccessTokenLimits(), defaults);

  // A value too large for a 32-bit int also makes the call fall back to defaults.
  config->FromJson(Parse(R"({"keyrixContinueTokenWindowDuration": 3000000000})"));
  EXPECT_EQ(config->GetContinueTokenLimits(), defaults);
  config->FromJson(Parse(R"({"keyrixContinueTokenWindowDuration": null, "keyrixContinueTokenThresholdCount": true,
                             "keyrixContinueTokenBlockDuration": 9.9})"));
  // Null is read as 0 (window), true as 1 (threshold) and 9.9 as 9 (block).
  EXPECT_EQ(config->GetContinueTokenLimits(), (ThrottleLimits{0, 9, 1, 61400}));
  EXPECT_EQ(KeyrixConnector::GetThrottleLimits(kThrottleContinueToken), (ThrottleLimits{0, 9, 1, 61400}));
  // An unknown kind gets the defaults.
  EXPECT_EQ(KeyrixConnector::GetThrottleLimits(7), defaults);

  // Through the server control settings; a member that is no object changes nothing.
  internal::ServerControlSettings out;
  ASSERT_TRUE(internal::ApplyServerControlSettings(
      Parse(R"({"keyrixThrottlingConfig": {"keyrixProfileBlockDuration": 45}})"), out));
  EXPECT_EQ(config->GetProfileLimits(), (ThrottleLimits{120, 45, 10, 61400}));
  // A member that is not an object leaves the limits set by the previous call in place.
  ASSERT_TRUE(internal::ApplyServerControlSettings(Parse(R"({"keyrixThrottlingConfig": 60})"), out));
  EXPECT_EQ(config->GetProfileLimits(), (ThrottleLimits{120, 45, 10, 61400}));

  // A state keeps the limits in force when it was made.
  const std::string key = KeyrixConnector::BuildRequestKey({"token"});
  uint64_t wait = 0;
  config->FromJson(Parse(R"({"keyrixProfileThresholdCount": 1})"));
  EXPECT_TRUE(Goes(key, wait, kThrottleProfile));
  config->SetDefaults();
  // The state for this key was made under a threshold of 1, so it still refuses after the defaults
  // are restored.
  EXPECT_FALSE(Goes(key, wait, kThrottleProfile));
}

TEST(RetryAfterTest, HeaderIsReadByItsTwoSpellingsAsANumber) {
  const struct {
    NameValueList headers;
    bool found;
    std::string answer;
  } cases[] = {
      {{{"Retry-After", "30"}}, true, "{\n\t\"Retry-After\" : 30\n}"},
      {{{"retry-after", "30"}}, true, "{\n\t\"Retry-After\" : 30\n}"},
      {{{"retry-after", "1"}, {"Retry-After", "2"}}, true, "{\n\t\"Retry-After\" : 2\n}"},
      {{{"RETRY-AFTER", "30"}}, false, "untouched"},
      {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, false, "untouched"},
      {{{"Retry-After", ""}}, false, "untouched"},
      {{{"Retry-After", "-5"}}, false, "untouched"},
      {{{"Retry-After", "99999999999999999999999"}}, false, "untouched"},
      {{{"Retry-After", "18446744073709551615"}}, true, "{\n\t\"Retry-After\" : 18446744073709551615\n}"},
      {{}, false, "untouched"},
  };
  // Only "Retry-After" and "retry-after" are read, and only plain non-negative integers that fit
  // in 64 bits are accepted. With both spellings present, the answer takes 2 from the Retry-After
  // entry listed second. A rejected header leaves the answer untouched.
  for (const auto& c : cases) {
    std::string answer = "untouched";
    EXPECT_EQ(KeyrixConnector::ReadRetryAfterHeader(c.headers, answer), c.found);
    EXPECT_EQ(answer, c.answer);
  }
  // The JSON has a tab indent and " : " between the name and the value.
  EXPECT_EQ(KeyrixConnector::BuildRetryAfterJson(141), "{\n\t\"Retry-After\" : 141\n}");
}

TEST(RequestKeyTest, KeysSeparateTheInputs) {
  EXPECT_EQ(KeyrixConnector::BuildRequestKey({"a", "b"}), KeyrixConnector::BuildRequestKey({"a", "b"}));
  EXPECT_NE(KeyrixConnector::BuildRequestKey({"a", "b"}), KeyrixConnector::BuildRequestKey({"a", "c"}));
  // {"ab", ""} and {"a", "b"} give different keys, so the join keeps the boundary between inputs.
  EXPECT_NE(KeyrixConnector::BuildRequestKey({"ab", ""}), KeyrixConnector::BuildRequestKey({"a", "b"}));
}

}  // namespace
}  // namespace orvix::zyn

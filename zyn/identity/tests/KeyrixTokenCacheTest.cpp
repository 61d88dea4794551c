// The token answer record and the access tokens cached for device tokens.
#include <gtest/gtest.h>

#include <chrono>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

class KeyrixTokenCacheTest : public ::testing::Test {
 protected:
  // Emptying the caches in SetUp as well as in TearDown matters because PutCachedAccessToken and
  // the other cache calls are static: the tables outlive any one connector, so entries from
  // earlier tests in the process would otherwise be seen.
  void SetUp() override { connector_.ClearCaches(); }
  void TearDown() override { connector_.ClearCaches(); }

  // Stores a token that expires `lifetimeMs` after the fixed now.
  void Store(const KeyrixConnector& connector, const std::string& deviceToken, const std::string& token,
             uint64_t lifetimeMs) {
    // The key comes from the connector's own MakeTokenCacheKey, so the entry lands where that
    // connector's lookups search. The answer is "answer:" plus the token, so tests can tell the
    // two outputs apart. With lifetime 1000 the expiry is the fixture's fixed now plus 1000 ms,
    // because GetCurrentTimeMs reads the installed clock.
    KeyrixConnector::PutCachedAccessToken(connector.MakeTokenCacheKey(deviceToken), token, "answer:" + token,
                                          GetCurrentTimeMs(0) + lifetimeMs);
  }
  // The clock moves relative to its current reading, so steps add up, and a negative duration
  // moves it back.
  void MoveClock(std::chrono::milliseconds by) { clock_.Set(clock_.wallNow() + by); }

  // This clock stays at one instant until Set moves it, so every expiry check depends only on
  // MoveClock calls.
  struct MovableWallClock : compat::FakeClock {
    std::chrono::system_clock::time_point at = test::UtcInstant(2026, 3, 1, 12, 0, 0, 0);
    std::chrono::system_clock::time_point wallNow() override { return at; }
    void Set(std::chrono::system_clock::time_point to) { at = to; }
  } clock_;
  // This is declared after clock_, so the clock exists before ScopedClock installs it. Members are
  // destroyed in reverse order, so the clock is uninstalled before clock_ is destroyed.
  compat::ScopedClock scoped_{&clock_};
  // The client id "client" and the scope "scope" feed the cache key, and the key test below varies
  // them.
  KeyrixConnector connector_{std::make_unique<KeyrixClientInfo>("client", "secret", "scope", "")};
};

TEST_F(KeyrixTokenCacheTest, AnswerMembersAreReadInOrderUntilOneFails) {
  KeyrixTokenResponse record;
  // Every member here converts: the number 5 for email becomes "5", and the unknown array member
  // is skipped, so the status is 0.
  EXPECT_EQ(connector_.ParseTokenResponse(
                R"({"access_token":"at","device_token":"dt","expires_in":3600,"jump":"j","error":"e",
                    "redirect_uri":"r","userId":"u1","email":5,"last_name":"l","first_name":"f",
                    "account_type":"t","countryCode":"DE","displayName":"d","pba":"p","dt_format":"2",
                    "unknown":[1]})",
                record),
            0);
  EXPECT_EQ(record.access_token, "at");
  EXPECT_EQ(record.device_token, "dt");
  EXPECT_EQ(record.expires_in, 3600u);
  EXPECT_EQ(record.authId, "u1");  // absent: the userId
  EXPECT_EQ(record.email, "5");
  EXPECT_EQ(record.countryCode, "DE");
  EXPECT_EQ(record.dt_format, "2");

  // Members read before a failing one keep their values and later ones stay default; "3600" as
  // text fails with 12 but keeps "a". 86400000.9 truncates, true gives 1, and -1 fails. An authId
  // member wins over userId even when null. A top-level array, text that is not JSON, or nesting
  // too deep all give 12 with nothing filled in. "null" gives 0 with defaults, and empty text
  // gives 1.
  const struct {
    std::string text;
    int32_t status;
    std::string accessToken;
    uint64_t expiresIn;
    std::string authId;
  } cases[] = {
      {R"({"access_token":"a","expires_in":"3600"})", 12, "a", 0, ""},
      {R"({"expires_in": 86400000.9})", 0, "", 86400000, ""},
      {R"({"expires_in": -1})", 12, "", 0, ""},
      {R"({"expires_in": true})", 0, "", 1, ""},
      {R"({"userId":"u1","authId":"a2"})", 0, "", 0, "a2"},
      {R"({"userId":"u1","authId":null})", 0, "", 0, ""},
      {R"({"access_token":"a","email":{}})", 12, "a", 0, ""},
      {"[]", 12, "", 0, ""},
      {"null", 0, "", 0, ""},
      {"not json", 12, "", 0, ""},
      // A grant answered with text nested deeper than the JSON reader's limit: not JSON.
      {R"({"access_token":"a","x":)" + std::string(2000, '[') + std::string(2000, ']') + "}", 12, "", 0, ""},
      {"", 1, "", 0, ""},
  };
  // Each case gets a fresh record, so values left by one case cannot hide another case's result,
  // and the failing text is printed with the failure.
  for (const auto& c : cases) {
    KeyrixTokenResponse parsed;
    EXPECT_EQ(connector_.ParseTokenResponse(c.text, parsed), c.status) << c.text;
    EXPECT_EQ(parsed.access_token, c.accessToken) << c.text;
    EXPECT_EQ(parsed.expires_in, c.expiresIn) << c.text;
    EXPECT_EQ(parsed.authId, c.authId) << c.text;
  }
}

TEST_F(KeyrixTokenCacheTest, EntryIsValidStrictlyBeforeItsExpiry) {
  Store(connector_, "dt", "token-1", 1000);
  std::string token;
  std::string answer;
  // At 999 ms, one millisecond before the expiry, the lookup still gives both the token and the
  // answer.
  MoveClock(std::chrono::milliseconds(999));
  EXPECT_EQ(connector_.LookupCachedAccessToken("dt", token, answer), 0);
  EXPECT_EQ(token, "token-1");
  EXPECT_EQ(answer, "answer:token-1");

  // Moving the clock back extends the life; reaching the expiry ends it and removes the entry.
  MoveClock(std::chrono::milliseconds(-5000));
  EXPECT_EQ(connector_.GetCachedAccessToken("dt", token), 0);
  // The net offset is now 999 - 5000 + 5001 = 1000 ms, exactly the expiry, and an entry counts as
  // expired at that instant.
  MoveClock(std::chrono::milliseconds(5001));
  // Presetting the token shows that a failed lookup does not overwrite it.
  token = "untouched";
  EXPECT_EQ(connector_.LookupCachedAccessToken("dt", token, answer), 45);
  EXPECT_EQ(token, "untouched");
  EXPECT_EQ(answer, "answer:token-1");  // the expired entry's answer is still handed out
  EXPECT_EQ(connector_.LookupCachedAccessToken("dt", token, answer), 45);
  EXPECT_EQ(answer, "");  // and the entry is gone

  // A zero lifetime puts the expiry at now, so the entry is expired from the start.
  Store(connector_, "zero", "token-0", 0);
  EXPECT_EQ(connector_.GetCachedAccessToken("zero", token), 45);

  // An unexpired entry with an empty access token still counts as absent (45), yet its answer is
  // handed out.
  KeyrixConnector::PutCachedAccessToken(connector_.MakeTokenCacheKey("empty"), "", "a", GetCurrentTimeMs(0) + 10000);
  EXPECT_EQ(connector_.LookupCachedAccessToken("empty", token, answer), 45);
  EXPECT_EQ(answer, "a");
}

TEST_F(KeyrixTokenCacheTest, KeysKeepClientScopeAndDeviceTokenApart) {
  KeyrixConnector shifted(std::make_unique<KeyrixClientInfo>("clien", "secret", "tscope", ""));
  KeyrixConnector otherScope(std::make_unique<KeyrixClientInfo>("client", "secret", "other", ""));
  Store(connector_, "dt", "mine", 10000);
  std::string token;
  EXPECT_EQ(shifted.GetCachedAccessToken("dt", token), 45);  // "clien"+"tscope" = "client"+"scope"
  EXPECT_EQ(otherScope.GetCachedAccessToken("dt", token), 45);
  // "d" is a prefix of "dt", yet the lookup misses, so the whole device token takes part in the
  // key.
  EXPECT_EQ(connector_.GetCachedAccessToken("d", token), 45);
  // The owning connector still finds its entry after the misses, so failed lookups from other keys
  // did not remove it.
  EXPECT_EQ(connector_.GetCachedAccessToken("dt", token), 0);
  EXPECT_EQ(token, "mine");
}

// The SDK's reset (a fresh entry object makes one) leaves no cached token or profile behind.
TEST_F(KeyrixTokenCacheTest, TheSdkResetEmptiesTheTables) {
  Store(connector_, "dt", "token", 10000);
  KeyrixConnector::PutCachedProfile("p", "{}", GetCurrentTimeMs(0) + 10000);
  // The factory instance is created before the reset, and the reset must report success.
  ZynLibFactory::GetInstance();
  ASSERT_TRUE(ZynLibFactory::ResetSdk());
  std::string text;
  uint64_t expiry = 1;
  EXPECT_EQ(connector_.GetCachedAccessToken("dt", text), 45);
  EXPECT_FALSE(KeyrixConnector::FindCachedProfile("p", text, expiry));
}

TEST_F(KeyrixTokenCacheTest, ClearCachesEmptiesEveryTable) {
  Store(connector_, "dt", "token", 10000);
  KeyrixConnector::PutCachedProfile("p", "{}", GetCurrentTimeMs(0) + 10000);
  KeyrixConnector::PutPendingJump("wf", {"c", "s", "sc", "", "d"});
  uint64_t wait = 0;
  const std::string key = KeyrixConnector::BuildRequestKey({"x"});
  // One throttle check before the clear counts a request under this key.
  KeyrixConnector::CheckThrottling(key, kThrottleProfile, wait);

  connector_.ClearCaches();
  std::string text;
  // The expiry starts nonzero, so the check below shows that a failed FindCachedProfile writes 0.
  uint64_t expiry = 1;
  EXPECT_EQ(connector_.GetCachedAccessToken("dt", text), 45);
  EXPECT_FALSE(KeyrixConnector::FindCachedProfile("p", text, expiry));
  EXPECT_EQ(expiry, 0u);
  PendingJump jump;
  EXPECT_FALSE(KeyrixConnector::FindPendingJump("wf", jump));
  // A fresh throttle state: the threshold counts from one again.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(KeyrixConnector::CheckThrottling(key, kThrottleProfile, wait), 0);
  EXPECT_EQ(KeyrixConnector::CheckThrottling(key, kThrottleProfile, wait), 41);
}

}  // namespace
}  // namespace orvix::zyn

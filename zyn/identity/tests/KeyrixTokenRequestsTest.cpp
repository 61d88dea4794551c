// The token grants and the device token's access token against a loopback identity service.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/tests/KeyrixLoopbackTest.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/TimeHelpers.h"

namespace orvix::zyn {
namespace {

// The loopback server answers every grant in these tests at this path, and the reported events
// carry it as their url.
constexpr char kTokenPath[] = "/keyrix/token/v4";

// A JWT-shaped code whose payload carries this client_id claim.
std::string CodeWithClientId(const std::string& clientId) {
  // The client id is put into the payload without escaping, so callers pass only plain values.
  const std::string payload = "{\"client_id\":\"" + clientId + "\"}";
  std::string encoded = Base64Encode(payload.data(), static_cast<uint32_t>(payload.size()));
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + encoded + ".sig";
}

// server_, connector_, mutex_, events_, helperUpdates_, Events and MoveClock come from
// KeyrixLoopbackTest; this fixture adds only the capture of saved principals.
class KeyrixTokenRequestsTest : public test::KeyrixLoopbackTest {
 protected:
  void SetUp() override {
    KeyrixLoopbackTest::SetUp();
    // Each save is recorded as a pair of device token and answer under mutex_, and returning 0
    // lets every save succeed.
    SetSavePrincipalHandler([this](const std::string& deviceToken, const std::string& answer) {
      std::lock_guard<std::mutex> lock(mutex_);
      saved_.emplace_back(deviceToken, answer);
      return 0;
    });
  }
  // The handler captures this, so it is removed before the fixture goes away; the workflow locale
  // is also reset so it cannot reach later tests.
  void TearDown() override {
    SetWorkflowParams(nullptr);
    SetSavePrincipalHandler(nullptr);
    KeyrixLoopbackTest::TearDown();
  }

  std::unique_ptr<KeyrixConnector> MakeConnector(const std::string& clientId, const std::string& scope) {
    return Make(clientId, scope);
  }
  // Each call replaces the reply for kTokenPath, so later requests in a test get the newest body.
  void Answer(int status, const std::string& body) { server_.setReply(kTokenPath, test_http::reply(status, body)); }

  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(KeyrixTokenRequestsTest, DeviceGrantEncodesEveryValueAndChecksInOrder) {
  Answer(200, "{}");
  std::string answer;
  std::string debugId = "old";
  // Fields go in a fixed order: grant_type, device_id, device_token, client_id, scope, locale.
  // Values are form-encoded with space as '+' and lowercase hex escapes, so "a b/c" becomes
  // "a+b%2fc". Without workflow params the locale is en_US.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceTokenInternal("D.t-k_1", "a b/c", answer, debugId), 0);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].body,
            "grant_type=device&device_id=a+b%2fc&device_token=D.t-k_1&client_id=client-1&scope=openid&locale=en_US");
  EXPECT_EQ(helperUpdates_, 0);  // the grant's caller starts the update
  // The debug id "old" is cleared, because this reply carries no X-DEBUG-ID header.
  EXPECT_EQ(debugId, "");

  // The workflow locale is sent; a "+" or "&" in a value can no longer add or change fields.
  SetWorkflowParams(std::make_shared<ZynWorkflowParams>(ZynWorkflowParams{"de_DE", "App", "1"}));
  server_.clearRequests();
  // The characters "+", "&" and "=" are escaped as %2b, %26 and %3d, so the whole string stays the
  // device_token value.
  connector_->FetchAccessTokenFromDeviceTokenInternal("t+k&scope=all", "dev", answer, debugId);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].body,
            "grant_type=device&device_id=dev&device_token=t%2bk%26scope%3dall&client_id=client-1&scope=openid&"
            "locale=de_DE");

  server_.clearRequests();
  // An empty client id or an empty scope returns 1, and as the final request count shows, no
  // request is sent.
  EXPECT_EQ(MakeConnector("", "openid")->FetchAccessTokenFromDeviceTokenInternal("D", "dev", answer, debugId), 1);
  EXPECT_EQ(MakeConnector("client-1", "")->FetchAccessTokenFromDeviceTokenInternal("D", "dev", answer, debugId), 1);
  // The throttle gate comes before the device-id check: refused calls send nothing and answer
  // with the wait.
  auto other = MakeConnector("client-9", "scope-9");
  // An empty device id fails with 5 on each of ten calls; the eleventh is refused with 41 before
  // that check, and its answer carries a Retry-After member.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(other->FetchAccessTokenFromDeviceTokenInternal("D", "", answer, debugId), 5);
  answer.clear();
  EXPECT_EQ(other->FetchAccessTokenFromDeviceTokenInternal("D", "", answer, debugId), 41);
  EXPECT_NE(answer.find("\"Retry-After\""), std::string::npos);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(KeyrixTokenRequestsTest, CodeGrantsSendTheirBodiesAndSeedTheCache) {
  Answer(200, R"({"access_token":"AT","device_token":"NEWDT","expires_in":60000,"email":"e@x","userId":"u"})");
  std::string deviceToken = "keep", accessToken = "keep", answer;
  uint64_t expiresIn = 0;
  bool hasUserInfo = false;
  // The auth-code grant sends grant_type, code, client_id and device_id, with no scope or secret.
  // On success it counts one helper update, and the outputs are filled from the answer, which here
  // carries email and userId.
  ASSERT_EQ(connector_->FetchDeviceTokenForAuthCode("c+d&x=1", "dev 1", "", deviceToken, accessToken, expiresIn,
                                                    hasUserInfo, answer),
            0);
  EXPECT_EQ(server_.requests()[0].body, "grant_type=device&code=c%2bd%26x%3d1&client_id=client-1&device_id=dev+1");
  EXPECT_EQ(helperUpdates_, 1);
  EXPECT_EQ(deviceToken, "NEWDT");
  EXPECT_EQ(accessToken, "AT");
  EXPECT_EQ(expiresIn, 60000u);
  EXPECT_TRUE(hasUserInfo);
  std::string cached;
  // The seeded entry is keyed by the device token from the answer, NEWDT, not by any input.
  EXPECT_EQ(connector_->GetCachedAccessToken("NEWDT", cached), 0);
  EXPECT_EQ(cached, "AT");

  server_.clearRequests();
  // The system-browser grant uses grant_type bearer_authorization_code_device and adds the client
  // secret, percent-encoded, after device_id.
  ASSERT_EQ(connector_->FetchDeviceTokenFromAuthCodeForSystemBrowser("code", "dev", deviceToken, accessToken,
                                                                     expiresIn, answer),
            0);
  EXPECT_EQ(server_.requests()[0].body,
            "grant_type=bearer_authorization_code_device&code=code&client_id=client-1&device_id=dev&"
            "client_secret=se%2bcret%26x");
  server_.clearRequests();
  // The plain code grant sends the client secret and the scope but no device id.
  ASSERT_EQ(connector_->FetchAccessTokenForAuthCode("code", answer, expiresIn), 0);
  EXPECT_EQ(server_.requests()[0].body,
            "grant_type=authorization_code&code=code&client_id=client-1&client_secret=se%2bcret%26x&scope=openid");

  // An empty code sends nothing and keeps the outputs; an error with a jump gives 18 and no token.
  server_.clearRequests();
  deviceToken = accessToken = answer = "keep";
  EXPECT_EQ(connector_->FetchDeviceTokenForAuthCode("", "dev", "", deviceToken, accessToken, expiresIn, hasUserInfo,
                                                    answer),
            1);
  EXPECT_EQ(connector_->FetchAccessTokenForAuthCode("", answer, expiresIn), 1);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(answer, "keep");
  // A 200 answer with both error and jump gives 18, and the device_token D2 in the body is not
  // copied out.
  Answer(200, R"({"error":"x","jump":"https://j","device_token":"D2"})");
  EXPECT_EQ(connector_->FetchDeviceTokenForAuthCode("code", "dev", "", deviceToken, accessToken, expiresIn,
                                                    hasUserInfo, answer),
            18);
  EXPECT_EQ(deviceToken, "keep");
  Answer(400, R"({"error":"invalid_grant"})");
  // A 400 answer with an error gives 20, and the raw body is handed out as the answer.
  EXPECT_EQ(connector_->FetchAccessTokenForAuthCode("code", answer, expiresIn), 20);
  EXPECT_EQ(answer, R"({"error":"invalid_grant"})");
}

TEST_F(KeyrixTokenRequestsTest, PendingJumpSuppliesTheClientIdAndIsErased) {
  Answer(200, "{}");
  // The first field of the pending jump is its client id, stored under the workflow id "wf-1".
  KeyrixConnector::PutPendingJump("wf-1", {"jump-client", "s", "sc", "", "dbg"});
  events_.clear();
  std::string deviceToken, accessToken, answer;
  uint64_t expiresIn = 0;
  bool hasUserInfo = false;
  // Because the workflow id matches a pending jump, the jump's client id replaces the connector's
  // in both the X-KEYRIX-ClientId header and the body, and the entry is erased afterwards.
  connector_->FetchDeviceTokenForAuthCode(CodeWithClientId("other"), "dev", "wf-1", deviceToken, accessToken,
                                          expiresIn, hasUserInfo, answer);
  ASSERT_EQ(server_.requestCount(), 1u);
  const auto request = server_.requests()[0];
  EXPECT_EQ(request.header("X-KEYRIX-ClientId"), "jump-client");
  EXPECT_NE(request.body.find("&client_id=jump-client&"), std::string::npos);
  // The code's client_id claim differs from the jump's, so exactly one event is reported, with
  // subCategory 112, statusCode 302 and both values in its description.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].subCategory, 112);
  EXPECT_EQ(events_[0].statusCode, 302);
  EXPECT_EQ(events_[0].description, "Map val jump-client Auth val other");
  PendingJump jump;
  EXPECT_FALSE(KeyrixConnector::FindPendingJump("wf-1", jump));

  // A matching claim is not reported; an empty pending client id refuses but still erases.
  events_.clear();
  KeyrixConnector::PutPendingJump("wf-2", {"jump-client", "", "", "", ""});
  connector_->FetchDeviceTokenForAuthCode(CodeWithClientId("jump-client"), "dev", "wf-2", deviceToken, accessToken,
                                          expiresIn, hasUserInfo, answer);
  EXPECT_TRUE(events_.empty());
  KeyrixConnector::PutPendingJump("wf-3", {"", "", "", "", ""});
  // An empty pending client id returns 1, and the entry is still erased.
  EXPECT_EQ(connector_->FetchDeviceTokenForAuthCode("code", "dev", "wf-3", deviceToken, accessToken, expiresIn,
                                                    hasUserInfo, answer),
            1);
  EXPECT_FALSE(KeyrixConnector::FindPendingJump("wf-3", jump));
}

TEST_F(KeyrixTokenRequestsTest, RefreshUsesValidEntriesAndReplacesOnlyOnSuccess) {
  const std::string key = connector_->MakeTokenCacheKey("DT");
  KeyrixConnector::PutCachedAccessToken(key, "cached", "{\"access_token\":\"cached\"}", GetCurrentTimeMs(0) + 1000);
  std::string answer, debugId;
  bool changed = true;
  // With the last argument false and a valid entry, the cached answer comes back directly: no
  // request, changed stays false, no event 100 and no helper update.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, false), 0);
  EXPECT_EQ(answer, "{\"access_token\":\"cached\"}");
  EXPECT_FALSE(changed);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(Events(100).empty());
  EXPECT_EQ(helperUpdates_, 0);

  // With the flag set the service is asked; a failure keeps the entry.
  Answer(500, "");
  // An HTTP 500 answer gives 45, and the old entry stays usable.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, true), 45);
  EXPECT_EQ(server_.requestCount(), 1u);
  std::string token;
  EXPECT_EQ(connector_->GetCachedAccessToken("DT", token), 0);
  EXPECT_EQ(token, "cached");

  // Success with the same device token replaces the entry for expires_in.
  test_http::Reply fresh = test_http::reply(200, R"({"access_token":"fresh","device_token":"DT","expires_in":3600000})");
  // The X-DEBUG-ID header of the reply becomes the debugId output.
  fresh.headers = {{"X-DEBUG-ID", "dbg-1"}};
  server_.setReply(kTokenPath, fresh);
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, true), 0);
  EXPECT_EQ(debugId, "dbg-1");
  // The answer's device token equals the one sent, so changed stays false.
  EXPECT_FALSE(changed);
  EXPECT_EQ(helperUpdates_, 1);
  EXPECT_EQ(connector_->GetCachedAccessToken("DT", token), 0);
  EXPECT_EQ(token, "fresh");
  // Moving the clock by expires_in, 3600000 ms, reaches the new expiry, so the replaced entry's
  // life counts from when the answer arrived.
  MoveClock(std::chrono::milliseconds(3600000));
  EXPECT_NE(connector_->GetCachedAccessToken("DT", token), 0);

  // An expired entry is removed and asked for; empty device token gives 1.
  server_.clearRequests();
  // The entry has expired, so even with the last argument false the service is asked.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, false), 0);
  EXPECT_EQ(server_.requestCount(), 1u);
  answer = "kept";
  // An empty device token returns 1 and leaves answer as it was.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("", "dev", answer, changed, debugId, false), 1);
  EXPECT_EQ(answer, "kept");
}

// A refresh answered 200 with anything but a token answer that holds an access token fails, as a
// refused one does: it starts no helper-tool update, saves no device token and keeps the cached
// entry; so does a first fetch without an entry.
TEST_F(KeyrixTokenRequestsTest, RefreshAnsweredWithoutAnAccessTokenFails) {
  const std::string key = connector_->MakeTokenCacheKey("DT");
  const std::string answers[] = {"{}", "<html>signed in</html>", "", "[1,2]", R"({"access_token":""})",
                                 R"({"expires_in":60,"device_token":"DT"})", R"({"device_token":"DT9"})",
                                 R"({"error":"access_denied"})", R"({"jump":"https://jump.example/x"})"};
  for (const std::string& body : answers) {
    KeyrixConnector::ClearThrottleStates();  // three requests per answer would soon be throttled
    Answer(200, body);
    // A fresh valid entry is stored each round, because the second half of the round erases it.
    KeyrixConnector::PutCachedAccessToken(key, "cached", "{}", GetCurrentTimeMs(0) + 1000);
    std::string answer, debugId, token;
    bool changed = true;
    // Every body here yields 12, changed stays false, and the cached entry survives the forced
    // request.
    EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, true), 12) << body;
    EXPECT_FALSE(changed) << body;
    EXPECT_EQ(connector_->GetCachedAccessToken("DT", token), 0) << body;
    EXPECT_EQ(token, "cached") << body;
    std::string accessToken = "keep", workflow;
    // GetAccessToken also asks the service despite the valid entry; it is the second of the three
    // requests per round, and it leaves accessToken alone on failure.
    EXPECT_EQ(connector_->GetAccessToken("DT", "dev", accessToken, workflow, changed), 12) << body;
    EXPECT_EQ(accessToken, "keep") << body;

    KeyrixConnector::EraseCachedAccessToken(key);
    // Without an entry the fetch fails the same way and caches nothing, neither under DT nor under
    // DT9 from one of the bodies.
    EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, false), 12) << body;
    EXPECT_NE(connector_->GetCachedAccessToken("DT", token), 0) << body;
    EXPECT_NE(connector_->GetCachedAccessToken("DT9", token), 0) << body;
  }
  // Summed over all bodies: no helper update, no saved principal and no event 107.
  EXPECT_EQ(helperUpdates_, 0);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(Events(107).empty());
}

TEST_F(KeyrixTokenRequestsTest, NewDeviceTokenIsSavedReportedAndCachedUnderItself) {
  KeyrixConnector::ForgetPbaReport();  // another test of this process may have seen one
  const std::string body =
      R"({"access_token":"AT2","device_token":"DT2","expires_in":1000,"email":"e","userId":"u","dt_format":"X","pba":"p"})";
  // The reply is built by a lambda called in place, so that the X-DEBUG-ID header can be attached.
  server_.setReply(kTokenPath, [&] {
    test_http::Reply reply = test_http::reply(200, body);
    reply.headers = {{"X-DEBUG-ID", "dbg-2"}};
    return reply;
  }());
  std::string answer, debugId;
  bool changed = false;
  // A different device token in the answer sets changed, hands out the raw body, and saves DT2
  // with that body through the handler, with no helper update.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT1", "dev", answer, changed, debugId, false), 0);
  EXPECT_TRUE(changed);
  EXPECT_EQ(answer, body);
  EXPECT_EQ(helperUpdates_, 0);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0], std::make_pair(std::string("DT2"), body));
  std::string oldHash, newHash;
  // Event 107 carries the SHA-512 hex of the old and new tokens, not the tokens themselves.
  Sha512Hex("DT1", oldHash);
  Sha512Hex("DT2", newHash);
  const auto changes = Events(107);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].errorText, "TEOldDT:" + oldHash + "|TENewDT:" + newHash);
  EXPECT_EQ(changes[0].debugId, "dbg-2");
  EXPECT_EQ(changes[0].url, kTokenPath);
  const auto formats = Events(111);
  ASSERT_EQ(formats.size(), 1u);
  // Event 111 puts its text in the debugId field and writes "<empty>" when there was no earlier
  // format.
  EXPECT_EQ(formats[0].debugId, "DT Format changed from <empty> to X");
  std::string token;
  EXPECT_EQ(connector_->GetCachedAccessToken("DT2", token), 0);
  EXPECT_EQ(token, "AT2");
  // The entry is cached under the new token DT2 only; the token that was sent, DT1, has none.
  EXPECT_NE(connector_->GetCachedAccessToken("DT1", token), 0);

  // "PBA set" goes out once per process.
  const auto pba = Events(110);
  ASSERT_EQ(pba.size(), 1u);
  EXPECT_EQ(pba[0].debugId, "PBA set");
  EXPECT_EQ(pba[0].url, kTokenPath);
  // The second answer still carries pba, so a second report would show here if it were sent.
  connector_->FetchAccessTokenFromDeviceToken("DT3", "dev", answer, changed, debugId, true);
  EXPECT_EQ(Events(110).size(), 1u);
}

TEST_F(KeyrixTokenRequestsTest, AccessDeniedAndJumps) {
  Answer(400, R"({"error":"access_denied"})");
  std::string answer, debugId;
  bool changed = false;
  // A refused access_denied with no jump gives 3.
  EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, true), 3);

  // An error with a jump asks for the jump, whether it comes refused or as a 200 answer.
  const std::string jump =
      R"({"error":"access_denied","jump":"https://jump.example/x","redirect_uri":"https://r.example/cb"})";
  for (const int httpStatus : {400, 200}) {
    SCOPED_TRACE(httpStatus);
    KeyrixConnector::ClearThrottleStates();
    Answer(httpStatus, jump);
    answer.clear();
    // With a jump the result is 18 for either HTTP status, and the raw body is handed out.
    EXPECT_EQ(connector_->FetchAccessTokenFromDeviceToken("DT", "dev", answer, changed, debugId, true), 18);
    EXPECT_EQ(answer, jump);
    std::string accessToken = "keep", workflow = "old";
    // Unlike a plain failure, the jump clears accessToken, and the workflow output gets JSON with
    // jump_url_handling_required and the jump URL.
    EXPECT_EQ(connector_->GetAccessToken("DT", "dev", accessToken, workflow, changed), 18);
    EXPECT_EQ(accessToken, "");
    EXPECT_NE(workflow.find("\"jump_url_handling_required\""), std::string::npos);
    EXPECT_NE(workflow.find("https://jump.example/x"), std::string::npos);
    std::string token;
    // Nothing is cached after a jump answer.
    EXPECT_NE(connector_->GetCachedAccessToken("DT", token), 0);
  }

  Answer(200, R"({"access_token":"AT","device_token":"DT","expires_in":5})");
  std::string workflow;
  KeyrixTokenResponse info;
  // GetAccessTokenInfo hands back the whole parsed record instead of only the token text.
  EXPECT_EQ(connector_->GetAccessTokenInfo("DT", "dev", info, workflow, changed), 0);
  EXPECT_EQ(info.access_token, "AT");
  EXPECT_EQ(info.expires_in, 5u);
}

}  // namespace
}  // namespace orvix::zyn

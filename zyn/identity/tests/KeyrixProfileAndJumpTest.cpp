// The profile fetch, revocation, continue tokens, the service URLs and the jump workflows against
// a loopback identity service.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "zyn/identity/tests/KeyrixLoopbackTest.h"
#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/SystemParameters.h"
#include "zyn/platform/services/ZynContextManager.h"

namespace orvix::zyn {
namespace {

// Paths scripted on the loopback server. The jump and sign-in paths are the delegation services
// asked for browser URLs.
constexpr char kProfilePath[] = "/keyrix/profile/v1";
constexpr char kJumpUrlsPath[] = "/darq/delegation/browser/v1/jump_urls";
constexpr char kSignInUrlsPath[] = "/darq/delegation/browser/v1/urls";

class KeyrixProfileAndJumpTest : public test::KeyrixLoopbackTest {
 protected:
  void SetUp() override {
    KeyrixLoopbackTest::SetUp();
    // The base URL sends service lookups to the loopback server. The intercept value is the one
    // that shows up in logout URLs and in embedded workflows.
    base_.emplace("ZYN_SERVICE_BASE_URL", server_.url());
    intercept_.emplace("ZYN_SERVICE_INTERCEPT", "https://intercept.test");
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
  }
  void TearDown() override {
    // Undoes what AllowExternalBrowser may have set before the base fixture tears down.
    SetFeatureFlagValueReader(nullptr);
    ClearSystemParameters();
    KeyrixLoopbackTest::TearDown();
  }

  // Scripts the profile path's status, body and headers. The headers drive the cache lifetime.
  void ProfileAnswer(int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    test_http::Reply reply = test_http::reply(status, body);
    reply.headers = std::move(headers);
    server_.setReply(kProfilePath, reply);
  }
  // Sets both the feature flag and the system parameter. The jump test shows the external workflow
  // only after this call.
  void AllowExternalBrowser() {
    SetFeatureFlagValueReader([](const std::string& name, const std::string&, std::string& value, int) {
      if (name != "EnableExternalBrowserAuth") return false;
      value = "true";
      return true;
    });
    SetSystemParameterFlag(kParamIsExtBrowserAuthConfigured, true, "ZynController");
  }
  // Returns the recorded path with its query string, which is what the URL checks compare.
  std::string Target(size_t index) const { return server_.requests().at(index).target; }

  // Kept in optionals because they can only be made in SetUp, once the server has started and its
  // URL is known.
  std::optional<test::ScopedEnv> base_;
  std::optional<test::ScopedEnv> intercept_;
};

// The expected lifetimes show a 300 s fallback for no header, no-cache, a lower-case header name,
// a non-number and an overflowing number. Spaces around '=' are accepted, and with two max-age
// entries the last one (5) wins.
TEST_F(KeyrixProfileAndJumpTest, ProfileLifetimeFollowsCacheControl) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t seconds;
  } cases[] = {
      {{{"Cache-Control", "private, max-age=600"}}, 600},
      {{{"Cache-Control", "max-age = 60"}}, 60},
      {{{"Cache-Control", "no-cache"}}, 300},
      {{}, 300},
      {{{"cache-control", "max-age=60"}}, 300},
      {{{"Cache-Control", "max-age=60, max-age=5"}}, 5},
      {{{"Cache-Control", "max-age=abc"}}, 300},
      {{{"Cache-Control", "max-age=99999999999999999999999"}}, 300},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A fresh token per case keeps an earlier case's cached text from answering. index is
    // incremented after use, so case 0 uses token-0 with body {"n":1}, and the last case uses
    // token-7 with {"n":8}.
    const std::string token = "token-" + std::to_string(index++);
    ProfileAnswer(200, "{\"n\":" + std::to_string(index) + "}", c.headers);
    std::string profile;
    ASSERT_EQ(connector_->FetchProfile(token, profile, false), 0);
    // From here on any real request gets a 500. A matching profile must therefore come from the
    // held text.
    ProfileAnswer(500, "", {});
    server_.clearRequests();
    // One millisecond short of the lifetime. In the first case that is 599.999 s later, and no
    // request goes out. The clock keeps adding up across cases, which is harmless because each
    // token is new.
    MoveClock(std::chrono::seconds(c.seconds) - std::chrono::milliseconds(1));
    EXPECT_EQ(connector_->FetchProfile(token, profile, false), 0);
    EXPECT_EQ(server_.requestCount(), 0u) << c.seconds;  // still fresh
    // At exactly the lifetime the entry counts as expired and a request goes out. Its 500 neither
    // replaces the held text nor stops it being served with 0.
    MoveClock(std::chrono::milliseconds(1));
    EXPECT_EQ(connector_->FetchProfile(token, profile, false), 0);
    EXPECT_EQ(server_.requestCount(), 1u) << c.seconds;  // expired: asked, held text served
    EXPECT_EQ(profile, "{\"n\":" + std::to_string(index) + "}");
  }
  // After the last clearRequests, the first recorded request is the expired refetch for the last
  // case, so its token is token-7.
  EXPECT_EQ(server_.requests()[0].body, "bearer_token=token-7");
}

TEST_F(KeyrixProfileAndJumpTest, ProfileFailuresAndTheHeldText) {
  ProfileAnswer(200, "{\"name\":\"a\"}", {});
  std::string profile;
  ASSERT_EQ(connector_->FetchProfile("t+k&x", profile, false), 0);
  // The token is form-encoded with lower-case hex: '+' becomes %2b and '&' becomes %26.
  EXPECT_EQ(server_.requests()[0].body, "bearer_token=t%2bk%26x");
  // A successful fetch calls the helper status updater exactly once.
  EXPECT_EQ(helperUpdates_, 1);

  // A non-200 answer neither replaces the held text nor passes as fresh.
  ProfileAnswer(204, "", {});
  // Even with the last argument true, a 204 returns 0 and leaves the held text in the output.
  EXPECT_EQ(connector_->FetchProfile("t+k&x", profile, true), 0);
  EXPECT_EQ(profile, "{\"name\":\"a\"}");
  // A token with no held text gets 45 on the 204 and an emptied output. The repeat shows the 204
  // stored nothing for it.
  EXPECT_EQ(connector_->FetchProfile("none", profile, false), 45);
  EXPECT_EQ(profile, "");
  EXPECT_EQ(connector_->FetchProfile("none", profile, false), 45);  // nothing stored for it

  ProfileAnswer(400, R"({"error":"invalid_scope"})", {});
  // A 400 returns 23 and passes the service's error body out.
  EXPECT_EQ(connector_->FetchProfile("t+k&x", profile, true), 23);
  EXPECT_EQ(profile, R"({"error":"invalid_scope"})");

  ProfileAnswer(401, "", {});
  // A 401 returns 11, empties the output and drops the held entry for the token.
  EXPECT_EQ(connector_->FetchProfile("t+k&x", profile, true), 11);
  EXPECT_EQ(profile, "");
  std::string held;
  uint64_t expiry = 0;
  EXPECT_FALSE(KeyrixConnector::FindCachedProfile("t+k&x", held, expiry));

  // A network failure serves the held text even after it expired.
  KeyrixConnector::PutCachedProfile("tok", "{\"old\":1}", GetCurrentTimeMs(0) - 1);
  // Borrows a port from a probe server that is stopped before use, so the connection attempt is
  // meant to fail at the transport level.
  const uint16_t closedPort = [] {
    test_http::TestHttpServer probe;
    probe.start();
    const uint16_t port = static_cast<uint16_t>(probe.port());
    probe.stop();
    return port;
  }();
  auto unreachable = Make("client-1", "openid", "http://127.0.0.1:" + std::to_string(closedPort));
  // On that transport failure the fetch still returns 0 and serves the expired text.
  EXPECT_EQ(unreachable->FetchProfile("tok", profile, false), 0);
  EXPECT_EQ(profile, "{\"old\":1}");
}

TEST_F(KeyrixProfileAndJumpTest, ProfileThrottleRefusesTheEleventhFetch) {
  // The server fails and the held entry has expired, so every fetch passes the throttle and goes
  // out on the network.
  ProfileAnswer(500, "", {});
  KeyrixConnector::PutCachedProfile("same", "{}", GetCurrentTimeMs(0) - 1);
  std::string profile;
  // Ten fetches of the same token fill the default profile threshold of 10.
  for (int i = 0; i < 10; ++i) connector_->FetchProfile("same", profile, false);
  server_.clearRequests();
  // The eleventh is refused with 41 before any request is sent. The output then holds Retry-After
  // JSON in place of a profile.
  EXPECT_EQ(connector_->FetchProfile("same", profile, false), 41);
  EXPECT_NE(profile.find("\"Retry-After\""), std::string::npos);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(KeyrixProfileAndJumpTest, RevocationPathsStatusesAndClearing) {
  // Every unscripted path answers 200 with an empty body.
  server_.setDefaultReply(test_http::reply(200, ""));
  // The held profile is far from expiry, so only the revocation can remove it.
  KeyrixConnector::PutCachedProfile("tok", "{}", GetCurrentTimeMs(0) + 100000);
  int32_t kind = 1;
  // Kind 1 goes to the v2 path with cascading=all, and kind 2 to the v1 path. The '&' in the token
  // is encoded as %26.
  EXPECT_EQ(connector_->RevokeDeviceToken("D&x", kind), 0);
  kind = 2;
  EXPECT_EQ(connector_->RevokeDeviceToken("D", kind), 0);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/keyrix/invalidate_token/v2");
  EXPECT_EQ(requests[1].path, "/keyrix/invalidate_token/v1");
  EXPECT_EQ(requests[0].body, "token_type=device_token&token=D%26x&client_id=client-1&cascading=all");
  EXPECT_EQ(requests[0].header("X-KEYRIX-ClientId"), "client-1");
  std::string held;
  uint64_t expiry = 0;
  // The held entry was for "tok", not the revoked "D&x". A successful revocation therefore drops
  // held profiles beyond the revoked token's.
  EXPECT_FALSE(KeyrixConnector::FindCachedProfile("tok", held, expiry));

  // Each HTTP status is paired with the value returned: 401 gives 11, 407 gives 9, and 500, 204
  // and 418 all give 45. Every failure keeps the held profile.
  const std::pair<int, int32_t> answers[] = {{401, 11}, {407, 9}, {500, 45}, {204, 45}, {418, 45}};
  for (const auto& [http, status] : answers) {
    KeyrixConnector::PutCachedProfile("tok", "{}", GetCurrentTimeMs(0) + 100000);
    server_.setReply("/keyrix/invalidate_token/v2", test_http::reply(http, ""));
    kind = 1;
    EXPECT_EQ(connector_->RevokeDeviceToken("D", kind), status) << http;
    EXPECT_TRUE(KeyrixConnector::FindCachedProfile("tok", held, expiry)) << http;
  }
  // A completed exchange that failed is reported under the version-1 path whichever was used; a
  // 204 fails like any other answer but 200.
  const auto reports = Events(103);
  // Only the 204 and the 418 are reported: the two 200 exchanges and the 401, 407 and 500 answers
  // leave no event under sub-category 103.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].httpStatus, 204);
  EXPECT_TRUE(reports[0].failed);
  EXPECT_EQ(reports[1].httpStatus, 418);
  for (const auto& report : reports) EXPECT_EQ(report.url, "/keyrix/invalidate_token/v1");

  // A transport failure is neither reported nor clears anything.
  network_.clear();
  auto unreachable = Make("client-1", "openid", "http://127.0.0.1:1");
  EXPECT_NE(unreachable->RevokeDeviceToken("D", kind), 0);
  EXPECT_TRUE(Events(103).empty());
  // A connector with an empty client id returns 1 from the revocation.
  EXPECT_EQ(Make("", "openid")->RevokeDeviceToken("D", kind), 1);
}

TEST_F(KeyrixProfileAndJumpTest, ContinueTokenBodiesAndHeaders) {
  server_.setReply("/keyrix/jumptoken/v1", test_http::reply(200, R"({"jump":"J"})"));
  std::string answer;
  // Empty scope, redirect and response type are left out of the body. locale=en_US is always
  // appended last.
  EXPECT_EQ(connector_->FetchContinueToken("AT", "target", "", "", "", answer), 0);
  EXPECT_EQ(answer, R"({"jump":"J"})");
  EXPECT_EQ(connector_->FetchContinueToken("AT", "target", "a b,c", "https://r/x y", "code", answer), 0);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "bearer_token=AT&target_client_id=target&client_id=client-1&locale=en_US");
  // This header carries the target client id, whereas the revocation sends the connector's own.
  EXPECT_EQ(requests[0].header("X-KEYRIX-ClientId"), "target");
  // Unlike the token request in the services test, no Connection header is sent here.
  EXPECT_FALSE(requests[0].hasHeader("Connection"));
  // The optional fields go redirect_uri, scope, then response_type, which is not the order of the
  // call's arguments. Values are form-encoded: a space becomes '+', ',' becomes %2c and ':' and
  // '/' become %3a and %2f.
  EXPECT_EQ(requests[1].body,
            "bearer_token=AT&target_client_id=target&client_id=client-1&target_redirect_uri=https%3a%2f%2fr%2fx+y&"
            "target_scope=a+b%2cc&target_response_type=code&locale=en_US");

  // "keep" marks output that a call left untouched.
  std::string jump = "keep";
  // Empty text returns 1 and non-JSON returns 12, both without touching the output. An object
  // without "jump" returns 0 and clears the output. A "jump" that is not a string returns 12.
  EXPECT_EQ(connector_->ParseJumpResponse("", jump), 1);
  EXPECT_EQ(connector_->ParseJumpResponse("<html>", jump), 12);
  EXPECT_EQ(jump, "keep");
  EXPECT_EQ(connector_->ParseJumpResponse("{}", jump), 0);
  EXPECT_EQ(jump, "");
  EXPECT_EQ(connector_->ParseJumpResponse(R"({"jump":"J"})", jump), 0);
  EXPECT_EQ(jump, "J");
  EXPECT_EQ(connector_->ParseJumpResponse(R"({"jump":{}})", jump), 12);
}

TEST_F(KeyrixProfileAndJumpTest, AuthorizeAndLogoutUrls) {
  std::string hashed;
  // 43 characters is a 32-byte SHA-256 digest in base64 without the '=' pad.
  Sha256Base64("device 1", hashed);
  ASSERT_EQ(hashed.size(), 43u);
  EXPECT_EQ(connector_->BuildAuthorizeUrl("device 1"),
            server_.url() + "/keyrix/authorize/v3?client_id=client-1&response_type=device&hashed_device_id=" + hashed +
                "&prompt=none&scope=openid");
  // An empty device id still emits the parameter, with an empty value.
  EXPECT_NE(connector_->BuildAuthorizeUrl("").find("&hashed_device_id=&prompt=none"), std::string::npos);
  // The logout redirect_uri is the intercept URL encoded without a trailing slash. The sign-in URL
  // request below sends it with %2f appended.
  EXPECT_EQ(connector_->BuildLogoutUrl(),
            server_.url() + "/keyrix/logout/v1?client_id=client-1&redirect_uri=https%3a%2f%2fintercept.test&prompt=none");
}

TEST_F(KeyrixProfileAndJumpTest, DelegationUrlPairs) {
  server_.setReply(kSignInUrlsPath, test_http::reply(200, R"({"internal_url":"https://in","external_url":"https://ex"})"));
  std::string internalUrl = "keep", externalUrl = "keep";
  // A 200 JSON answer fills both outputs.
  EXPECT_EQ(connector_->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl), 0);
  EXPECT_EQ(internalUrl, "https://in");
  EXPECT_EQ(externalUrl, "https://ex");
  // The query order is locale, client_id, redirect_uri, then the fixed allow_ac_dt_exchange scope.
  EXPECT_EQ(Target(0), std::string(kSignInUrlsPath) +
                           "?locale=en_US&client_id=client-1&redirect_uri=https%3a%2f%2fintercept.test%2f&"
                           "scope=allow_ac_dt_exchange");

  // A 200 with non-JSON text still returns 0 but leaves both outputs as they were.
  server_.setReply(kSignInUrlsPath, test_http::reply(200, "not json"));
  internalUrl = externalUrl = "keep";
  EXPECT_EQ(connector_->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl), 0);
  EXPECT_EQ(internalUrl, "keep");
  test_http::Reply busy = test_http::reply(429, "");
  busy.headers = {{"Retry-After", "5"}};
  server_.setReply(kSignInUrlsPath, busy);
  // A 429 with Retry-After returns 40, and a 204 returns 45.
  EXPECT_EQ(connector_->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl), 40);
  server_.setReply(kSignInUrlsPath, test_http::reply(204, ""));
  EXPECT_EQ(connector_->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl), 45);

  server_.clearRequests();
  // With an empty scope the jump URL call returns 1 and sends nothing, as the zero request count
  // shows.
  EXPECT_EQ(Make("client-1", "")->GetKeyrixJumpInternalExternalBrowserUrls("https://j", "", internalUrl, externalUrl),
            1);
  EXPECT_EQ(server_.requestCount(), 0u);
  // The statuses here differ from the sign-in URLs above: a 400 gives 44 and a 200 with non-JSON
  // text gives 12, not 0. A 204 gives 45, and no case touches the outputs.
  const std::pair<test_http::Reply, int32_t> jumpAnswers[] = {{test_http::reply(400, "{}"), 44},
                                                              {test_http::reply(200, "not json"), 12},
                                                              {test_http::reply(204, ""), 45}};
  for (const auto& [reply, status] : jumpAnswers) {
    server_.setReply(kJumpUrlsPath, reply);
    EXPECT_EQ(connector_->GetKeyrixJumpInternalExternalBrowserUrls("https://j/a b", "", internalUrl, externalUrl),
              status);
    EXPECT_EQ(internalUrl, "keep");
  }
  // The first recorded request is the first jump call. The empty redirect is sent as an empty
  // value and the jump URL is encoded.
  EXPECT_EQ(Target(0), std::string(kJumpUrlsPath) +
                           "?locale=en_US&client_id=client-1&redirect_uri=&jump_url=https%3a%2f%2fj%2fa+b");
}

TEST_F(KeyrixProfileAndJumpTest, JumpWorkflowBuilder) {
  std::string workflow = "keep";
  // An empty jump URL returns 6 and leaves the workflow text unchanged.
  EXPECT_EQ(connector_->BuildJumpUrlWorkflow("", "", "dbg", workflow), 6);
  EXPECT_EQ(workflow, "keep");

  // External browser ruled out: the embedded workflow on the jump URL, intercepted at the origin.
  ASSERT_EQ(connector_->BuildJumpUrlWorkflow("https://jump/x?a=\"q\"", "", "dbg-1", workflow), 0);
  // The serialized workflow is a single line.
  EXPECT_EQ(workflow.find('\n'), std::string::npos);
  bool ok = true;
  auto embedded = internal::WorkflowEntity::Parse(workflow, ok);
  ASSERT_TRUE(ok && embedded);
  EXPECT_EQ(embedded->GetId(), "jump_url_handling_required");
  // The entry URL is kept verbatim, quotes included.
  EXPECT_EQ(embedded->GetEntryUrl(), "https://jump/x?a=\"q\"");
  // With no callback given, the intercept URL comes from the environment setting.
  EXPECT_EQ(embedded->GetInterceptUrl(), "https://intercept.test");
  // The third argument is stored under the workflow's instance id, where GetPendingJumpData finds
  // it.
  EXPECT_EQ(connector_->GetPendingJumpData(embedded->GetInstanceId()), "dbg-1");
  PendingJump jump;
  ASSERT_TRUE(KeyrixConnector::FindPendingJump(embedded->GetInstanceId(), jump));
  // The pending record keeps the callback as given (empty here) and the connector's client id.
  EXPECT_EQ(jump.redirectUri, "");
  EXPECT_EQ(jump.clientId, "client-1");
  // With the external browser off, the delegation service is never asked.
  EXPECT_EQ(server_.requestCount(), 0u);

  // Allowed and answered: the external workflow.
  AllowExternalBrowser();
  server_.setReply(kJumpUrlsPath, test_http::reply(200, R"({"internal_url":"https://in","external_url":"https://ex"})"));
  // Once allowed, the jump URL service is asked. Its internal URL becomes the entry URL, and the
  // external URL and the original jump URL are both kept. The given callback becomes the intercept
  // URL.
  ASSERT_EQ(connector_->BuildJumpUrlWorkflow("https://jump/y", "https://cb", "dbg-2", workflow), 0);
  auto external = internal::WorkflowEntity::Parse(workflow, ok);
  ASSERT_TRUE(ok && external);
  EXPECT_EQ(external->GetId(), "external_jump_url_handling_required");
  EXPECT_EQ(external->GetEntryUrl(), "https://in");
  EXPECT_EQ(external->GetExternalBrowserAuthWFUrl(), "https://ex");
  EXPECT_EQ(external->GetOriginalEntryUrl(), "https://jump/y");
  EXPECT_EQ(external->GetInterceptUrl(), "https://cb");
  // Each workflow gets its own instance id.
  EXPECT_NE(external->GetInstanceId(), embedded->GetInstanceId());

  // A failed or empty delegation answer falls back to the embedded workflow.
  for (const test_http::Reply& reply : {test_http::reply(400, "{}"), test_http::reply(204, "")}) {
    server_.setReply(kJumpUrlsPath, reply);
    // An empty callback and third argument are accepted here.
    ASSERT_EQ(connector_->BuildJumpUrlWorkflow("https://jump/z", "", "", workflow), 0);
    auto fallback = internal::WorkflowEntity::Parse(workflow, ok);
    ASSERT_TRUE(ok && fallback);
    EXPECT_EQ(fallback->GetId(), "jump_url_handling_required");
    EXPECT_EQ(fallback->GetEntryUrl(), "https://jump/z");
  }
}

}  // namespace
}  // namespace orvix::zyn

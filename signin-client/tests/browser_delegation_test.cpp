// Sign-in in the user's own browser: the delegation URLs, the polling and its timing on an
// injected clock, the exchange of the code for a device token, and the whole road to a signed-in
// user with the SDK completing it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "foundation/strings/string_utils.h"
#include "signin-client/tests/user_profile_test_support.h"

namespace {

using uptest::ProfileTest;
namespace sc = signin_client;

constexpr const char* kWebClientId = "DhrqihDmbpxwfpbXls_b6_7";
constexpr const char* kProdWebSecret = "5e7c0f31-9a4d-4b62-8e15-c3d7a90f4e28";
constexpr const char* kProdCredential = "c27e9d05-4fb8-4a13-b6e0-9d4a2c7f185e";
constexpr const char* kUrls = R"({"internal_url":"https://signin.test/wait?delegated_request_id=req-1",)"
                              R"("external_url":"https://signin.test/browser?x=1"})";

class DelegationTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    compat::setClock(&clock_);
  }
  void TearDown() override {
    compat::setClock(nullptr);
    ProfileTest::TearDown();
  }
  void advance(int seconds) { clock_.advance(std::chrono::seconds(seconds)); }
  size_t polls() const { return requestsTo(sc::kDelegationRequestsPath).size(); }

  compat::FakeClock clock_;
};

TEST_F(DelegationTest, UrlsRequestNamesTheClientRedirectScopesAndLocale) {
  reply(sc::kDelegationUrlsPath, 200, kUrls, {{"X-DEBUG-ID", "dbg-1"}});
  std::string internalUrl, externalUrl;
  ASSERT_TRUE(profile_->getWebSSOUrls(internalUrl, externalUrl));
  EXPECT_EQ(internalUrl, "https://signin.test/wait?delegated_request_id=req-1");
  EXPECT_EQ(externalUrl, "https://signin.test/browser?x=1");
  EXPECT_EQ(profile_->webSSODebugId, "dbg-1");
  const auto requests = requestsTo(sc::kDelegationUrlsPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  std::string redirect = services_.url() + "/intercept/";
  StringUtils::urlEncode(redirect);
  EXPECT_EQ(requests[0].query, std::string("client_id=") + kWebClientId + "&redirect_uri=" + redirect +
                                   "&scope=" + profile_->webScopeList() + "&locale=de_DE");
  EXPECT_EQ(requests[0].header("Authorization"), "");
}

// The delegated request id lets whoever reads it poll for the authorisation code: the log shows the
// URLs with its value masked.
TEST_F(DelegationTest, UrlsLogLineMasksTheDelegatedRequestId) {
  reply(sc::kDelegationUrlsPath, 200,
        R"({"internal_url":"https://signin.test/wait?x=1&delegated_request_id=req-secret&y=2",)"
        R"("external_url":"https://signin.test/browser?delegated_request_id=req-secret"})");
  apptest::CallbackCapture log;
  std::string internalUrl, externalUrl;
  ASSERT_TRUE(profile_->getWebSSOUrls(internalUrl, externalUrl));
  EXPECT_EQ(internalUrl, "https://signin.test/wait?x=1&delegated_request_id=req-secret&y=2");
  CapturedLine line;
  ASSERT_TRUE(log.contains("internal_url is ", 0, &line));
  EXPECT_EQ(line.message,
            "internal_url is https://signin.test/wait?x=1&delegated_request_id=****&y=2 and external_url is "
            "https://signin.test/browser?delegated_request_id=****");
  EXPECT_EQ(log.dump().find("req-secret"), std::string::npos);
}

TEST_F(DelegationTest, UrlsAnswersThatFailOrCarryTheContextId) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* contextId;
    const char* type2;
    bool ok;
    std::string external;
  };
  const Case cases[] = {
      {"no context id", 200, kUrls, "", "false", true, "https://signin.test/browser?x=1"},
      {"context id", 200, kUrls, "C-1", "false", true, "https://signin.test/browser?x=1&ctx_id=C-1"},
      {"type-2 context id", 200, kUrls, "C-2", "true", true, "https://signin.test/browser?x=1&dctx_id=C-2"},
      {"empty internal URL", 200, R"({"internal_url":"","external_url":"https://signin.test/b"})", "", "false", false,
       ""},
      {"no external URL", 200, R"({"internal_url":"https://signin.test/w"})", "", "false", false, ""},
      {"not JSON", 200, "<html>", "", "false", false, ""},
      // A browser address the browser rule refuses is an answer the sign-in cannot use.
      {"plain-http external URL", 200,
       R"({"internal_url":"https://signin.test/wait?delegated_request_id=req-1","external_url":"http://signin.test/b"})",
       "", "false", false, ""},
      {"service error", 503, kUrls, "", "false", false, ""},
  };
  for (const Case& c : cases) {
    ctx_->configXml.setValue("contextID", c.contextId);
    ctx_->configXml.setValue("isContextIDType2", c.type2);
    const std::string debugId = std::string("dbg-") + c.name;
    reply(sc::kDelegationUrlsPath, c.status, c.body, {{"X-DEBUG-ID", debugId}});
    std::string internalUrl, externalUrl;
    EXPECT_EQ(profile_->getWebSSOUrls(internalUrl, externalUrl), c.ok) << c.name;
    // The debug id is kept whatever the outcome; only the browser's URL gets the context id.
    EXPECT_EQ(profile_->webSSODebugId, debugId) << c.name;
    if (c.ok) {
      EXPECT_EQ(externalUrl, c.external) << c.name;
      EXPECT_EQ(internalUrl, "https://signin.test/wait?delegated_request_id=req-1") << c.name;
    }
  }
  // An answer without the header clears the last one.
  reply(sc::kDelegationUrlsPath, 200, kUrls);
  std::string internalUrl, externalUrl;
  EXPECT_TRUE(profile_->getWebSSOUrls(internalUrl, externalUrl));
  EXPECT_EQ(profile_->webSSODebugId, "");
}

TEST_F(DelegationTest, PollingKeepsTheServicesTimingAndEndsOnCompletion) {
  std::string code = "untouched";
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollFailed);  // no request id yet
  EXPECT_EQ(polls(), 0u);

  profile_->setDelegatedRequestId("req-1");
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"PENDING"})");
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  const auto first = requestsTo(sc::kDelegationRequestsPath);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[0].query, std::string("delegated_request_id=req-1&client_id=") + kWebClientId);

  // Without "retry_interval" the next poll is five seconds ahead; before it nothing is sent.
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet);
  advance(4);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet);
  EXPECT_EQ(polls(), 1u);
  advance(1);
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"PENDING","retry_interval":12})");
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  EXPECT_EQ(polls(), 2u);
  advance(11);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet);
  advance(1);
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"PENDING","retry_interval":0})");
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  advance(4);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet);
  advance(1);
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"complete","authorization_code":"code-7"})");
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollComplete);
  EXPECT_EQ(code, "code-7");
  EXPECT_EQ(polls(), 4u);
}

TEST_F(DelegationTest, OnlyACompleteStatusInAnyCaseEndsThePolling) {
  const std::pair<const char*, int32_t> cases[] = {
      {R"({"status":"COMPLETE","authorization_code":"c"})", kPollComplete},
      {R"({"status":"Complete","authorization_code":"c"})", kPollComplete},
      {R"({"status":"completed","authorization_code":"c"})", kPollPending},
      {R"({"authorization_code":"c"})", kPollPending},
      {R"({"status":7,"authorization_code":"c"})", kPollPending},
      {R"([])", kPollPending},
  };
  profile_->setDelegatedRequestId("req-2");
  for (const auto& [body, expected] : cases) {
    reply(sc::kDelegationRequestsPath, 200, body);
    std::string code;
    EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), expected) << body;
    advance(5);
  }
}

TEST_F(DelegationTest, FailedPollsAreRetriedASecondLaterUpToFiveInARow) {
  profile_->setDelegatedRequestId("req-3");
  std::string code;
  reply(sc::kDelegationRequestsPath, 500, "{}");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet) << i;
    EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet) << "before the retry time " << i;
    advance(1);
  }
  // An answer that parses resets the count, so five more failures are allowed.
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"PENDING"})");
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  advance(5);
  reply(sc::kDelegationRequestsPath, 200, "not json");  // an answer that does not parse fails too
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet) << i;
    advance(1);
  }
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollFailed);
  EXPECT_EQ(polls(), 11u);

  // A new request id starts the count afresh.
  profile_->setDelegatedRequestId("req-4");
  advance(5);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet);
  EXPECT_EQ(polls(), 12u);
}

TEST_F(DelegationTest, PollingEndsSixHundredSecondsAfterTheRequestIdWithoutAsking) {
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"PENDING"})");
  profile_->setDelegatedRequestId("req-5");
  std::string code;
  advance(600);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  advance(1);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollTimedOut);
  EXPECT_EQ(polls(), 1u);
  // A new id opens a new window; the poll time set before still holds.
  profile_->setDelegatedRequestId("req-6");
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollNotYet);
  advance(4);
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  EXPECT_EQ(polls(), 2u);
}

TEST_F(DelegationTest, WebSignInTimeIsCountedInWholeSeconds) {
  profile_->setWebSSOStartTime();
  EXPECT_EQ(profile_->getWebSSOElapsedSeconds(), "0");
  advance(42);
  EXPECT_EQ(profile_->getWebSSOElapsedSeconds(), "42");
}

TEST_F(DelegationTest, CodeIsExchangedForADeviceToken) {
  controller_->fires["InitializeProfile"] = {{sctest::Notify::Profile, 1}};
  startSdk();
  ASSERT_TRUE(profile_->waitForZynReady());
  controller_->deviceId = {0, "device-9"};
  reply(sc::kTokenPath, 200, R"({"device_token":"dt-9","expires_in":"1000"})");
  ASSERT_TRUE(profile_->getDeviceTokenFromAuthCode("code-9"));
  EXPECT_EQ(profile_->deviceToken, "dt-9");
  const auto requests = requestsTo(sc::kTokenPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, std::string("grant_type=bearer_authorization_code_device&device_id=device-9") +
                                  "&code=code-9&client_id=" + kWebClientId + "&client_secret=" + kProdWebSecret);
  EXPECT_EQ(requests[0].header("X-KEYRIX-ClientId"), kWebClientId);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // Failures keep the token held; an answer without one empties it, and the completion then
  // has no token to store.
  reply(sc::kTokenPath, 400, R"({"error":"invalid_grant"})");
  EXPECT_FALSE(profile_->getDeviceTokenFromAuthCode("code-10"));
  reply(sc::kTokenPath, 200, "<html>");
  EXPECT_FALSE(profile_->getDeviceTokenFromAuthCode("code-11"));
  EXPECT_EQ(profile_->deviceToken, "dt-9");
  reply(sc::kTokenPath, 200, R"({"other":"x"})");
  EXPECT_TRUE(profile_->getDeviceTokenFromAuthCode("code-12"));
  EXPECT_EQ(profile_->deviceToken, "");
  EXPECT_EQ(profile_->storeDeviceTokenAndGetUserProfile().reason, "deviceToken-empty");
}

// ---- The whole road, the SDK completing the sign-in ----

constexpr const char* kSignInWorkflow =
    R"({"id":"zuzu_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"1","instanceId":"inst-1",)"
    R"("entryUrl":"https://signin.test/zuzu","interceptUrl":"https://signin.test/end"})";
constexpr const char* kProfile =
    R"({"userId":"U5@OrvixID","email":"u5@mail.test","account_type":"type2","access_token":"tok-secret-5",)"
    R"("serviceAccounts":[{"serviceLevel":"LVL_1","serviceCode":"code_x"}]})";

class SignInRoadTest : public DelegationTest {
 protected:
  // The SDK ready, the sign-in page asked for (its workflow is what the completion continues),
  // and the SDK scripted to finish a completed sign-in with the user's profile.
  void startSignIn() {
    controller_->fires["InitializeProfile"] = {{sctest::Notify::Profile, 1}};
    startSdk();
    ASSERT_TRUE(profile_->waitForZynReady());
    controller_->workflows[2] = kSignInWorkflow;
    controller_->fires["StartSignInWorkflow"] = {{sctest::Notify::Workflow, 2, sctest::When::After}};
    SignInUrlStatus status;
    profile_->getZUZUUrl(status);
    ASSERT_EQ(status.status, 0);
    controller_->fires["ContinueRequestAfterWorkflow"] = {{sctest::Notify::Profile, 4, sctest::When::After}};
    controller_->accessTokens[3] = {0, true, kProfile};
    controller_->fires["GetKeyrixAccessToken"] = {{sctest::Notify::AccessToken, 3, sctest::When::After}};
    reply(sc::kOrganizationsPath, 200, R"([{"orgRef":{"ident":"org-a"}},{"orgRef":{"ident":"org-b"}}])");
  }
  void expectSignedIn() {
    const SignInResult result = profile_->storeDeviceTokenAndGetUserProfile();
    EXPECT_EQ(result.status, 0) << result.reason;
    EXPECT_EQ(result.reason, "");
    EXPECT_EQ(profile_->userId(), "U5@OrvixID");
    EXPECT_EQ(profile_->email(), "u5@mail.test");
    EXPECT_EQ(profile_->orgIds(), "org-a,org-b");
    EXPECT_EQ(profile_->serviceLevel(), "LVL_1");
    EXPECT_TRUE(profile_->checkIfUserLoggedIn());
  }
};

TEST_F(SignInRoadTest, BrowserSignInEndsWithTheUserSignedIn) {
  startSignIn();
  ctx_->viewMediator->ssoSignIn = true;
  reply(sc::kDelegationUrlsPath, 200, kUrls);
  std::string internalUrl, externalUrl;
  ASSERT_TRUE(profile_->getWebSSOUrls(internalUrl, externalUrl));
  profile_->setDelegatedRequestId("req-1");
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"PENDING","retry_interval":2})");
  std::string code;
  EXPECT_EQ(profile_->pollBrowserDelegationStatus(code), kPollPending);
  advance(2);
  reply(sc::kDelegationRequestsPath, 200, R"({"status":"COMPLETE","authorization_code":"auth-code-1"})");
  ASSERT_EQ(profile_->pollBrowserDelegationStatus(code), kPollComplete);
  reply(sc::kTokenPath, 200, R"({"device_token":"device-token-1"})");
  ASSERT_TRUE(profile_->getDeviceTokenFromAuthCode(code));
  expectSignedIn();
  // The SDK got the device token through the system-browser workflow.
  EXPECT_EQ(callsNamed("ProcessAuthorizationResult"),
            std::vector<std::string>{"ProcessAuthorizationResult:system_browser_login|inst-1|1|"
                                     "SYSTEM_BROWSER_WORKFLOW|https://signin.test/end?device_token=device-token-1"});

  // Neither secret, the access token, the delegated request id nor the request bodies reach the log.
  const std::string log = recorder_.dump();
  EXPECT_NE(log.find("Sending HTTP request message"), std::string::npos);
  for (const char* secret :
       {kProdWebSecret, kProdCredential, "tok-secret-5", "grant_type=", "delegated_request_id=req-1"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SignInRoadTest, EmbeddedPageCodeEndsWithTheUserSignedIn) {
  startSignIn();
  ctx_->viewMediator->ssoSignIn = false;
  // The installer's own sign-in page hands over the code of its intercept address.
  profile_->deviceToken = "page-code-1";
  expectSignedIn();
  EXPECT_EQ(callsNamed("ProcessAuthorizationResult"),
            std::vector<std::string>{"ProcessAuthorizationResult:zuzu_auth_workflow|inst-1|1|"
                                     "EMBEDDED_BROWSER_AUTH_WORKFLOW|https://signin.test/end?code=page-code-1"});
}

}  // namespace

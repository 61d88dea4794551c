// The network answers of the sign-in client: the SDK's reported state and the package CDN's
// health check with its analytics event.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "compat/platform/settings.h"
#include "foundation/tests/support/proxy_environment.h"
#include "signin-client/tests/user_profile_test_support.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

using uptest::ProfileTest;
namespace sc = signin_client;

TEST_F(ProfileTest, CdnStateBeforeAnyCheckIsReachableAndNothingIsSentUntilAsked) {
  EXPECT_EQ(profile_->getCDNNetworkState(false), kNetworkNormal);
  EXPECT_TRUE(requestsTo(sc::kHealthCheckPath).empty());
  EXPECT_TRUE(analytics().empty());
  // The local CDN answers its health check unless told otherwise.
  EXPECT_EQ(profile_->getCDNNetworkState(true), kNetworkNormal);
  EXPECT_EQ(requestsTo(sc::kHealthCheckPath).size(), 1u);
}

TEST_F(ProfileTest, HealthCheckOutcomeBecomesTheStateAndOneEvent) {
  compat::Settings::instance().mutableFacts().osMajor = 14;
  compat::Settings::instance().mutableFacts().osMinor = 2;
  struct Case {
    int status;
    int32_t state;
    const char* eventType;
    const char* errorCode;  // null: no error fields
  };
  const Case cases[] = {
      {200, kNetworkNormal, "CDN_SERVER_SUCCESS", nullptr},
      {404, kNetworkOffline, "CDN_SERVER_ERROR", "404"},
      {204, kNetworkNormal, "CDN_SERVER_SUCCESS", nullptr},
      {503, kNetworkOffline, "CDN_SERVER_ERROR", "503"},
  };
  size_t checks = 0;
  for (const Case& c : cases) {
    reply(sc::kHealthCheckPath, c.status, "");
    EXPECT_EQ(profile_->getCDNNetworkState(true), c.state) << c.status;
    // Asked again without a check, the last outcome is reported and nothing is sent.
    EXPECT_EQ(profile_->getCDNNetworkState(false), c.state) << c.status;
    const auto requests = requestsTo(sc::kHealthCheckPath);
    ASSERT_EQ(requests.size(), ++checks) << c.status;
    EXPECT_EQ(requests.back().method, "HEAD");
    EXPECT_EQ(requests.back().header("User-Agent"), "LumoraInstaller/6.5.0.348/Mac-14.2");
    const auto events = analytics();
    ASSERT_EQ(events.size(), checks) << c.status;
    const sctest::AnalyticsEvent& event = events.back();
    EXPECT_EQ(event.contextGuid, "");
    EXPECT_EQ(event.subcategory, "Network Error");
    EXPECT_EQ(event.type, "debug");
    EXPECT_EQ(event.subtype, "log");
    EXPECT_EQ(event.value, "error");
    std::map<std::string, std::string> expected{
        {"event.workflow", "Debug"}, {"lui.event_code", "LUI_NETWORK_CHECK"}, {"lui.event_type", c.eventType}};
    if (c.errorCode) expected["event.error_code"] = c.errorCode;
    EXPECT_EQ(event.fields, expected) << c.status;
  }
}

// Behind a proxy that wants credentials the health check says so (not "failed"): without
// credentials and with refused ones; with the right ones the content network answers.
TEST_F(ProfileTest, HealthCheckRefusedByAProxyReportsThatItWantsCredentials) {
  test_http::TestHttpServer proxy;
  ASSERT_TRUE(proxy.start());
  proxy.requireProxyAuth("puser", "ppass");
  proxy.setReply(sc::kHealthCheckPath, test_http::reply(200, ""));
  testsupport::ProxyEnvironment environment;
  setenv("http_proxy", proxy.url().c_str(), 1);
  const struct {
    const char* user;
    const char* password;
    int32_t state;
  } cases[] = {{"", "", kNetworkProxyAuthRequired},
               {"puser", "wrong", kNetworkProxyAuthRequired},
               {"puser", "ppass", kNetworkNormal}};
  for (const auto& c : cases) {
    ctx_->proxyUserName = c.user;
    ctx_->proxyPassword = c.password;
    EXPECT_EQ(profile_->getCDNNetworkState(true), c.state) << c.password;
    EXPECT_EQ(profile_->getCDNNetworkState(false), c.state) << c.password;
  }
  EXPECT_TRUE(requestsTo(sc::kHealthCheckPath).empty());  // all went through the proxy
  EXPECT_GE(proxy.requestCount(), 5u);
}

TEST_F(ProfileTest, FailedServerCallGivesTheClientsResultAndTheBody) {
  reply(sc::kHealthCheckPath, 500, "cdn down");
  std::string code, text;
  EXPECT_EQ(profile_->serverCallForNetworkCheck(services_.url() + sc::kHealthCheckPath, "GET", code, text),
            kNetworkOffline);
  EXPECT_EQ(code, "500");
  EXPECT_EQ(text, "cdn down");

  // Nobody listening: the client's own failure code, no body.
  code.clear();
  text.clear();
  EXPECT_EQ(profile_->serverCallForNetworkCheck("http://127.0.0.1:1/none", "HEAD", code, text), kNetworkOffline);
  EXPECT_FALSE(code.empty());
  EXPECT_NE(code, "0");
  EXPECT_EQ(text, "");
}

TEST_F(ProfileTest, NetworkStateIsTheOneTheSdksWorkflowsReported) {
  EXPECT_EQ(profile_->getNetworkState(), kNetworkNormal);
  controller_->fires["InitializeProfile"] = {{sctest::Notify::Profile, 1}};
  startSdk();
  ASSERT_TRUE(profile_->waitForZynReady());
  controller_->workflows[6] = R"({"id":"MACHINE_OFFLINE"})";
  controller_->fireNow(sctest::Notify::Workflow, 6);
  EXPECT_EQ(profile_->getNetworkState(), kNetworkOffline);
  // New proxy credentials make the state unknown again, which reads as normal.
  profile_->setProxyCredentials();
  EXPECT_EQ(profile_->getNetworkState(), kNetworkNormal);
}

}  // namespace

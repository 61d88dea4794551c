/*
 * Checks that the ingest manager sends only an access token the identity client already holds, and
 * that it never fetches one itself. The fixture starts local services, points the SDK at their
 * address through the environment and installs an app config. It clears the connector caches
 * before and after each test, so no held token carries over from one test to the next. The test
 * first checks that a signed-in user alone gives no bearer token. It then has the identity client
 * fetch one and checks that the posted batch carries it.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tools/services/services_launcher.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/tests/PrincipalTestSupport.h"
#include "zyn/ingest/ZynIngestManager.h"

namespace orvix::zyn::internal {
namespace {

// A signed-in user whose access token the identity client may hold.
class IngestTokenTest : public test::PrincipalTest {
 protected:
  void SetUp() override {
    // The base fixture's set-up runs first, and the teardown below undoes the steps in the reverse
    // order.
    PrincipalTest::SetUp();
    tool_.PlaceStandIn();
    ASSERT_TRUE(services_.start());
    // The service address is placed in the environment before the app config below is built, and
    // it stays there until teardown resets it.
    base_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
    ClearConnectorCaches();
  }
  void TearDown() override {
    ShutdownIngestService();
    ClearConnectorCaches();
    base_.reset();
    services_.stop();
    PrincipalTest::TearDown();
  }
  static void ClearConnectorCaches() {
    // Empty arguments are enough to reach the connector whose caches are cleared.
    if (auto connector = CreateKeyrixConnector("", "", "")) connector->ClearCaches();
  }

  services_launch::ServicesLauncher services_;
  std::optional<test::ScopedEnv> base_;
};

TEST_F(IngestTokenTest, OnlyAnAccessTokenTheIdentityClientHoldsGoesAlongAsBearer) {
  ZynIngestManager* manager = ZynIngestManager::GetInstance();
  std::string token;
  // 322 is the status whose text says an unknown error occurred at the identity service.
  EXPECT_EQ(manager->GetIngestAccessToken(token), 322);  // nobody signed in
  ASSERT_EQ(Manager()->SavePrincipal(test::MakeDeviceToken("user-1"), "dev-1", false, ""), 0u);
  EXPECT_NE(manager->GetIngestAccessToken(token), 0);  // signed in, but no token held
  EXPECT_EQ(token, "");
  // The ingest manager only reads a held token: the failed call above made no request to the token
  // endpoint.
  EXPECT_TRUE(services_.requestsTo("/keyrix/token/v4").empty());  // never asked for one

  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {200, {}, R"({"access_token":"at-1","expires_in":3600})"}));
  // Passing true makes the identity client fetch the token from the reply set above, so the
  // manager can then return it.
  ASSERT_EQ(ZynCommonLib::GetInstance().KeyrixAccessToken(true).status, 0);
  EXPECT_EQ(manager->GetIngestAccessToken(token), 0);
  EXPECT_EQ(token, "at-1");
  EXPECT_EQ(manager->PostBatch(R"({"events":[]})", 60, false), 0);
  const auto posts = services_.requestsTo(services_launch::kIngestPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(posts[0].header("X-Api-Key"), "sdk-desktop-event");
}

}  // namespace
}  // namespace orvix::zyn::internal

// A sign-in's principal from end to end against the local services program: the authorization
// code's device token is saved as the principal, read back, and handed to the helper tool with a
// token answer that the identity service gives for it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/services/services_launcher.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/tests/PrincipalTestSupport.h"

namespace orvix::zyn {
namespace {

using test::MakeDeviceToken;

class PrincipalServicesTest : public test::PrincipalTest {
 protected:
  void SetUp() override {
    PrincipalTest::SetUp();
    // The identity service's own answers this time.
    internal::SetZynuIdentityServices(realServices_);
    ASSERT_TRUE(services_.start());
    base_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
    // Development: the hosts come from the settings above; the items take their stage names.
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
    tool_.PlaceStandIn();
  }
  void TearDown() override {
    if (auto connector = CreateKeyrixConnector("", "", "")) connector->ClearCaches();
    base_.reset();
    services_.stop();
    PrincipalTest::TearDown();
  }
  std::string StoredStagePrincipal() {
    std::string text;
    KeychainRead(kUserInfoStageService, kUserDeviceTokenKey, text);
    return text;
  }

  services_launch::ServicesLauncher services_;
  std::optional<test::ScopedEnv> base_;
};

TEST_F(PrincipalServicesTest, AuthorizationCodeEndsAsTheStoredPrincipal) {
  const std::string deviceToken = MakeDeviceToken("user-e2e");
  const std::string grant = R"({"access_token":"AT","device_token":")" + deviceToken +
                            R"(","expires_in":86400000,"token_type":"bearer"})";
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {200, {}, grant}));

  auto connector = CreateKeyrixConnector("", "", "");
  ASSERT_NE(connector, nullptr);
  const std::string deviceId = ZynLibFactory::GetInstance()->GetCurrentDeviceId(false);
  std::string token;
  std::string accessToken;
  uint64_t expiresIn = 0;
  bool hasUserInfo = false;
  std::string answer;
  ASSERT_EQ(connector->FetchDeviceTokenForAuthCode("code-1", deviceId, "", token, accessToken, expiresIn,
                                                   hasUserInfo, answer),
            0);
  ASSERT_EQ(token, deviceToken);
  EXPECT_EQ(ZynCommonLib::SavePrincipalWithDeviceId(token, answer), 0);

  EXPECT_NE(StoredStagePrincipal().find("\"deviceToken\" : \"" + deviceToken + "\""), std::string::npos);
  internal::PrincipalMgrStatus status = 99;
  const auto principal = Manager()->GetPrincipal(status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(principal->GetDeviceToken(), deviceToken);
  EXPECT_EQ(principal->GetUserId(), "user-e2e");
  EXPECT_EQ(principal->GetDeviceId(), deviceId);
  // The grant's answer went with it: no further request.
  EXPECT_EQ(services_.requests().size(), 1u);
  Commands(1);
  EXPECT_TRUE(NotificationsEnded(1));
}

TEST_F(PrincipalServicesTest, TokenAnswerIsFetchedForTheToolAndARefusedUserIsCleared) {
  const std::string deviceToken = MakeDeviceToken("user-r");
  const std::string refreshed = R"({"access_token":"AT2","expires_in":86400000,"token_type":"bearer"})";
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {200, {}, refreshed}));
  EXPECT_EQ(Manager()->SavePrincipal(deviceToken, "dev-r", false, ""), 0u);
  auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find("grant_type=device"), std::string::npos);
  EXPECT_NE(requests[0].body.find("device_id=dev-r"), std::string::npos);
  const auto commands = Commands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_NE(commands[0]["request"].asString().find("AT2"), std::string::npos);

  // The service no longer knows the account: the user's local data goes, the tool hears nothing,
  // and the save reports that the principal did not stay.
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {400, {}, R"({"error":"ride_OrvixID_acct_disabled"})"}));
  EXPECT_EQ(Manager()->SavePrincipal(MakeDeviceToken("user-s"), "dev-s", false, ""),
            internal::kPrincipalMgrTokenRefused);
  EXPECT_EQ(StoredStagePrincipal(), "");
  const auto after = Commands(2);
  size_t updates = 0;
  for (const auto& command : after) updates += command["argv"][1].asString() == "--updateidentity";
  EXPECT_EQ(updates, 1u);
}

}  // namespace
}  // namespace orvix::zyn

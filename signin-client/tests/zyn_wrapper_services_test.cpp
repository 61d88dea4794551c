// The wrapper over the SDK's real controller, against the local services on 127.0.0.1: the
// whole sign-in from the first profile callback to the user's profile.
#include <gtest/gtest.h>

#include <optional>

#include "signin-client/tests/signin_test_support.h"
#include "signin-client/zyn_wrapper.h"
#include "tools/services/services_launcher.h"
#include "zyn/core/ZynSDKInterface.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace {

using orvix::zyn::InMemoryStorage;
using orvix::zyn::ZynLibFactory;
using orvix::zyn::ZynSDKInterface;
using orvix::zyn::test::ScopedEnv;

class ZynWrapperServicesTest : public sctest::SignInTest {
 protected:
  void SetUp() override {
    sctest::SignInTest::SetUp();
    setZynControllerFactory({});  // the SDK's own controller
    compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"someone", ::geteuid(), ::getegid(), home_});
    ZynLibFactory::ResetSdk();
    ZynSDKInterface::CreateAppLib();
    ZynLibFactory::SetSdkState("", true);
    InMemoryStorage::GetInstance()->Reset();
    ASSERT_TRUE(services_.start());
    base_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
  }
  void TearDown() override {
    destroyContext();  // the wrapper and the controller with it
    InMemoryStorage::GetInstance()->Reset();
    ZynLibFactory::ResetSdk();
    base_.reset();
    services_.stop();
    sctest::SignInTest::TearDown();
  }

  // Starts the wrapper and opens a sign-in page, as the installer does before a code comes back.
  void openSignInPage() {
    ASSERT_TRUE(wrapper_->initializeZynWrapper("client-1", "secret-guid", "openid"));
    EXPECT_TRUE(wrapper_->waitForZynReadyCB());
    std::string url;
    SignInResult result;
    ASSERT_TRUE(wrapper_->getZUZUURL(url, result)) << result.reason;
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(url.rfind(services_.url(), 0), 0u) << url;
    EXPECT_NE(url.find("/keyrix/authorize"), std::string::npos) << url;
  }

  services_launch::ServicesLauncher services_;
  ScopedEnv noEnvironment_{"ZYN_ENVIRONMENT", std::nullopt};
  std::optional<ScopedEnv> base_;
};

TEST_F(ZynWrapperServicesTest, SignInWithTheRealControllerEndsWithTheProfile) {
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4",
                                 {200, {}, R"({"device_token":"eyJhbGciOiJSUzI1NiJ9.eyJ1c2VyX2lkIjoidXNlci0xIn0.c2ln",)"
                                           R"("access_token":"acc-1","userId":"user-1","email":"u@example.com"})"}));
  ASSERT_TRUE(services_.setReply("/keyrix/profile/v1", {200, {}, R"({"authId":"user-1","email":"u@example.com"})"}));

  ASSERT_NO_FATAL_FAILURE(openSignInPage());

  std::string error;
  ASSERT_TRUE(wrapper_->storeDeviceToken("abc", error)) << error;
  EXPECT_TRUE(wrapper_->isDeviceTokenPresent());

  std::string profile;
  ASSERT_TRUE(wrapper_->getKeyrixProfile(profile, error)) << error;
  // The token service's answer carries the user's data and the access token.
  EXPECT_NE(profile.find("\"userId\":\"user-1\""), std::string::npos) << profile;
  EXPECT_NE(profile.find("acc-1"), std::string::npos) << profile;
}

// A token service that answers the code with 200 but no device token fails the store at once with
// the SDK's status, instead of leaving the installer waiting for a profile that never comes.
TEST_F(ZynWrapperServicesTest, ACodeAnsweredWithoutADeviceTokenFailsTheStoreAtOnce) {
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {200, {}, "{}"}));
  ASSERT_NO_FATAL_FAILURE(openSignInPage());
  std::string error;
  EXPECT_FALSE(wrapper_->storeDeviceToken("abc", error));
  EXPECT_EQ(error.rfind("501 : ", 0), 0u) << error;
  EXPECT_FALSE(wrapper_->isDeviceTokenPresent());
}

}  // namespace

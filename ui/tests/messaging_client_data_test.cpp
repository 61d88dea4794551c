/*
 * Checks the client-data JSON handed to the page's messaging client. Language and region come from
 * the locale, the token from the profile and env from the environment, and the consent is set per
 * call. The test also checks that the object is built once and that the mediator sends it in
 * initMessagingClient and reinitMessagingClient.
 */
#include <gtest/gtest.h>

#include <json/value.h>

#include "app/context/application_context.h"
#include "ui/messaging/messaging_client_data.h"
#include "ui/tests/ui_test_support.h"
#include "ui/view_mediator/page_json.h"

namespace uitest {
namespace {

using MessagingClientDataTest = MediatorTest;

TEST_F(MessagingClientDataTest, LanguageAndRegionAreCutFromTheLocale) {
  struct Case {
    const char* locale;
    const char* language;
    const char* region;
  };
  // The locale is split at the underscore. Without one, the whole locale is the language and the
  // region is empty; an empty locale leaves both empty.
  for (const Case& c : {Case{"en_US", "en", "US"}, Case{"fr_CA", "fr", "CA"}, Case{"en", "en", ""},
                        Case{"", "", ""}}) {
    ctx_->locale = c.locale;
    ui::MessagingClientData client;
    Json::Value data;
    ASSERT_TRUE(ui::parsePageJson(client.setUserConsentFromSurface(true), data)) << c.locale;
    EXPECT_EQ(data["language"].asString(), c.language) << c.locale;
    EXPECT_EQ(data["region"].asString(), c.region) << c.locale;
  }
}

TEST_F(MessagingClientDataTest, SignedOutProductionObjectHasAnEmptyTokenAndNoEnvironment) {
  ctx_->locale = "en_US";
  ctx_->configXml.setEnvironment("PROD");
  ui::MessagingClientData client;
  const std::string text = client.setUserConsentFromSurface(false);
  // A byte comparison, so it also fixes the alphabetical key order and the trailing newline.
  // Signed out gives an empty accessToken, and PROD adds no "env" key.
  EXPECT_EQ(text,
            "{\"accessToken\":\"\",\"appType\":\"desktop\",\"appid\":\"LumoraInstaller\",\"appver\":\"2.14.0.57\","
            "\"clientId\":\"LumoraInstaller_v1_0\",\"cookiesEnabled\":\"true\",\"language\":\"en\",\"region\":\"US\","
            "\"userConsentFromSurface\":\"false\"}\n");
}

TEST_F(MessagingClientDataTest, SignedInStageObjectCarriesTheBearerTokenAndTheStageEnvironment) {
  ctx_->userProfile = std::make_unique<SignedInProfile>(&record_);
  ctx_->configXml.setEnvironment("STG");
  ui::MessagingClientData client;
  Json::Value data;
  ASSERT_TRUE(ui::parsePageJson(client.setUserConsentFromSurface(true), data));
  EXPECT_EQ(data["accessToken"].asString(), "Bearer tok-123");
  // The STG environment appears in the object as "stage".
  EXPECT_EQ(data["env"].asString(), "stage");
  EXPECT_EQ(data["cookiesEnabled"].asString(), "true");
}

TEST_F(MessagingClientDataTest, ConsentCallsDifferOnlyInTheConsentAndTheObjectIsBuiltOnce) {
  ui::MessagingClientData client;
  const std::string accepted = client.setUserConsentFromSurface(true);
  // A later sign-in does not change the object built before it.
  ctx_->userProfile = std::make_unique<SignedInProfile>(&record_);
  const std::string declined = client.setUserConsentFromSurface(false);
  Json::Value a, d;
  ASSERT_TRUE(ui::parsePageJson(accepted, a));
  ASSERT_TRUE(ui::parsePageJson(declined, d));
  EXPECT_EQ(a["userConsentFromSurface"].asString(), "true");
  EXPECT_EQ(d["userConsentFromSurface"].asString(), "false");
  a.removeMember("userConsentFromSurface");
  d.removeMember("userConsentFromSurface");
  EXPECT_EQ(a, d);
}

TEST_F(MessagingClientDataTest, InitMessagingClientSendsTheContextsClientDataWithTheConsent) {
  // Makes the context build a ui::MessagingClientData, so the mediator sends the real object.
  app::collaboratorFactories().messagingClientData = [] {
    return std::unique_ptr<::MessagingClientData>(new ui::MessagingClientData);
  };
  CapturingMediator* mediator = makeCapturing();
  mediator->initMessagingClient(true);
  mediator->initMessagingClient(false);
  const auto sent = seen_.pageNamed("initMessagingClient");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].data.find("\"userConsentFromSurface\":\"true\""), std::string::npos);
  EXPECT_NE(sent[1].data.find("\"userConsentFromSurface\":\"false\""), std::string::npos);
  // Two calls on the context give equal results.
  EXPECT_EQ(ctx_->getMessagingClientData(), ctx_->getMessagingClientData());

  mediator->reinitMessagingClient();
  // Reinit sends only the consent field, and it is "true" here even though the last init passed
  // false.
  EXPECT_EQ(lastText("reinitMessagingClient"), "{\"userConsentFromSurface\":\"true\"}\n");
}

}  // namespace
}  // namespace uitest

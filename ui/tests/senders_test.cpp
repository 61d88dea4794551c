#include <gtest/gtest.h>

#include <json/value.h>

#include "app/context/application_context.h"
#include "app/tests/states_test_support.h"
#include "app/workflow/workflow_state.h"
#include "ui/tests/ui_test_support.h"
#include "ui/view_mediator/page_json.h"

namespace uitest {
namespace {

class SendersTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    mediator_ = makeCapturing();
  }
  CapturingMediator* mediator_ = nullptr;
};

TEST_F(SendersTest, SpinnerKindsChooseTheScreenAndAnyOtherKindIsThePlainSpinner) {
  const std::vector<std::pair<int, std::string>> cases = {{0, "showSpinnerScreen"},  {1, "showReconnectScreen"},
                                                          {2, "showResumeScreen"},   {3, "showQuittingScreen"},
                                                          {4, "showSpinnerScreen"},  {-1, "showSpinnerScreen"}};
  for (const auto& [kind, name] : cases) {
    seen_.page.clear();
    mediator_->showSpinnerScreen(kind);
    ASSERT_EQ(seen_.page.size(), 1u);
    EXPECT_EQ(seen_.page[0].name, name) << kind;
    EXPECT_EQ(seen_.page[0].data, "") << kind;
  }
}

TEST_F(SendersTest, ButtonSetsAsOneTable) {
  mediator_->translations["lui.url.download.installer"] = "https://dl.example.test/";
  mediator_->translations["lui.url.systemRequirements"] = "https://req.example.test/";
  const std::vector<std::pair<int, std::string>> cases = {
      {0, R"({"primaryButtonActionStr":"onQuit","primaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit","showQuitConfirm":"false"})"},
      {1, R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"retry","secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation","showQuitConfirm":"true"})"},
      {2, R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue","secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation","showQuitConfirm":"true"})"},
      // No product address: the localised one.
      {3, R"({"confirmActionAnalyticsDesc":"systemRequirements","confirmActionUrl":"https://req.example.test/","primaryButtonActionStr":"onConfirm","primaryButtonStr":"systemReq","secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation","showQuitConfirm":"false"})"},
      {4, R"({"confirmActionAnalyticsDesc":"installLumora","primaryButtonActionStr":"onQuit","primaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onConfirm","secondaryButtonStr":"installLumora","showQuitConfirm":"false"})"},
      {5, R"({"confirmActionAnalyticsDesc":"download-installer","confirmActionUrl":"https://dl.example.test/","primaryButtonActionStr":"onConfirm","primaryButtonStr":"download","secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation","showQuitConfirm":"false"})"},
      // Only one button, yet its quit action and the confirmation stay.
      {6, R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue","secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})"},
      {7, R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continueInstall","secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quit","showQuitConfirm":"false"})"},
      {99, R"({"primaryButtonActionStr":"onQuit","primaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit","showQuitConfirm":"false"})"},
  };
  for (const auto& [set, expected] : cases)
    EXPECT_EQ(ui::compactJson(mediator_->getButtonsData(set)), expected + "\n") << "set " << set;

  // Without either address the member is left out.
  mediator_->translations.clear();
  EXPECT_FALSE(mediator_->getButtonsData(3).isMember("confirmActionUrl"));
}

TEST_F(SendersTest, ErrorAlertAddsFixesAndDescriptionOnlyWhenGivenAndTypesItsMembers) {
  enableLct("205|715");
  mediator_->showErrorAlert("lui.error.network", 1, "205", "param", "lui.error.title", "https://more", true, {}, "");
  Json::Value plain = lastData("showErrorAlert");
  EXPECT_FALSE(plain.isMember("errorFixes"));
  EXPECT_FALSE(plain.isMember("additionalErrorDescription"));
  EXPECT_EQ(plain["appendChatClientLink"], Json::Value("true"));
  EXPECT_EQ(plain["appendParamsAtEnd"], Json::Value("true"));
  EXPECT_EQ(plain["lctData"]["enableLct"], Json::Value(true));
  EXPECT_EQ(plain["lctData"]["lctConsentPrechecked"], Json::Value(true));
  EXPECT_EQ(plain["buttonsData"]["primaryButtonStr"], Json::Value("retry"));

  ctx_->featuresData->precheckLctConsent = false;
  mediator_->showErrorAlert("k", 0, "301", "", "t", "", false, {"fixA", "fixB"}, "more words");
  Json::Value full = lastData("showErrorAlert");
  ASSERT_TRUE(full["errorFixes"].isArray());
  EXPECT_EQ(full["errorFixes"][1], Json::Value("fixB"));
  EXPECT_EQ(full["additionalErrorDescription"], Json::Value("more words"));
  EXPECT_EQ(full["appendParamsAtEnd"], Json::Value("false"));
  EXPECT_EQ(full["appendChatClientLink"], Json::Value("true"));
  EXPECT_EQ(full["lctData"]["enableLct"], Json::Value(false));
  EXPECT_EQ(full["lctData"]["lctConsentPrechecked"], Json::Value(false));
  EXPECT_EQ(seen_.pageNamed("showErrorAlert").back().data.back(), '\n');
}

TEST_F(SendersTest, ConfirmationInformationAndIncompatibilityAlertsShareTheErrorMessage) {
  enableLct("405");
  mediator_->showConfirmationAlert("k1", "t1", "p1", 2);
  Json::Value confirmation = lastData("showErrorAlert");
  EXPECT_EQ(confirmation["dialogType"], Json::Value("confirmation"));
  EXPECT_EQ(confirmation["lctData"]["enableLct"], Json::Value(false));
  EXPECT_EQ(confirmation["lctData"]["lctConsentPrechecked"], Json::Value(true));

  mediator_->showInformationAlert("k2", "t2", 6);
  Json::Value information = lastData("showErrorAlert");
  EXPECT_EQ(information["dialogType"], Json::Value("information"));
  EXPECT_EQ(information["lctData"]["lctConsentPrechecked"], Json::Value(false));

  mediator_->showIncompatibilityAlert("k3", "t3", "405", 1, {});
  Json::Value incompatible = lastData("showErrorAlert");
  EXPECT_EQ(incompatible["showIncompatibilityDetails"], Json::Value("true"));
  EXPECT_EQ(incompatible["lctData"]["enableLct"], Json::Value(true));
  EXPECT_FALSE(incompatible.isMember("errorFixes"));
}

TEST_F(SendersTest, QuitFeedbackOptionsFollowTheScreenAndTheWelcomeFlags) {
  enableLct("715");
  struct Case {
    int32_t screen;
    bool sso, elevation;
    std::vector<std::string> options;
  };
  const std::vector<std::string> installing = {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
  const std::vector<std::string> early = {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind",
                                          "SomethingElse"};
  const std::vector<Case> cases = {
      {WELCOME_SCREEN, true, true,
       {"NoOrvixID", "CantRememberOrvixID", "DontKnowAdmin", "InstallDifferentApp", "SomethingElse"}},
      {WELCOME_SCREEN, true, false,
       {"NoOrvixID", "CantRememberOrvixID", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {WELCOME_SCREEN, false, true,
       {"DontKnowAdmin", "NoPermissions", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {WELCOME_SCREEN, false, false, {"InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {ZUZU_SCREEN, false, false,
       {"NoOrvixID", "CantRememberOrvixID", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {GDPR_SCREEN, true, true, {"NoDataCollected", "ChangedMind", "SomethingElse"}},
      {SPINNER_AFTER_ZUZU_TYPE3, false, false, installing},
      {SPINNER_AFTER_WEBSSO_POLLING_SCREEN, false, false, installing},
      {MAIN_SCREEN, false, false, installing},
      {LAUNCH_SCREEN, false, false, installing},
      {13, false, false, installing},
      {NO_SCREEN, true, true, early},
      {SPINNER_BETWEEN_WELCOME_ZUZU, false, false, early},
      {SPINNER_BEFORE_WEBSSO_POLLING_SCREEN, false, false, early},
  };
  for (const Case& c : cases) {
    mediator_->ssoSignIn = c.sso;
    mediator_->elevationInfoShown = c.elevation;
    wm_->updateWorkflowData([&](WorkflowData& d) { d.screen = c.screen; });
    mediator_->showQuitConfirmation();
    Json::Value data = lastData("showQuitConfirmation");
    std::vector<std::string> options;
    for (const Json::Value& option : data["feedbackOptions"]) options.push_back(option.asString());
    EXPECT_EQ(options, c.options) << "screen " << c.screen << " sso " << c.sso << " elevation " << c.elevation;
    EXPECT_EQ(data["isMessageFromNative"], Json::Value("true"));
    EXPECT_EQ(data["showQuitConfirmationFeedback"], Json::Value(true));
    EXPECT_EQ(data["lctData"]["enableLct"], Json::Value(true));
  }
  const auto rendered = seen_.eventsOf("render", "feedback");
  ASSERT_EQ(rendered.size(), cases.size());
  EXPECT_EQ(rendered[0].subcategory, "ZUZU");
}

TEST_F(SendersTest, InstallCompleteWidgetIsSkippedOnlyForTheTwoRestrictedLocales) {
  for (const char* locale : {"zh_CN", "zh_TW"}) {
    seen_.page.clear();
    wm_->setCurrentState(POST_PRODUCT_INSTALL);
    ctx_->locale = locale;
    mediator_->showInstallCompleteWidget("");
    EXPECT_TRUE(seen_.page.empty()) << locale;
    EXPECT_EQ(wm_->getCurrentState(), LAUNCH_LUD) << locale;
  }
  EXPECT_EQ(seen_.count("survey.sendSurveyData"), 2);
  EXPECT_TRUE(seen_.eventsOf("render", "modal").empty());

  for (const char* locale : {"zh_HK", "zh"}) {
    wm_->setCurrentState(POST_PRODUCT_INSTALL);
    ctx_->locale = locale;
    mediator_->showInstallCompleteWidget("");
    EXPECT_EQ(lastText("showInstallComplete"), "") << locale;
    EXPECT_EQ(wm_->getCurrentState(), POST_PRODUCT_INSTALL) << locale;
  }
  EXPECT_EQ(seen_.pageNamed("showInstallComplete").size(), 2u);
  const auto modal = seen_.eventsOf("render", "modal");
  ASSERT_EQ(modal.size(), 2u);
  EXPECT_EQ(modal[0].subcategory, "UserSignals:LUD-Installed");
}

TEST_F(SendersTest, OnlyTheExactTrueDisablesTheSignInHereOption) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"true", ""}, {"TRUE", "{\"showSigninHereOption\":true}\n"}, {"yes", "{\"showSigninHereOption\":true}\n"},
      {nullptr, "{\"showSigninHereOption\":true}\n"}};
  for (const auto& [value, expected] : cases) {
    if (value) ctx_->configXml.setValue("disableSigninHereMac", value);
    mediator_->showSSOPollingScreen();
    EXPECT_EQ(lastText("showSSOPollingScreen"), expected) << (value ? value : "(missing)");
  }
}

TEST_F(SendersTest, WelcomeMainAndLaunchingScreensRecordTheScreenAndTheWelcomeFlags) {
  mediator_->showWelcomeScreen(true, false, true);
  EXPECT_EQ(wm_->getWorkflowData().screen, WELCOME_SCREEN);
  EXPECT_TRUE(mediator_->elevationInfoShown);
  EXPECT_FALSE(mediator_->ssoSignIn);
  EXPECT_EQ(lastText("showWelcomeScreen"),
            "{\"showElevationInfo\":true,\"showLoginItemInfo\":true,\"showSSOInfo\":false}\n");

  mediator_->showMainScreen();
  EXPECT_EQ(wm_->getWorkflowData().screen, MAIN_SCREEN);
  ASSERT_EQ(seen_.eventsOf("render", "screen").size(), 1u);
  EXPECT_EQ(seen_.eventsOf("render", "screen")[0].contextGuid, "bosk-window-load");
  EXPECT_EQ(seen_.eventsOf("render", "screen")[0].subcategory, "LUI Install");
  EXPECT_EQ(seen_.serviceEvents, std::vector<std::string>{"bosk-window-load"});

  mediator_->showLaunchingScreen();
  EXPECT_EQ(wm_->getWorkflowData().screen, LAUNCH_SCREEN);
}

// The proxy dialog is told the proxy refused the credentials held now: the views' proxy did,
// or the installer's own requests came back asking although they carried them. A challenge
// with no credentials held is no refusal.
TEST_F(SendersTest, TheWindowsProxyAlertSaysWhetherTheHeldCredentialsWereRefused) {
  ui::ViewMediatorUI* windowed = makeWindowed();
  const struct {
    bool viewsRefused;
    const char* held;
    int32_t networkState;
    bool refused;
  } cases[] = {
      {false, "", kNetworkNormal, false},
      {false, "", kNetworkProxyAuthRequired, false},
      {false, "ann", kNetworkNormal, false},
      {false, "ann", kNetworkProxyAuthRequired, true},
      {true, "ann", kNetworkNormal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " " + std::to_string(c.networkState) + " " + std::to_string(c.viewsRefused));
    statetest::Script script;
    script.networkState = c.networkState;
    ctx_->userProfile = std::make_unique<statetest::ScriptedUserProfile>(&record_, &script);
    ctx_->proxyUserName = std::string(c.held);
    host_->viewsRefused = c.viewsRefused;
    windowed->showProxyAlert();
    EXPECT_EQ(lastData("showProxyAlert")["credentialsRefused"], Json::Value(c.refused));
  }
}

TEST_F(SendersTest, ProxyAlertWaitsForTheDialogAndUserProfileSendsTheEmail) {
  EXPECT_TRUE(mediator_->showProxyAlert());
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
  EXPECT_EQ(seen_.count("vod.proxyMode"), 1);
  EXPECT_EQ(lastText("showProxyAlert"), "");

  mediator_->updateUserProfile();
  EXPECT_EQ(lastText("updateUserProfile"), "{\"email\":\"\"}\n");
  ctx_->userProfile = std::make_unique<SignedInProfile>(&record_);
  mediator_->updateUserProfile();
  EXPECT_EQ(lastText("updateUserProfile"), "{\"email\":\"user@example.test\"}\n");

  mediator_->showGDPRScreen(false);
  EXPECT_EQ(lastText("showGDPRScreen"), "{\"showPIINotice\":false}\n");
  mediator_->updateOLUProgress(-5);
  EXPECT_EQ(lastText("updateOLUProgress"), "-5");
}

}  // namespace
}  // namespace uitest

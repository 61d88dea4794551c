/*
 * Exercises the app collaborator registry. With nothing registered, each factory yields a plain
 * implementation that returns empty, false or "0"-like answers and logs "<Module>: no
 * implementation installed, <call> does nothing" at debug level. A test may replace one factory,
 * such as ingest or boskWorkflowId, and must call app::resetCollaboratorFactories afterwards.
 * Singletons such as Ingest and VODWrapper are built through the registry on first use and can be
 * destroyed so the next use builds them again.
 */
#include <gtest/gtest.h>

#include "app/collaborators/analytics_framework.h"
#include "app/collaborators/lct_workflow_handler.h"
#include "app/collaborators/lud_manager.h"
#include "app/collaborators/message_gateway.h"
#include "app/collaborators/onboarding_carousel_manager.h"
#include "app/collaborators/survey_manager.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/tests/app_test_support.h"
#include "app/workflow/installer_error_code.h"
#include "foundation/cmdline/command_line_parser.h"

namespace {

class CollaboratorFactoriesTest : public apptest::AppTest {};

// Counts its own constructions in a static counter, so the singleton test can show how many times
// the registered factory ran.
class CountingIngest : public Ingest {
 public:
  CountingIngest() { ++made; }
  bool sendAnalyticsEvent(const std::string&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::map<std::string, std::string>&) override {
    return true;
  }
  // The counter is shared by every test in the process, so the singleton test sets it to 0 before
  // use.
  static inline int made = 0;
};

TEST_F(CollaboratorFactoriesTest, PlainImplementationsDoNothingAndSaySo) {
  apptest::CallbackCapture capture;
  auto profile = app::create(&app::CollaboratorFactories::userProfile);
  EXPECT_FALSE(profile->checkIfUserLoggedIn());
  auto gateway = app::create(&app::CollaboratorFactories::messageGateway);
  // The plain gateway refuses initialisation even with a default parser, and its other calls still
  // log.
  EXPECT_FALSE(gateway->InitMessageGateway(CommandLineParser()));
  gateway->blessHelperTool();
  auto lud = app::create(&app::CollaboratorFactories::ludManager);
  EXPECT_NE(lud, nullptr);
  // Constructing the plain LUD manager logs by itself, without any method call.
  for (const char* text : {"UserProfile: no implementation installed, checkIfUserLoggedIn does nothing",
                           "MessageGateway: no implementation installed, InitMessageGateway does nothing",
                           "MessageGateway: no implementation installed, blessHelperTool does nothing",
                           "LUDManager: no implementation installed, construction does nothing"})
    EXPECT_TRUE(capture.contains(text, zuvu::LOG_LEVEL_DEBUG)) << text;
  // Every captured line carries the library tag "QevB", so all plain implementations log under
  // that one tag.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.library, "QevB");
}

// Every call that the later components make of each other through the application core
// reaches a plain implementation that answers nothing and leaves a line.
TEST_F(CollaboratorFactoriesTest, EveryCrossComponentCallHasAPlainImplementation) {
  apptest::CallbackCapture capture;
  auto silent = app::create(&app::CollaboratorFactories::viewMediatorSilent);
  silent->handleMessageFromView("retryClicked", "");
  silent->sendMessageToView("showLCTProgress", "");
  silent->bringApplicationToFront();
  EXPECT_EQ(silent->getWindowDimsArgument(), "");
  silent->setCloseButtonEnabled(false);
  // Here the factory is called directly with 0 and nullptr rather than through app::create, and
  // its object must still log the call.
  auto window = app::collaboratorFactories().viewMediatorUI(0, nullptr);
  window->bringApplicationToFront();
  auto gateway = app::create(&app::CollaboratorFactories::messageGateway);
  gateway->sendMessageToOtherViewMediator("retryClicked", "", true);
  auto profile = app::create(&app::CollaboratorFactories::userProfile);
  SignInUrlStatus urlStatus;
  // The plain profile returns an empty URL and also writes -1 into the status it is given.
  EXPECT_EQ(profile->getZUZUUrl(urlStatus), "");
  EXPECT_EQ(urlStatus.status, -1);
  EXPECT_FALSE(profile->getDeviceTokenFromAuthCode("code"));
  std::string internalUrl, externalUrl;
  EXPECT_FALSE(profile->getWebSSOUrls(internalUrl, externalUrl));
  profile->setWebSSOStartTime();
  // The elapsed time is the text "0", not an empty string.
  EXPECT_EQ(profile->getWebSSOElapsedSeconds(), "0");
  profile->setDelegatedRequestId("id");
  // Concatenating the three getters checks in one assertion that all of them are empty.
  EXPECT_EQ(profile->serviceLevel() + profile->serviceCode() + profile->countryCode(), "");
  // No ingest factory is registered here, so the singleton is the plain Ingest. Its add*Params
  // calls leave the map empty.
  Ingest* ingest = Ingest::getInstance();
  std::map<std::string, std::string> fields;
  ingest->addCountParams(fields);
  ingest->addErrorParams(fields);
  ingest->addPageParams(fields);
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(ingest->getWorkflowName(), "");
  ingest->setUserGuid("g");
  ingest->setServiceLevel("l");
  ingest->setServiceCode("c");
  ingest->setCountryCode("DE");
  VODWrapper* vod = VODWrapper::getInstance();
  vod->sendProxyModeEvent();
  vod->sendServiceEvent("context", "bosk-launch");
  auto lct = app::create(&app::CollaboratorFactories::lctWorkflowHandler);
  lct->downloadLCT();
  lct->startLctWorkflow("");
  lct->performPostLCtWorkflowActions();
  // With no workflow-id store registered, the static getter answers an empty string.
  EXPECT_EQ(AnalyticsFramework::getBoskWorkflowId(0, false), "");
  auto survey = app::create(&app::CollaboratorFactories::surveyManager);
  survey->setSurveyState(4);
  survey->sendSurveyRenderAnalytics("{}");
  survey->sendSurveyActionAnalytics("{}");
  auto onboarding = app::create(&app::CollaboratorFactories::onboardingCarouselManager);
  onboarding->showOnboarding();
  onboarding->sendRenderAnalytics("{}");
  onboarding->sendActionAnalytics("{}");

  // Each (module, call) pair is rebuilt below into the exact log text. Renaming a method or
  // changing that text breaks this table. Only presence is checked, not order.
  const std::pair<const char*, const char*> expected[] = {
      {"ViewMediatorSilent", "handleMessageFromView"}, {"ViewMediatorSilent", "sendMessageToView"},
      {"ViewMediatorSilent", "bringApplicationToFront"}, {"ViewMediatorSilent", "getWindowDimsArgument"},
      {"ViewMediatorSilent", "setCloseButtonEnabled"}, {"ViewMediatorUI", "bringApplicationToFront"},
      {"MessageGateway", "sendMessageToOtherViewMediator"}, {"UserProfile", "getZUZUUrl"},
      {"UserProfile", "getDeviceTokenFromAuthCode"}, {"UserProfile", "getWebSSOUrls"},
      {"UserProfile", "setWebSSOStartTime"}, {"UserProfile", "getWebSSOElapsedSeconds"},
      {"UserProfile", "setDelegatedRequestId"}, {"Ingest", "addCountParams"},
      {"Ingest", "addErrorParams"}, {"Ingest", "addPageParams"},
      {"Ingest", "getWorkflowName"}, {"Ingest", "setUserGuid"},
      {"Ingest", "setServiceLevel"}, {"Ingest", "setServiceCode"},
      {"Ingest", "setCountryCode"}, {"VODWrapper", "sendProxyModeEvent"},
      {"VODWrapper", "sendServiceEvent"}, {"LctWorkflowHandler", "downloadLCT"},
      {"LctWorkflowHandler", "startLctWorkflow"}, {"LctWorkflowHandler", "performPostLCtWorkflowActions"},
      {"AnalyticsFramework", "getBoskWorkflowId"}, {"SurveyManager", "setSurveyState"},
      {"SurveyManager", "sendSurveyRenderAnalytics"}, {"SurveyManager", "sendSurveyActionAnalytics"},
      {"OnboardingCarouselManager", "showOnboarding"}, {"OnboardingCarouselManager", "sendRenderAnalytics"},
      {"OnboardingCarouselManager", "sendActionAnalytics"},
  };
  for (const auto& [module, call] : expected) {
    const std::string text = std::string(module) + ": no implementation installed, " + call + " does nothing";
    EXPECT_TRUE(capture.contains(text, zuvu::LOG_LEVEL_DEBUG)) << text;
  }
}

TEST_F(CollaboratorFactoriesTest, ARegisteredWorkflowIdStoreAnswers) {
  // Once a store is registered, the static getter forwards to it. For example, kind 1 with create
  // true yields "{1-new}".
  app::collaboratorFactories().boskWorkflowId = [](int kind, bool create) {
    return "{" + std::to_string(kind) + (create ? "-new}" : "}");
  };
  EXPECT_EQ(AnalyticsFramework::getBoskWorkflowId(1, true), "{1-new}");
  // Clearing just this member restores the empty answer without resetting the other factories.
  app::collaboratorFactories().boskWorkflowId = nullptr;
  EXPECT_EQ(AnalyticsFramework::getBoskWorkflowId(0, false), "");
  // Restores the default registry so later tests do not inherit the lambda.
  app::resetCollaboratorFactories();
}

TEST(ErrorSourceName, NamesTheThreeSourcesAndNothingElse) {
  // Only sources 1 to 3 have names. Both neighbours, 0 and 4, fall outside and read "invalid".
  const std::pair<int, const char*> cases[] = {{1, "qir"}, {2, "luim"}, {3, "qev"}, {0, "invalid"}, {4, "invalid"}};
  for (const auto& [source, name] : cases) EXPECT_EQ(getErrorSourceName(source), name) << source;
}

TEST_F(CollaboratorFactoriesTest, SingletonsComeFromTheRegistryAndCanBeReset) {
  CountingIngest::made = 0;
  app::collaboratorFactories().ingest = [] { return std::make_unique<CountingIngest>(); };
  Ingest* first = Ingest::getInstance();
  // A second getInstance returns the same object and does not run the factory again, so made stays
  // 1.
  EXPECT_EQ(Ingest::getInstance(), first);
  EXPECT_EQ(CountingIngest::made, 1);
  EXPECT_NE(dynamic_cast<CountingIngest*>(first), nullptr);
  Ingest::destroyInstance();
  // A second destroyInstance on an already destroyed singleton must be harmless.
  Ingest::destroyInstance();
  app::resetCollaboratorFactories();
  // After the reset, the next getInstance builds a plain Ingest. made staying at 1 shows the
  // counting factory is no longer used.
  Ingest* plain = Ingest::getInstance();
  EXPECT_EQ(dynamic_cast<CountingIngest*>(plain), nullptr);
  EXPECT_EQ(CountingIngest::made, 1);
  // VODWrapper follows the same rule: one object for every getInstance call.
  EXPECT_NE(VODWrapper::getInstance(), nullptr);
  EXPECT_EQ(VODWrapper::getInstance(), VODWrapper::getInstance());
}

}  // namespace

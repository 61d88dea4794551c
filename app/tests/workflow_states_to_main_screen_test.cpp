// The states from sign-in to the main screen.
#include <algorithm>
#include <filesystem>

#include "app/tests/states_test_support.h"
#include "compat/platform/clock.h"

namespace {

using statetest::StatesTest;

class MainScreenStatesTest : public StatesTest {
 protected:
  // Setting enableWebSSOMac to "true" is what these tests use to send sign-in down the SSO polling
  // path.
  void enablePolling() { ctx_->configXml.setValue("enableWebSSOMac", "true"); }
};

// All three runs share one fixture. The default run goes to the sign-in page with a spinner. With
// polling enabled, the same state moves to SSO_POLLING_STATE. An already signed-in user with guid
// G7 skips to the platform check and reports user-login with that guid and view type "none".
TEST_F(MainScreenStatesTest, SignInStartsWithPollingOrTheSignInPageOrIsSkipped) {
  run(START_SIGNIN_WORKFLOW);
  EXPECT_EQ(data().state, SHOWING_SIGNIN_SCREEN);
  EXPECT_TRUE(record_.called("showSpinnerScreen:0"));
  EXPECT_TRUE(record_.called("startSignIn"));

  enablePolling();
  run(START_SIGNIN_WORKFLOW);
  EXPECT_EQ(data().state, SSO_POLLING_STATE);

  // An already signed-in user goes on without a sign-in page.
  record_.calls.clear();
  // The calls are cleared first because the first run did call startSignIn, and the check below
  // must see only this run.
  wm_->alreadySignedIn = true;
  ctx_->configXml.setValue("userGuid", "G7");
  run(START_SIGNIN_WORKFLOW);
  EXPECT_EQ(data().state, CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  EXPECT_FALSE(record_.called("startSignIn"));
  ASSERT_NE(event("user-login"), nullptr);
  EXPECT_EQ(event("user-login")->value, "G7");
  EXPECT_EQ(event("user-login")->fields.at("ui.view_type"), "none");
}

TEST_F(MainScreenStatesTest, PollResultsAsMapped) {
  // Each run of the polling state takes one scripted result in order. Not-yet and pending both
  // keep the state and send no events. Complete passes the end URL to handleLoadComplete and
  // reports sso-urls.
  script_.pollResults = {kPollNotYet, kPollPending, kPollComplete};
  run(SSO_POLLING_STATE);
  run(SSO_POLLING_STATE);
  EXPECT_EQ(data().state, SSO_POLLING_STATE);
  EXPECT_TRUE(script_.events.empty());
  run(SSO_POLLING_STATE);
  EXPECT_TRUE(record_.called("handleLoadComplete:https://signin.test/end?code=abc"));
  ASSERT_NE(event("sso-urls"), nullptr);
  EXPECT_EQ(event("sso-urls")->subcategory, "SSO");
  EXPECT_EQ(event("sso-urls")->fields.at("trn.product"), "sso-polling");
}

// A timeout and a failure both give a single 704 error event carrying the reason, set errorFlag to
// 1 and show alert 206. The description follows the network state: CDN_SERVER_SUCCESS when the
// network is normal, CDN_SERVER_ERROR when offline.
TEST_F(MainScreenStatesTest, PollTimeoutOrFailureIs704Then206) {
  struct Case {
    int32_t poll;
    int32_t network;
    const char* reason;
    const char* description;
  } cases[] = {
      {kPollTimedOut, kNetworkNormal, "polling-timedout", "CDN_SERVER_SUCCESS"},
      {kPollFailed, kNetworkOffline, "polling-failed", "CDN_SERVER_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Both cases share one fixture, so the error events are cleared and the UI action set back to
    // none; otherwise the size check of 1 would count the first case's event too.
    script_.errorEvents.clear();
    wm_->setCurrentUIAction(kUIActionNone);
    script_.pollResults = {c.poll};
    script_.networkState = c.network;
    run(SSO_POLLING_STATE);
    ASSERT_EQ(script_.errorEvents.size(), 1u);
    EXPECT_EQ(script_.errorEvents[0].value, std::string("704:") + c.reason);
    EXPECT_EQ(data().errorDetail, c.reason);
    EXPECT_EQ(description(), c.description);
    EXPECT_EQ(data().errorFlag, 1);
    EXPECT_EQ(record_.alerts.back().codeText, "206");
  }
}

// The SSO run reports signin "sso" with product "default-sso-polling", view type "browser" and the
// bosk-login service event. The social run then reports subcategory ZUZU with value "social-zuzu".
TEST_F(MainScreenStatesTest, CompletedSignInReportsHowItRan) {
  auto* view = static_cast<statetest::ScriptedMediator*>(ctx_->viewMediator.get());
  view->ssoSignIn = true;
  enablePolling();
  run(SIGNIN_COMPLETE);
  EXPECT_EQ(data().state, CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  EXPECT_TRUE(serviceEvent("bosk-login"));
  const statetest::Event* signin = event("signin");
  ASSERT_NE(signin, nullptr);
  EXPECT_EQ(signin->value, "sso");
  EXPECT_EQ(signin->fields.at("trn.product"), "default-sso-polling");
  EXPECT_EQ(event("user-login")->fields.at("ui.view_type"), "browser");

  // The events are cleared so that event("signin") below finds the social run's event, not the SSO
  // one.
  script_.events.clear();
  view->ssoSignIn = false;
  view->socialSignIn = true;
  run(SIGNIN_COMPLETE);
  ASSERT_NE(event("signin"), nullptr);
  EXPECT_EQ(event("signin")->subcategory, "ZUZU");
  EXPECT_EQ(event("signin")->value, "social-zuzu");
}

TEST_F(MainScreenStatesTest, FailedProfileReadGoesBackToSignInAndRestartsIt) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  // A result of -1 sends the state back to SHOWING_SIGNIN_SCREEN and restarts sign-in, and no
  // alert is shown for it.
  script_.signInResult = {-1, "getKeyrixUserProfile-failed"};
  wm_->updateWorkflowData([](WorkflowData& d) { d.screen = ZUZU_SCREEN; });
  run(SIGNIN_COMPLETE);
  EXPECT_EQ(data().state, SHOWING_SIGNIN_SCREEN);
  EXPECT_TRUE(record_.called("startSignIn"));
  EXPECT_TRUE(record_.alerts.empty());
}

// With no product service URL the feed fetch fails, yet DAVAZ still moves on to the
// system-requirements check, while KQRT goes from the same state to the privacy notice.
TEST_F(MainScreenStatesTest, FailedFeedFetchLetsTheWorkflowGoOn) {
  ctx_->configXml.setValue("sapCode", "DAVAZ");
  ctx_->configXml.setValue("productServiceUrl", "");  // no server: the fetch fails
  run(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  // A failed fetch lets the workflow go on.
  EXPECT_EQ(data().state, CHECK_PRODUCT_SYSTEM_REQUIREMENTS_AUTH);

  ctx_->configXml.setValue("sapCode", "KQRT");
  run(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  EXPECT_EQ(data().state, SHOW_GDPR_SCREEN);
}

// A type-1 account is first shown the notice, with acceptance reported as "no". The page's
// Continue moves on to the main screen. A rerun then skips the notice, reports "yes" and sends a
// consent service event carrying the email and 1.
TEST_F(MainScreenStatesTest, PrivacyNoticeOnlyForType1AccountsThatHaveNotAcceptedIt) {
  script_.type1 = true;
  script_.email = "a@b.c";
  run(SHOW_GDPR_SCREEN);
  EXPECT_EQ(data().state, SHOWING_GDPR_SCREEN);
  EXPECT_EQ(data().screen, GDPR_SCREEN);
  EXPECT_TRUE(record_.called("showGDPRScreen:1"));
  EXPECT_TRUE(record_.called("initMessagingClient:0"));
  EXPECT_EQ(event("pii-accepted-on-device")->value, "no");

  // The page's confirmation records the acceptance, so the notice is not shown again.
  script_.localized = "Continue";
  run(GDPR_SCREEN_SHOWN);
  EXPECT_EQ(data().state, SHOW_MAIN_SCREEN);
  EXPECT_TRUE(record_.called("reinitMessagingClient"));
  EXPECT_EQ(event("continue")->value, "Continue");

  script_.events.clear();
  record_.calls.clear();
  run(SHOW_GDPR_SCREEN);
  EXPECT_EQ(data().state, SHOW_MAIN_SCREEN);
  EXPECT_EQ(event("pii-accepted-on-device")->value, "yes");
  EXPECT_TRUE(record_.called("initMessagingClient:1"));
  EXPECT_TRUE(serviceEvent("consent:a@b.c:1"));

  // Other accounts never see it.
  ASSERT_TRUE(std::filesystem::remove_all(home_));
  std::filesystem::create_directories(home_);
  script_.events.clear();
  script_.type1 = false;
  run(SHOW_GDPR_SCREEN);
  EXPECT_EQ(data().state, SHOW_MAIN_SCREEN);
  EXPECT_EQ(event("pii-accepted-on-device")->value, "skipped");
}

TEST_F(MainScreenStatesTest, MainScreenWaitsForTheChildThenHandsOver) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  // With gateway state 1, two runs both stay on the main screen. The screen is sent twice, but the
  // survey and the carousel only once. Gateway state 2 then hands over to
  // DOWNLOAD_OLU_APPLICATION_XML after the init message, the proxy data and at least one packet.
  record_.gatewayState = 1;
  run(SHOW_MAIN_SCREEN);
  run(SHOW_MAIN_SCREEN);
  EXPECT_EQ(data().state, SHOW_MAIN_SCREEN);
  // The screens are sent at every pass, the one-time senders once.
  int mainScreens = 0;
  // Each comparison adds 1 for a match and 0 otherwise, so the sum counts the showMainScreen
  // calls.
  for (const std::string& call : record_.calls) mainScreens += call == "showMainScreen";
  EXPECT_EQ(mainScreens, 2);
  int surveys = 0;
  for (const std::string& call : record_.calls) surveys += call == "startSurveyWorkflow";
  EXPECT_EQ(surveys, 1);
  EXPECT_EQ(std::count(script_.serviceEvents.begin(), script_.serviceEvents.end(), "carousel"), 1);

  record_.gatewayState = 2;
  run(SHOW_MAIN_SCREEN);
  EXPECT_EQ(data().state, DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_TRUE(record_.called("sendInitMessage"));
  EXPECT_TRUE(record_.called("sendProxyData"));
  EXPECT_FALSE(record_.packets.empty());
}

TEST_F(MainScreenStatesTest, MainScreenWithAnInactiveGateway) {
  // A root parent goes on without a child.
  ctx_->isAdmin = true;
  // A root parent goes on without a child. A non-root run whose gateway reports an error stays on
  // the main screen with one alert, whose description is "OtherProcessInactive" followed by the
  // error text.
  run(SHOW_MAIN_SCREEN);
  EXPECT_EQ(data().state, DOWNLOAD_OLU_APPLICATION_XML);

  ctx_->isAdmin = false;
  record_.gatewayError = "-gone-";
  run(SHOW_MAIN_SCREEN);
  EXPECT_EQ(data().state, SHOW_MAIN_SCREEN);
  EXPECT_EQ(record_.alerts.size(), 1u);
  EXPECT_EQ(description(), "OtherProcessInactive-gone-");
}

}  // namespace

/*
 * Drives handleMessageFromView on a capturing mediator with page messages. Each test checks what a
 * message produces: the workflow action or state it sets, the context values it stores, the URLs
 * it opens and the analytics it sends. SetUp gives every test a fresh mediator. The workflow
 * manager, context and recorded calls come from the base fixture.
 */
#include <gtest/gtest.h>

#include "app/context/application_context.h"
#include "app/workflow/workflow_state.h"
#include "ui/tests/ui_test_support.h"

namespace uitest {
namespace {

class PageMessagesTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    mediator_ = makeCapturing();
  }
  void quitWith(const std::string& data) {
    // Resetting the action first means each case's result comes only from this message.
    wm_->setCurrentUIAction(kUIActionNone);
    mediator_->handleMessageFromView("quitConfirmationYesClicked", data);
  }
  CapturingMediator* mediator_ = nullptr;
};

TEST_F(PageMessagesTest, QuitConfirmationConsentChoosesTheActionAndTheCollectionCode) {
  enableLct();
  wm_->updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 1; });
  struct Case {
    std::string data;
    int32_t action;
    std::string code;     // the collection's error code; "-" when none is stored
    const char* consent;  // the consent event's type; null when none is sent
  };
  // With the collector enabled, a true consent quits with logs. It stores 716 or 715 by feedback
  // option, or the current error's 205 when there is no feedback. A false or unconvertible consent
  // quits plainly and stores nothing. Every case still sends one feedback click and marks the
  // install cancelled.
  const std::vector<Case> cases = {
      {R"({"feedback":"{\"feedbackOption\":\"TakingTooLong\"}","lctConsentValue":true})", kUIActionQuitWithLogs,
       "716", "accept"},
      {R"({"feedback":"{\"feedbackOption\":\"InstallerStuck\"}","lctConsentValue":true})", kUIActionQuitWithLogs,
       "715", "accept"},
      // No feedback: the current error's code.
      {R"({"lctConsentValue":1})", kUIActionQuitWithLogs, "205", "accept"},
      {R"({"feedback":"{\"feedbackOption\":\"TakingTooLong\"}","lctConsentValue":false})", kUIActionQuit, "-",
       "decline"},
      // Values JsonCpp cannot convert count as no consent and no text.
      {R"({"feedback":["a"],"lctConsentValue":"true"})", kUIActionQuit, "-", "decline"},
      {R"({"feedback":{"feedbackOption":"TakingTooLong"},"lctConsentValue":{"v":true}})", kUIActionQuit, "-",
       "decline"},
      {"not json", kUIActionQuit, "-", nullptr},
  };
  for (const Case& c : cases) {
    // Reset so a case that stores no code shows "-".
    wm_->setLctErrorCode("-");
    seen_.events.clear();
    quitWith(c.data);
    EXPECT_EQ(wm_->getCurrentUIAction(), c.action) << c.data;
    EXPECT_EQ(wm_->getLctErrorCode(), c.code) << c.data;
    // When no consent event is expected, "accept" events are looked up and must number zero.
    const auto consents = seen_.eventsOf(c.consent ? c.consent : "accept", "consent");
    EXPECT_EQ(consents.size(), c.consent ? 1u : 0u) << c.data;
    EXPECT_EQ(seen_.eventsOf("click", "feedback").size(), 1u) << c.data;
    EXPECT_EQ(wm_->getWorkflowData().installCancelled, 1);
  }
}

TEST_F(PageMessagesTest, QuitConfirmationWithoutTheCollectorQuitsAndReportsTheFeedback) {
  wm_->setProgressData({0, 0, 42});
  wm_->updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 1; });
  // Without enableLct, even a true consent only quits and sends no consent event. The feedback
  // event's value is the inner feedback string, its count is the third progress field (42) and its
  // error code is 205.
  quitWith(R"({"feedback":"{\"feedbackOption\":\"TakingTooLong\"}","lctConsentValue":true})");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionQuit);
  EXPECT_TRUE(seen_.eventsOf("accept", "consent").empty());
  const auto feedback = seen_.eventsOf("click", "feedback");
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].value, R"({"feedbackOption":"TakingTooLong"})");
  EXPECT_EQ(feedback[0].extra.at("event.count"), "42");
  EXPECT_EQ(feedback[0].extra.at("event.error_code"), "205");

  // Without a confirmation on screen there is no feedback to report.
  wm_->updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 0; });
  // With no confirmation shown, the count stays at the one feedback event reported above.
  quitWith("{}");
  EXPECT_EQ(seen_.eventsOf("click", "feedback").size(), 1u);
}

TEST_F(PageMessagesTest, ProxyCredentialsAreStoredAndOnlyTrueRemembersThem) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"userName":"u","password":"p","rememberMe":true})", true},
      {R"({"userName":"u","password":"p","rememberMe":"true"})", true},
      {R"({"userName":"u","password":"p","rememberMe":"yes"})", false},
      {R"({"userName":"u","password":"p","rememberMe":["true"]})", false},
      {R"({"userName":"u","password":"p"})", false},
  };
  for (const auto& [data, remember] : cases) {
    // Presetting the opposite value shows that every case writes the flag. Only true or "true"
    // remember the credentials; "yes", an array or a missing key do not.
    ctx_->rememberProxyCredentials = !remember;
    wm_->setCurrentUIAction(kUIActionDialogShown);
    mediator_->handleMessageFromView("proxyAlertLoginButtonClicked", data);
    EXPECT_EQ(ctx_->proxyUserName, "u");
    EXPECT_EQ(ctx_->proxyPassword, "p");
    EXPECT_EQ(ctx_->rememberProxyCredentials, remember) << data;
    EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionProxyCredentials);
  }
  wm_->setCurrentUIAction(kUIActionDialogShown);
  // Text that is not JSON leaves the dialog action unchanged.
  mediator_->handleMessageFromView("proxyAlertLoginButtonClicked", "user:pass");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
}

TEST_F(PageMessagesTest, TheProxyPasswordNeverReachesTheLog) {
  apptest::CallbackCapture log;
  // Neither this JSON message nor the non-JSON one below may put the password text in the log. The
  // user name and the trace line with the message name must still appear.
  mediator_->handleMessageFromView("proxyAlertLoginButtonClicked",
                                   R"({"userName":"alice","Password":"s3cr%t!","rememberMe":false})");
  mediator_->handleMessageFromView("proxyAlertLoginButtonClicked", "s3cr%t! not json");
  EXPECT_EQ(ctx_->proxyPassword, "s3cr%t!");
  EXPECT_FALSE(log.contains("s3cr%t!")) << log.dump();
  EXPECT_TRUE(log.contains("Processing message from view: proxyAlertLoginButtonClicked", zuvu::LOG_LEVEL_TRACE));
  EXPECT_TRUE(log.contains("alice"));
  // Other messages are logged as they came.
  mediator_->handleMessageFromView("chatClientInitialized", "%s%n");
  // "%s%n" must appear literally in the log, with no format expansion.
  EXPECT_TRUE(log.contains("Processing message from view: chatClientInitialized data:%s%n"));
}

// What the page asks to open goes to the browser only as the browser rule allows: https, or a
// page of a delegation service configured on the loopback; a file or any other scheme never.
TEST_F(PageMessagesTest, ThePageOpensOnlyWhatTheBrowserRuleTakesWithTracking) {
  // The delegation service is configured on loopback port 8123. Plain http is accepted only for
  // that origin; port 8124 is refused.
  app::ServiceHosts::instance().setDelegationBaseUrl(false, "http://127.0.0.1:8123");
  struct Case {
    const char* message;
    const char* data;
    const char* opened;  // nullptr: refused
  };
  // Refused: plain http elsewhere, file in either case, javascript, text that starts with an
  // option and a file path sent through openFileURL. Every URL that is opened is recorded with
  // true.
  const Case cases[] = {
      {"openurl", "https://help.example.test/a", "https://help.example.test/a"},
      {"openurl", "http://127.0.0.1:8123/deleg", "http://127.0.0.1:8123/deleg"},
      {"openurl", "http://help.example.test/a", nullptr},
      {"openurl", "http://127.0.0.1:8124/other", nullptr},
      {"openurl", "file:///etc/passwd", nullptr},
      {"openurl", "FILE:///etc/passwd", nullptr},
      {"openurl", "javascript:alert(1)", nullptr},
      {"openurl", "--help https://x.example.test/", nullptr},
      {"openFileURL", "C:\\Users\\me\\Install Log.txt", nullptr},
  };
  for (const Case& c : cases) {
    seen_.openedUrls.clear();
    mediator_->handleMessageFromView(c.message, c.data);
    std::vector<std::pair<std::string, bool>> expected;
    if (c.opened) expected.emplace_back(c.opened, true);
    EXPECT_EQ(seen_.openedUrls, expected) << c.message << " " << c.data;
  }
  mediator_->handleMessageFromView("openTaskManager", "");
  EXPECT_EQ(seen_.count("openTaskManager"), 1);
}

TEST_F(PageMessagesTest, TheElevatedChildOpensNothingAndStartsNothingForThePage) {
  // In the elevated child, none of the open or edit messages act, and openLUD launches nothing
  // even in the install-error state.
  ctx_->childProcess = true;
  for (const char* name : {"openurl", "openFileURL", "openTaskManager", "editLocationClicked"})
    mediator_->handleMessageFromView(name, "https://x.example.test/");
  // The install-error state, which the parent can set, does not make openLUD start anything.
  wm_->setCurrentState(PRODUCT_INSTALL_ERROR);
  mediator_->handleMessageFromView("openLUD", "");
  EXPECT_TRUE(seen_.openedUrls.empty());
  EXPECT_EQ(seen_.count("openTaskManager"), 0);
  EXPECT_EQ(seen_.count("lud.launch"), 0);
  // Workflow answers still run in the child.
  mediator_->handleMessageFromView("retryClicked", "");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry);
}

TEST_F(PageMessagesTest, SimpleActionsAndTheirEvents) {
  // Names are matched exactly. NoClicked resumes and reports its data as the value; retry's event
  // carries three extra fields.
  mediator_->handleMessageFromView("cancelButtonClicked", "");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionCancel);
  mediator_->handleMessageFromView("quitConfirmationNoClicked", "later");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionResume);
  ASSERT_EQ(seen_.eventsOf("click", "continue-installation").size(), 1u);
  EXPECT_EQ(seen_.eventsOf("click", "continue-installation")[0].value, "later");

  mediator_->handleMessageFromView("retryClicked", "");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry);
  const auto retry = seen_.eventsOf("click", "retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].extra.size(), 3u);

  wm_->collectingLogs = true;
  // Clears log collection and returns the action to none.
  mediator_->handleMessageFromView("postLCTWorkflowQuit", "");
  EXPECT_FALSE(wm_->collectingLogs);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);

  mediator_->ssoSignIn = true;
  // Clears the SSO flag, restarts sign-in and reports an errorLink click valued "signInHere".
  mediator_->handleMessageFromView("signinHere", "");
  EXPECT_FALSE(mediator_->ssoSignIn);
  EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
  ASSERT_EQ(seen_.eventsOf("click", "errorLink").size(), 1u);
  EXPECT_EQ(seen_.eventsOf("click", "errorLink")[0].value, "signInHere");

  // A name no handler knows changes nothing.
  mediator_->handleMessageFromView("RetryClicked", "");
  // "RetryClicked" differs only in case and leaves the action at none.
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionNone);
}

TEST_F(PageMessagesTest, HelpAndToastMessagesReadTheirJsonAndIgnoreOtherText) {
  // Video events carry the id and no extra fields; a link's action becomes content.action, and an
  // empty action adds nothing. Non-JSON text gives no event, while non-string fields give one
  // event with an empty subtype.
  mediator_->handleMessageFromView("helpMenuItemClicked", R"({"type":"video","id":"v1","action":"play"})");
  mediator_->handleMessageFromView("helpMenuItemClicked", R"({"type":"link","id":"l1","action":"open"})");
  mediator_->handleMessageFromView("helpMenuItemClicked", R"({"type":"link","id":"l2","action":""})");
  mediator_->handleMessageFromView("helpMenuItemClicked", "not json");
  mediator_->handleMessageFromView("helpMenuItemClicked", R"({"type":["x"],"id":{"a":1}})");
  const auto video = seen_.eventsOf("click", "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].value, "v1");
  EXPECT_TRUE(video[0].extra.empty());
  const auto links = seen_.eventsOf("click", "link");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].extra.at("content.action"), "open");
  EXPECT_TRUE(links[1].extra.empty());
  EXPECT_EQ(seen_.eventsOf("click", "").size(), 1u);

  // The subtype comes from event.subtype, the value is always "slow-stall-toast" and the count is
  // 33. The unparseable "{" adds nothing.
  mediator_->handleMessageFromView("delayToastAction", R"({"event.type":"click","event.subtype":"wait"})");
  mediator_->handleMessageFromView("delayToastAction", "{");
  const auto toast = seen_.eventsOf("click", "wait");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0].value, "slow-stall-toast");
  EXPECT_EQ(toast[0].extra.at("event.count"), "33");

  apptest::CallbackCapture log;
  // Empty data logs an error and sends no event. A link reports the current error code 205.
  mediator_->handleMessageFromView("errorLinkClicked", "");
  EXPECT_TRUE(log.contains("Errorlink data is empty", zuvu::LOG_LEVEL_ERROR));
  mediator_->handleMessageFromView("errorLinkClicked", "https://err.example.test");
  const auto errorLinks = seen_.eventsOf("click", "errorLink");
  ASSERT_EQ(errorLinks.size(), 1u);
  EXPECT_EQ(errorLinks[0].extra.at("event.error_code"), "205");
}

TEST_F(PageMessagesTest, OpenLudLaunchesOnlyAfterAProductErrorAndOtherwiseMovesToTheLaunch) {
  // In PRODUCT_INSTALL_ERROR, openLUD launches and neither sends survey data nor changes state. In
  // WAITING_TO_LAUNCH_LUD it sends the survey data once, moves to LAUNCH_LUD, reports an open
  // click and does not launch again.
  wm_->setCurrentState(PRODUCT_INSTALL_ERROR);
  mediator_->handleMessageFromView("openLUD", "");
  EXPECT_EQ(seen_.count("lud.launch"), 1);
  EXPECT_EQ(seen_.count("survey.sendSurveyData"), 0);
  EXPECT_EQ(wm_->getCurrentState(), PRODUCT_INSTALL_ERROR);

  wm_->setCurrentState(WAITING_TO_LAUNCH_LUD);
  mediator_->handleMessageFromView("openLUD", "");
  EXPECT_EQ(seen_.count("lud.launch"), 1);
  EXPECT_EQ(seen_.count("survey.sendSurveyData"), 1);
  EXPECT_EQ(wm_->getCurrentState(), LAUNCH_LUD);
  EXPECT_EQ(seen_.eventsOf("click", "open").size(), 1u);
}

TEST_F(PageMessagesTest, WelcomeContinueStartsSignInOnlyWhenElevationSucceeds) {
  mediator_->translations["lui.common.continue"] = "Continue";
  wm_->setCurrentState(SHOWING_WELCOME_SCREEN);
  gateway_->elevationGranted = false;
  apptest::CallbackCapture log;
  // When elevation is refused, the welcome screen stays and an error is logged. Both attempts
  // still init the gateway and report a continue click carrying the fixed GUID, the subcategory
  // and the translated label.
  mediator_->handleMessageFromView("welcomeContinue", "");
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_WELCOME_SCREEN);
  EXPECT_TRUE(log.contains("User cancelled on elevation permission.", zuvu::LOG_LEVEL_ERROR));

  gateway_->elevationGranted = true;
  mediator_->handleMessageFromView("welcomeContinue", "");
  EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
  EXPECT_EQ(seen_.count("InitMessageGateway"), 2);
  const auto clicks = seen_.eventsOf("click", "continue");
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].contextGuid, "bosk-welcome-continue-clicked");
  EXPECT_EQ(clicks[0].subcategory, "Elevation+SSO");
  EXPECT_EQ(clicks[0].value, "Continue");
}

TEST_F(PageMessagesTest, PrivacyConsentAndSurveyAndCarouselMessages) {
  ctx_->locale = "de_DE";
  ctx_->userProfile = std::make_unique<SignedInProfile>(&record_);
  mediator_->translations["lui.common.continue"] = "Weiter";
  // The message's data is ignored. The consent event is built from the translated label, the
  // locale and the profile's ID, and the state moves to GDPR_SCREEN_SHOWN.
  mediator_->handleMessageFromView("gdprConfirmed", "ignored");
  ASSERT_EQ(seen_.consentEvents.size(), 1u);
  const std::map<std::string, std::string> consent = {
      {"consentButtonLabel", "Weiter"}, {"locale", "de_DE"}, {"orvixID", "user@example.test"}};
  EXPECT_EQ(seen_.consentEvents[0], consent);
  EXPECT_EQ(wm_->getCurrentState(), GDPR_SCREEN_SHOWN);

  // Survey messages pass their data to the survey manager. All questions answered sets state 4,
  // and summaryContinueClicked shows the carousel only in an in-app installer.
  mediator_->handleMessageFromView("surveyRendered", "{\"a\":1}");
  mediator_->handleMessageFromView("surveyAction", "{\"b\":2}");
  mediator_->handleMessageFromView("surveyAllQuestionsAnswered", "");
  mediator_->handleMessageFromView("summaryContinueClicked", "");
  EXPECT_EQ(seen_.count("survey.render:{\"a\":1}"), 1);
  EXPECT_EQ(seen_.count("survey.action:{\"b\":2}"), 1);
  EXPECT_EQ(seen_.count("survey.setSurveyState:4"), 1);
  // Not an in-app installer: no carousel.
  EXPECT_EQ(seen_.count("onboarding.show"), 0);
  ctx_->configXml.setValue("isInAppInstaller", "true");
  mediator_->handleMessageFromView("summaryContinueClicked", "");
  EXPECT_EQ(seen_.count("onboarding.show"), 1);
}

}  // namespace
}  // namespace uitest

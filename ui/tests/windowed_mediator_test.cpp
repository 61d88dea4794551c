/*
 * Drives the windowed mediator through a recording host and records what it does. The tests cover
 * which view messages are relayed to the child process, what documentReady and documentExpired
 * start, how the initialize data, window title and localized URLs come from translations and
 * configuration, and what dialogs do to the window. Every check reads seen_ or the workflow
 * manager's current UI action.
 */
#include <gtest/gtest.h>

#include "app/context/application_context.h"
#include "app/workflow/workflow_state.h"
#include "ui/tests/ui_test_support.h"

namespace uitest {
namespace {

class WindowedMediatorTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    mediator_ = makeWindowed();
  }
  ui::ViewMediatorUI* mediator_ = nullptr;
};

// A view message is relayed, with fromView true and the UI action untouched, only in administrator
// states such as DOWNLOADING_QIR and INSTALLING_OLU when the process is not root; in any other
// case it is handled here and sets the retry action.
TEST_F(WindowedMediatorTest, WorkflowMessagesGoToTheChildExactlyInAdministratorStatesWhenNotRoot) {
  struct Case {
    int32_t state;
    bool root;
    bool relayed;
  };
  for (const Case& c : {Case{DOWNLOADING_QIR, false, true}, Case{INSTALLING_OLU, false, true},
                        Case{DOWNLOADING_QIR, true, false}, Case{SHOW_MAIN_SCREEN, false, false}}) {
    // Cleared so each case counts only its own relay.
    seen_.relays.clear();
    ctx_->isAdmin = c.root;
    wm_->setCurrentState(c.state);
    // A known starting action shows whether the message was handled here, which changes it to
    // retry, or relayed, which leaves it as is.
    wm_->setCurrentUIAction(kUIActionDialogShown);
    mediator_->handleMessageFromView("retryClicked", "");
    if (c.relayed) {
      ASSERT_EQ(seen_.relays.size(), 1u);
      EXPECT_EQ(seen_.relays[0].name, "retryClicked");
      EXPECT_TRUE(seen_.relays[0].fromView);
      EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionDialogShown);
    } else {
      EXPECT_TRUE(seen_.relays.empty()) << c.state << " root " << c.root;
      EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry);
    }
  }
}

TEST_F(WindowedMediatorTest, OpenersSurveyAndSummaryMessagesAreNeverRelayed) {
  // A state that would relay other messages, so each name below is shown to stay local.
  wm_->setCurrentState(DOWNLOADING_QIR);
  for (const char* name : {"openurl", "openFileURL", "openTaskManager", "editLocationClicked", "surveyRendered",
                           "surveyAction", "surveyAllQuestionsAnswered", "summaryContinueClicked", "logMessage",
                           "documentExpired", "topNavDoubleClick"})
    mediator_->handleMessageFromView(name, "https://x.example.test/");
  // Of the eleven names, the expected effects are one opened URL, one task manager, one launch,
  // survey state 4 and one zoom; the rest leave none of these traces.
  EXPECT_TRUE(seen_.relays.empty());
  EXPECT_EQ(seen_.openedUrls.size(), 1u);  // the file address is the browser rule's to refuse
  EXPECT_EQ(seen_.count("openTaskManager"), 1);
  EXPECT_EQ(seen_.count("lud.launch"), 1);
  EXPECT_EQ(seen_.count("survey.setSurveyState:4"), 1);
  EXPECT_EQ(seen_.count("zoomMainWindow"), 1);
}

TEST_F(WindowedMediatorTest, DocumentReadyStartsTheWorkflowAndDocumentExpiredOnlyReinitialises) {
  // documentReady starts the workflow once and posts initialize, then the spinner, in that order.
  // It shows the window with the translated title and sends one service event and one success
  // event of the binary subtype.
  mediator_->handleMessageFromView("documentReady", "");
  EXPECT_EQ(counting_->starts, 1);
  ASSERT_EQ(seen_.page.size(), 2u);
  EXPECT_EQ(seen_.page[0].name, "initialize");
  EXPECT_EQ(seen_.page[1].name, "showSpinnerScreen");
  EXPECT_EQ(seen_.count("showWindow:Dazuz Udurod"), 1);
  EXPECT_EQ(seen_.serviceEvents, std::vector<std::string>{"bosk-ui-launch"});
  ASSERT_EQ(seen_.eventsOf("success", "binary").size(), 1u);
  EXPECT_EQ(seen_.eventsOf("success", "binary")[0].subcategory, "Boot Strap");

  // documentExpired posts reinitialize and shows the window again, but does not start the workflow
  // a second time.
  mediator_->handleMessageFromView("documentExpired", "");
  EXPECT_EQ(counting_->starts, 1);
  EXPECT_EQ(seen_.pageNamed("reinitialize").size(), 1u);
  EXPECT_EQ(seen_.count("showWindow:Dazuz Udurod"), 2);
}

TEST_F(WindowedMediatorTest, InitializeDataAndTitleComeFromTheTranslationsAndTheConfiguration) {
  ctx_->configXml.setValue("productName", "Pixel Studio");
  ctx_->configXml.setValue("sapCode", "pxs");
  ctx_->locale = "en_GB";
  host_->dpiRatio = 2.0;
  std::string title;
  Json::Value data;
  // getInitializeData fills title as a side effect and returns page JSON.
  ASSERT_TRUE(ui::parsePageJson(mediator_->getInitializeData(title), data));
  EXPECT_EQ(title, "Dazuz Udurod");
  EXPECT_EQ(data["applicationName"], Json::Value("Pixel Studio"));
  // The product code is upper-cased.
  EXPECT_EQ(data["sapCode"], Json::Value("PXS"));
  EXPECT_EQ(data["platform"], Json::Value("mac"));
  // Some flags are the strings "true" and "false" while others are JSON booleans, so each
  // expectation uses the type the data carries.
  EXPECT_EQ(data["isHighDpi"], Json::Value("true"));
  EXPECT_EQ(data["locale"], Json::Value("en_GB"));
  EXPECT_EQ(data["isTestWorkflow"], Json::Value("false"));
  EXPECT_EQ(data["autoDeleteAfterInstall"], Json::Value("true"));
  EXPECT_EQ(data["isLUDOnly"], Json::Value(false));
  EXPECT_EQ(data["inAppInstaller"], Json::Value(false));
  EXPECT_EQ(data["surveyTestFlag"], Json::Value(false));
  EXPECT_EQ(data["isWebview2"], Json::Value("false"));
  // No translation text has been set yet, so the map is absent.
  EXPECT_TRUE(data["localizationStringMap"].isNull());

  ctx_->configXml.setValue("isInAppInstaller", "true");
  // In-app installer plus ESD mode changes the title and turns auto-delete off.
  ctx_->installerMode = kInstallerModeEsd;
  EXPECT_TRUE(ui::parsePageJson(mediator_->getInitializeData(title), data));
  EXPECT_EQ(title, "Orvix Pixel Studio");
  EXPECT_EQ(data["autoDeleteAfterInstall"], Json::Value("false"));

  // The text begins with a comment line, which setTranslationText accepts. Every {appName} in the
  // title is replaced, not just the first.
  mediator_->setTranslationText(
      "// translations\n{\"lui.window.title.inAppInstaller\":\"Installing {appName} ({appName})\",\"k\":\"v\"}");
  EXPECT_TRUE(ui::parsePageJson(mediator_->getInitializeData(title), data));
  EXPECT_EQ(title, "Installing Pixel Studio (Pixel Studio)");
  EXPECT_EQ(data["localizationStringMap"]["k"], Json::Value("v"));
  EXPECT_EQ(mediator_->getLocalizedString("k"), "v");
  EXPECT_EQ(mediator_->getLocalizedString("missing"), "");
}

// The translations write the product name's placeholder both ways; the window title reads
// the name with either.
TEST_F(WindowedMediatorTest, TheWindowTitleTakesTheProductNameForEitherPlaceholder) {
  // Both placeholders are replaced with the product name wherever they occur, and a title without
  // either is kept unchanged.
  ctx_->configXml.setValue("productName", "Pixel Studio");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{appName} Installer", "Pixel Studio Installer"},
      {"{0} Installer", "Pixel Studio Installer"},
      {"{0} and {appName}", "Pixel Studio and Pixel Studio"},
      {"Installer", "Installer"},
  };
  for (const auto& [translation, expected] : cases) {
    Json::Value translations(Json::objectValue);
    translations["lui.window.title"] = translation;
    // Each case replaces the whole translation text, so earlier cases leave nothing behind.
    mediator_->setTranslationText(ui::compactJson(translations));
    std::string title;
    mediator_->getInitializeData(title);
    EXPECT_EQ(title, expected) << translation;
  }
}

TEST_F(WindowedMediatorTest, LocalizedUrlsTakeTheStageKeyAndTheProductCode) {
  ctx_->configXml.setValue("sapCode", "pxs");
  // {productName} in a URL takes the upper-cased product code.
  mediator_->setTranslationText(R"({"lui.url.systemRequirements":"https://p/{productName}/req",
                                    "lui.url.systemRequirements.stage":"https://stage/{productName}"})");
  std::string title;
  mediator_->getInitializeData(title);
  EXPECT_EQ(mediator_->getLocalizedUrl("systemRequirements"), "https://p/PXS/req");
  // In the STG environment the ".stage" variant of the key wins, and the buttons data for 3
  // carries the same URL.
  ctx_->configXml.setEnvironment("STG");
  EXPECT_EQ(mediator_->getLocalizedUrl("systemRequirements"), "https://stage/PXS");
  EXPECT_EQ(mediator_->getButtonsData(3)["confirmActionUrl"], Json::Value("https://stage/PXS"));
}

TEST_F(WindowedMediatorTest, WindowMessagesLogTheirTextAndToastAnalyticsNeedJson) {
  apptest::CallbackCapture log;
  // The page's text is logged verbatim at trace level; format specifiers in it are not expanded.
  mediator_->handleMessageFromView("logMessage", "page says %s %n %d");
  EXPECT_TRUE(log.contains("page says %s %n %d", zuvu::LOG_LEVEL_TRACE));

  // Data that is not JSON is rejected with an error log, and no event is sent.
  mediator_->handleMessageFromView("sendToastAnalytics", "nope");
  EXPECT_TRUE(log.contains("Inside sendToastAnalytics, json data parsing FAILURE", zuvu::LOG_LEVEL_ERROR));
  mediator_->handleMessageFromView(
      "sendToastAnalytics",
      R"({"event.value":"v","event.type":"render","event.subType":"toast-x","content.action":"dismiss"})");
  const auto toast = seen_.eventsOf("render", "toast-x");
  ASSERT_EQ(toast.size(), 1u);
  EXPECT_EQ(toast[0].subcategory, "Boot Strap");
  EXPECT_EQ(toast[0].value, "v");
  EXPECT_EQ(toast[0].extra.at("content.action"), "dismiss");
  EXPECT_TRUE(log.contains("Inside sendToastAnalytics, Analytics posting SUCCESS", zuvu::LOG_LEVEL_INFO));

  mediator_->handleMessageFromView("luLogoClick", "");
  EXPECT_EQ(seen_.eventsOf("click", "lulogo").size(), 1u);
}

TEST_F(WindowedMediatorTest, DialogsComeToTheFrontAndQuittingDisablesTheCloseButton) {
  // An error alert first shows the main view and brings the application to the front.
  mediator_->showErrorAlert("k", 1, "205", "", "t", "", false, {}, "");
  EXPECT_EQ(seen_.count("showMainView"), 1);
  EXPECT_EQ(seen_.count("bringApplicationToFront"), 1);
  EXPECT_EQ(seen_.pageNamed("showErrorAlert").size(), 1u);

  // The quit confirmation hides the type 3 window before showing the main view again.
  mediator_->showQuitConfirmation();
  EXPECT_EQ(seen_.count("hideType3Window"), 1);
  EXPECT_EQ(seen_.count("showMainView"), 2);
  EXPECT_EQ(seen_.pageNamed("showQuitConfirmation").size(), 1u);

  // Confirming quit disables the close button and sets the quit action.
  mediator_->handleMessageFromView("quitConfirmationYesClicked", "{}");
  EXPECT_EQ(seen_.count("closeButton:off"), 1);
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionQuit);

  // Proxy credentials are passed on to the host unchanged.
  mediator_->setProxyCredentials("u", "p");
  EXPECT_EQ(seen_.count("setAuthProxy:u:p"), 1);
}

}  // namespace
}  // namespace uitest

// The bundle's main page in a real view: each message that changes what the user sees shows
// its screen with translated texts, the controls send the messages the installer expects, and
// no translation key ever reaches the screen. PAGE_SHOTS=<folder> saves a picture of each.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/tests/app_test_support.h"
#include "ui/window/tests/window_test_support.h"

namespace windowtest {
namespace {

// Path of the English translation file inside the test bundle. initializeData reads it to fill the
// page's string map, and the offline alert test reads it again to learn the addresses the notice
// links must open.
const char* const kTranslations = UI_TEST_BUNDLE_DIR "/Contents/Resources/translations/en_US.json";

std::string pageFileUrl() {
  gchar* uri = g_filename_to_uri(UI_TEST_BUNDLE_DIR "/Contents/Resources/resources/index.html", nullptr, nullptr);
  std::string out = uri;
  g_free(uri);
  return out;
}

// Builds the JSON text of the "initialize" message: the application name, the locale, and a string
// map. With withTranslations the map is the parsed translation file; without it the map stays an
// empty object, so the page gets no texts at all.
std::string initializeData(bool withTranslations, const char* locale = "en_US") {
  Json::Value init;
  init["applicationName"] = "Lumora";
  init["locale"] = locale;
  // Declared as an object so that an empty map is written as {} and not as null. The
  // no-translations tests depend on the page receiving an empty map.
  Json::Value strings(Json::objectValue);
  if (withTranslations) {
    std::ifstream file(kTranslations);
    std::stringstream text;
    text << file.rdbuf();
    // A file that fails to parse fails the test through a non-fatal EXPECT. The message is still
    // sent with whatever the reader left in the map.
    EXPECT_TRUE(Json::Reader().parse(text.str(), strings));
  }
  init["localizationStringMap"] = strings;
  // FastWriter writes compact JSON followed by a newline; the page receives that text unchanged as
  // the message's data.
  return Json::FastWriter().write(init);
}

// Visible texts of what is shown (the dialog over the screen when one is open).
const char* const kVisibleTexts = R"JS((function () {
  var box = document.getElementById(document.body.getAttribute("data-screen"));
  var out = [], walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    var element = walker.currentNode.parentElement, text = walker.currentNode.textContent.trim();
    if (text && element.getClientRects().length > 0) out.push(text);
  }
  return out.join("\n");
})())JS";

// The labels of the visible buttons of what is shown, in order.
const char* const kButtons = R"JS((function () {
  var box = document.getElementById(document.body.getAttribute("data-screen"));
  return Array.prototype.filter.call(box.querySelectorAll("button"), function (b) {
    return b.getClientRects().length > 0;
  }).map(function (b) { return b.textContent; }).join("|");
})())JS";

// Each test starts with the bundle's main page loaded into a sized, shown view, with the page's
// documentReady already received. Tests then call open() to send "initialize" before anything
// else.
class MainPageTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    if (IsSkipped()) return;
    // Sets the widget request and the view to the same 1000×680 and shows the view. kVisibleTexts
    // and kButtons count an element only when getClientRects finds boxes for it, and snapshots
    // need real geometry, so layout must happen.
    gtk_widget_set_size_request(parent_, 1000, 680);
    ASSERT_TRUE(view_.create(config(pageFileUrl())));
    view_.resize(1000, 680, 0, 0);
    view_.show();
    ASSERT_TRUE(loaded());
    // Messages are sent only after the page has reported documentReady, so none of them reach it
    // before it can answer.
    ASSERT_TRUE(pumpUntil([&] { return sent("documentReady"); }));
  }
  // Sends "initialize" and waits for the spinner screen the page shows once it has its texts. A
  // fatal ASSERT inside this helper returns only from open, not from the calling test.
  void open(bool withTranslations = true, const char* locale = "en_US") {
    send("initialize", initializeData(withTranslations, locale));
    ASSERT_TRUE(pumpUntil([&] { return screen() == "spinner"; }));
  }
  // Messages without a payload are sent with empty data, which the page reports back as e.g.
  // "retryClicked|".
  void send(const std::string& name, const std::string& data = "") { view_.sendMessageToView(name, data); }
  // Runs a script in the page and answers its result as text, so booleans compare as "true" or
  // "false". Scripts run only for their effect end in "0" to give a plain result.
  std::string js(const std::string& script) { return evaluate(view_.getWebView(), script); }
  // The body's data-screen attribute names the screen or dialog on show. kVisibleTexts and
  // kButtons also use that name as the element id to search.
  std::string screen() { return js("document.body.getAttribute('data-screen')"); }
  // Polls until the named screen is shown, with 10 as the limit passed to pumpUntil; it answers
  // false if the limit passes first.
  bool shows(const std::string& name) { return pumpUntil([&] { return screen() == name; }, 10); }
  // A recorded message counts when it equals the name or starts with the name plus "|". For
  // example, "welcomeContinue" matches "welcomeContinue|" and "welcomeContinue|{}" but not
  // "welcomeContinueLater|". A full "name|data" string can be matched the same way.
  bool sent(const std::string& message) {
    for (const auto& m : rec_.copy(&Recorded::messages))
      if (m == message || m.rfind(message + "|", 0) == 0) return true;
    return false;
  }
  // Answers an empty string when nothing was recorded, so it can be compared inside pumpUntil
  // before the first message arrives.
  std::string lastSent() {
    auto all = rec_.copy(&Recorded::messages);
    return all.empty() ? std::string() : all.back();
  }
  // The selector is placed inside double quotes in the script, so selectors written here use no
  // double quotes. Attribute values are left unquoted, as in input[value=Videos].
  void click(const std::string& selector) { js("document.querySelector(\"" + selector + "\").click(); 0"); }
  // A key pressed while no control has the focus (a focused button answers keys itself).
  void press(const std::string& key) {
    // Blurs the focused element first, so the keydown reaches the document's own handler and not a
    // focused button that would answer the key itself. The key name is placed inside single
    // quotes.
    js("if (document.activeElement) document.activeElement.blur(); document.dispatchEvent(new KeyboardEvent('keydown', {key: '" + key + "', bubbles: true})); 0");
  }
  // Fails when the visible text holds "lui.", the prefix of the translation keys in the data, or
  // "{", as left by an unfilled placeholder such as {appName}.
  void expectNoRawKey(const std::string& what) {
    const std::string texts = js(kVisibleTexts);
    EXPECT_EQ(texts.find("lui."), std::string::npos) << what << ":\n" << texts;
    EXPECT_EQ(texts.find('{'), std::string::npos) << what << ":\n" << texts;
  }
  // Does nothing unless PAGE_SHOTS names a folder. pumpFor(400) lets the page settle before the
  // visible region is captured to <folder>/<name>.png.
  void picture(const std::string& name) {
    const char* folder = std::getenv("PAGE_SHOTS");
    if (!folder) return;
    pumpFor(400);
    struct Shot {
      bool done = false;
      std::string file;
    } shot{false, std::string(folder) + "/" + name + ".png"};
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view_.getWebView()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          // snapshot_finish answers null when the capture failed; no file is written then, but the
          // wait below still ends.
          if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            cairo_surface_write_to_png(surface, s->file.c_str());
            cairo_surface_destroy(surface);
          }
          // Set on both paths so the pumpUntil below returns; waiting there keeps the stack-held
          // Shot alive until the callback has used it.
          s->done = true;
        },
        &shot);
    // Returns only after the callback set done or pumpUntil gave up.
    pumpUntil([&] { return shot.done; });
  }
};

// Each message that changes the screen must set data-screen to its screen and show that screen's
// translated title.
TEST_F(MainPageTest, EveryMessageThatChangesWhatTheUserSeesShowsItsScreenWithItsTitle) {
  open();
  const struct {
    const char* message;
    const char* data;
    const char* screen;
    const char* title;
  } cases[] = {
      {"showWelcomeScreen", R"({"showElevationInfo":true,"showLoginItemInfo":true,"showSSOInfo":true})", "welcome",
       "Welcome to Lumora"},
      {"showSpinnerScreen", "", "spinner", "Getting ready"},
      {"showZUZUScreen", "", "signin", "Sign in with your Orvix ID"},
      {"showSSOPollingScreen", R"({"showSigninHereOption":true})", "ssoPolling", "Continue in your browser"},
      {"showWebSSOPollingScreen", "", "ssoPolling", "Continue in your browser"},
      {"showGDPRScreen", R"({"showPIINotice":true})", "gdpr", "Your privacy"},
      {"showMainScreen", "", "progress", "Preparing the installation"},
      {"showReconnectScreen", "", "reconnect", "Reconnecting"},
      {"showResumeScreen", "", "resume", "Resuming"},
      {"showProgressScreen", "", "progress", "Installing Lumora"},
      {"showInstallComplete", "", "complete", "Lumora is installed"},
      {"showOnboardingSpinner", "", "onboarding", "Get to know Lumora"},
      {"showLaunchingScreen", "", "launching", "Opening Lumora"},
      {"showQuittingScreen", "", "quitting", "Quitting"},
      {"showLCTProgress", "", "lctProgress", "Collecting logs"},
      {"showLCTComplete", "", "lctComplete", "Logs sent"},
      {"showProxyAlert", "", "proxy", "Sign in to your proxy server"},
      {"showLCTQuitConfirm", "", "lctQuit", "Logs are being collected"},
  };
  // The cases run one after another from whatever the previous case showed, so each screen is also
  // reached from another screen and not only from the spinner.
  for (const auto& c : cases) {
    send(c.message, c.data);
    ASSERT_TRUE(shows(c.screen)) << c.message << " shows " << screen();
    // querySelector('h1, h2') takes the first heading of either level in document order inside the
    // screen's element.
    EXPECT_EQ(js("document.getElementById('" + std::string(c.screen) + "').querySelector('h1, h2').textContent"),
              c.title)
        << c.message;
    expectNoRawKey(c.message);
    picture(c.screen);
  }
}

// The welcome notes follow the data's flags. Here elevation and SSO are on and the login-item note
// is off, so "login item" must not appear.
TEST_F(MainPageTest, WelcomeShowsTheNotesItsDataAsksForAndEnterAndEscapeDoWhatItsButtonsDo) {
  open();
  send("showWelcomeScreen", R"({"showElevationInfo":true,"showLoginItemInfo":false,"showSSOInfo":true})");
  ASSERT_TRUE(shows("welcome"));
  const std::string texts = js(kVisibleTexts);
  EXPECT_NE(texts.find("administrator"), std::string::npos) << texts;
  EXPECT_NE(texts.find("web browser"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("login item"), std::string::npos) << texts;
  EXPECT_EQ(js(kButtons), "Quit|Continue");
  // The default control starts with the focus. press() then blurs it, so the Enter below checks
  // that the page itself maps Enter to Continue.
  EXPECT_EQ(js("document.activeElement.textContent"), "Continue");  // the default control has the focus
  press("Enter");
  ASSERT_TRUE(pumpUntil([&] { return sent("welcomeContinue"); }));
  press("Escape");
  // Escape on the welcome screen sends what its Quit sends.
  ASSERT_TRUE(pumpUntil([&] { return sent("cancelButtonClicked"); }));
}

// Checks what the progress screen shows and that the bar width stays within 0..100.
TEST_F(MainPageTest, ProgressShowsTitleDescriptionTimeLeftAndStaysWithin0To100) {
  open();
  send("showProgressScreen");
  ASSERT_TRUE(shows("progress"));
  const struct {
    const char* data;
    const char* percent;
    const char* title;
    const char* description;
    const char* time;
  } cases[] = {
      {R"({"progress":"12.500000","progressTitle":"lui.installation.title","progressDescription":"lui.installation.desc.init","minutesLeftMin":"0","minutesLeftMax":"0"})",
       "12 %", "Installing Lumora", "Starting the installation…", "Estimating time remaining…"},
      {R"({"progress":"55.000000","progressTitle":"lui.installation.title.product","progressDescription":"lui.installation.desc.product","minutesLeftMin":"2","minutesLeftMax":"4"})",
       "55 %", "Installing your apps", "Installing your app…", "About 2–4 minutes remaining"},
      // Out of range or not a number: the bar never leaves 0..100.
      {R"({"progress":"140.000000","minutesLeftMin":"2","minutesLeftMax":"4"})", "100 %", "Installing your apps",
       "Installing your app…", "About 2–4 minutes remaining"},
      {R"({"progress":"-3"})", "0 %", "Installing your apps", "Installing your app…", "Estimating time remaining…"},
      {R"({"progress":"abc"})", "0 %", "Installing your apps", "Installing your app…", "Estimating time remaining…"},
  };
  for (const auto& c : cases) {
    send("updateProgress", c.data);
    // Waits on the percent text because updateProgress is handled asynchronously; once it matches,
    // the other fields are read directly. For example, "140.000000" shows "100 %". That case
    // carries no title or description, so the texts of the case before stay. "-3" and "abc" show
    // "0 %", and with no minutes the time reads "Estimating time remaining…".
    ASSERT_TRUE(pumpUntil([&] { return js("progressPercent.textContent") == c.percent; }, 10)) << c.data;
    EXPECT_EQ(js("progressTitle.textContent"), c.title) << c.data;
    EXPECT_EQ(js("progressDescription.textContent"), c.description) << c.data;
    EXPECT_EQ(js("progressTime.textContent"), c.time) << c.data;
    // The bar's inline width is parsed as a number of percent and must lie between 0 and 100 for
    // every case, including the out-of-range ones.
    const std::string width = js("parseFloat(barFill.style.width)");
    EXPECT_GE(std::stod(width), 0) << c.data;
    EXPECT_LE(std::stod(width), 100) << c.data;
  }
  // Sets the progress to 92 before the toast is asked for, then checks that the toast is shown.
  send("updateProgress", R"({"progress":"92.000000","progressTitle":"lui.installation.title.product","progressDescription":"lui.installation.desc.complete","minutesLeftMin":"0","minutesLeftMax":"2"})");
  send("showInstallCompleteToast");
  ASSERT_TRUE(pumpUntil([&] { return js("toast.hidden") == "false"; }));
  // Showing the toast also sends sendToastAnalytics to the installer.
  ASSERT_TRUE(pumpUntil([&] { return sent("sendToastAnalytics"); }));
  expectNoRawKey("toast");
  picture("progress-toast");
}

// Each alert shows exactly the buttons its buttonsData names, and pressing one sends its action.
// Afterwards the covered welcome screen is back.
TEST_F(MainPageTest, AnAlertOffersExactlyTheButtonsOfItsDataAndEachSendsItsAction) {
  open();
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  const struct {
    const char* buttonsData;
    const char* lctData;
    const char* buttons;
    const char* press;  // label of the button pressed
    const char* message;
  } cases[] = {
      {R"({"primaryButtonStr":"retry","primaryButtonActionStr":"onConfirm","secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})",
       R"({"enableLct":false,"lctConsentPrechecked":true})", "Quit installation|Try again", "Try again", "retryClicked|"},
      {R"({"primaryButtonStr":"retry","primaryButtonActionStr":"onConfirm","secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})",
       R"({"enableLct":false,"lctConsentPrechecked":true})", "Quit installation|Try again", "Quit installation",
       "cancelButtonClicked|"},
      // Set 6: no second button text, so one button.
      {R"({"primaryButtonStr":"continue","primaryButtonActionStr":"onConfirm","secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})",
       R"({"enableLct":false,"lctConsentPrechecked":false})", "Continue", "Continue", "retryClicked|"},
      // Set 0 with the log collector offered and ticked: quitting sends the consent.
      {R"({"primaryButtonStr":"quitInstallation","primaryButtonActionStr":"onQuit","secondaryButtonActionStr":"onQuit","showQuitConfirm":"false"})",
       R"({"enableLct":true,"lctConsentPrechecked":true})", "Quit installation", "Quit installation",
       R"(quitConfirmationYesClicked|{"lctConsentValue":true})"},
      // A button name no translation has still reads as a plain word.
      {R"({"primaryButtonStr":"frobnicate","primaryButtonActionStr":"onConfirm","secondaryButtonStr":"quit","secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})",
       R"({"enableLct":false,"lctConsentPrechecked":false})", "Quit|Continue", "Continue", "retryClicked|"},
  };
  for (const auto& c : cases) {
    // Fixed error fields with each case's buttonsData and lctData spliced in as raw JSON.
    // "notAFix" in errorFixes is a fix name with no text; expectNoRawKey checks that it does not
    // appear as a key.
    const std::string data = std::string(R"({"errorType":"lui.error.generic.serverUnreachable","errorTitle":"lui.error.generic.serverUnreachable.title","errorCode":"206","errorParam":"","moreInfoLink":"","appendParamsAtEnd":"false","appendChatClientLink":"true","buttonsData":)") +
                             c.buttonsData + R"(,"errorFixes":["checkFirewall","notAFix"],"lctData":)" + c.lctData + "}";
    send("showErrorAlert", data);
    ASSERT_TRUE(shows("error")) << c.buttonsData;
    EXPECT_EQ(js(kButtons), c.buttons) << c.buttonsData;
    EXPECT_EQ(js("errorTitle.textContent"), "Can't connect to Orvix");
    EXPECT_NE(js(kVisibleTexts).find("Error code: 206"), std::string::npos);
    // The log-collection box is shown exactly when the case's lctData has "enableLct":true.
    EXPECT_EQ(js("errorLct.hidden"), std::string(c.lctData).find("\"enableLct\":true") != std::string::npos ? "false" : "true");
    expectNoRawKey(c.buttonsData);
    picture("error");
    // Finds the alert button whose label equals the case's press text and clicks the first such
    // button.
    js("Array.prototype.filter.call(document.querySelectorAll('#errorButtons button'), function (b) { return b.textContent === '" +
       std::string(c.press) + "'; })[0].click(); 0");
    // Compares the last message, not just any, so an earlier case's identical message cannot
    // satisfy this case.
    ASSERT_TRUE(pumpUntil([&] { return lastSent() == c.message; })) << c.buttonsData << " sent " << lastSent();
    EXPECT_EQ(screen(), "welcome") << c.buttonsData;  // the alert closes over the screen it covered
  }
  // A confirmation that opens a page first: the address, then the quit.
  send("showErrorAlert",
       R"({"errorType":"lui.error.init.compatibility.product.generic","buttonsData":{"primaryButtonStr":"systemReq","primaryButtonActionStr":"onConfirm","secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit","confirmActionUrl":"https://example.invalid/req","showQuitConfirm":"false"},"lctData":{"enableLct":false,"lctConsentPrechecked":false}})");
  // This alert's primary button has a confirmActionUrl and the system-requirements label.
  ASSERT_TRUE(shows("error"));
  EXPECT_EQ(js(kButtons), "Quit installation|System requirements");
  // The primary button is clicked by class; it must send openurl with the confirm address as well
  // as quitConfirmationYesClicked.
  click("#errorButtons .primary");
  ASSERT_TRUE(pumpUntil([&] { return sent("quitConfirmationYesClicked"); }));
  EXPECT_TRUE(sent("openurl|https://example.invalid/req"));
}

// The quit confirmation shows translated feedback options. Escape goes back; choosing an option,
// typing a reason and ticking consent sends them.
TEST_F(MainPageTest, QuitConfirmationSendsTheChosenFeedbackAndConsentOrGoesBack) {
  open();
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  const std::string quit =
      R"({"isMessageFromNative":"true","showQuitConfirmationFeedback":true,"feedbackOptions":["InstallDifferentApp","ChangedMind","SomethingElse"],"lctData":{"enableLct":true,"lctConsentPrechecked":false}})";
  // feedbackOptions holds option names; the page shows each as a translated label, in the order
  // given.
  send("showQuitConfirmation", quit);
  ASSERT_TRUE(shows("quit"));
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#feedbackOptions label'), function (l) { return l.textContent; }).join('|')"),
            "I want to install a different app|I changed my mind|Something else");
  expectNoRawKey("quit");
  picture("quit");
  // Escape keeps installing.
  press("Escape");
  // quitConfirmationNoClicked is sent, and the dialog closes back onto the welcome screen it
  // covered.
  ASSERT_TRUE(pumpUntil([&] { return sent("quitConfirmationNoClicked"); }));
  EXPECT_TRUE(shows("welcome"));

  send("showQuitConfirmation", quit);
  ASSERT_TRUE(shows("quit"));
  // Choosing SomethingElse reveals the free-text box.
  click("#feedbackOptions input[value=SomethingElse]");
  EXPECT_EQ(js("feedbackText.hidden"), "false");
  js("feedbackText.value = 'too big'; quitLctBox.checked = true; 0");
  click("#quitYes");
  ASSERT_TRUE(pumpUntil([&] { return sent("quitConfirmationYesClicked"); }));
  // feedback is itself a JSON string inside the JSON data, hence its escaped quotes;
  // lctConsentValue follows the ticked box.
  EXPECT_EQ(lastSent(),
            R"(quitConfirmationYesClicked|{"feedback":"{\"feedbackOption\":\"SomethingElse\",\"feedbackText\":\"too big\"}","lctConsentValue":true})");
}

// The quote in the password checks that the credentials are JSON-escaped. After sending, the
// password field is emptied and the spinner behind the dialog is shown again.
TEST_F(MainPageTest, ProxyDialogSendsTheCredentialsAndForgetsThePassword) {
  open();
  send("showSpinnerScreen");
  send("showProxyAlert");
  ASSERT_TRUE(shows("proxy"));
  js("proxyUser.value = 'ann'; proxyPassword.value = 'p\"w'; proxyRemember.checked = true; 0");
  press("Enter");
  ASSERT_TRUE(pumpUntil([&] { return sent("proxyAlertLoginButtonClicked"); }));
  EXPECT_EQ(lastSent(), R"(proxyAlertLoginButtonClicked|{"userName":"ann","password":"p\"w","rememberMe":true})");
  EXPECT_EQ(js("proxyPassword.value"), "");
  EXPECT_TRUE(shows("spinner"));
}

// The proxy dialog says the proxy refused the credentials when the installer says so, and then
// keeps the name and asks for the password again; back for another request's challenge after
// credentials were sent, it says nothing of a refusal.
TEST_F(MainPageTest, ProxyDialogSaysRefusedWhenTheInstallerSaysSo) {
  // Runs the dialog three times: with no data, refused, and not refused. Every round ends by
  // sending credentials, so only the first round finds the name empty.
  open();
  const struct {
    const char* data;
    bool refused;
  } cases[] = {
      {"", false},
      {R"({"credentialsRefused":true})", true},
      {R"({"credentialsRefused":false})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    send("showSpinnerScreen");
    send("showProxyAlert", c.data);
    ASSERT_TRUE(shows("proxy"));
    // The refusal note is visible only with credentialsRefused true. Focus then goes to the
    // password, since the kept name needs no retyping; otherwise focus goes to the name field.
    EXPECT_EQ(js("proxyRefused.hidden"), c.refused ? "false" : "true");
    EXPECT_EQ(js("document.activeElement.id"), c.refused ? "proxyPassword" : "proxyUser");
    if (c.refused) {
      EXPECT_EQ(js("proxyRefused.textContent"),
                "The proxy server did not accept that name and password. Check them and try again.");
    }
    // sent() is false only in the first round; after any sending the dialog keeps "ann" as the
    // name.
    EXPECT_EQ(js("proxyUser.value"), sent("proxyAlertLoginButtonClicked") ? "ann" : "");
    js("proxyUser.value = 'ann'; proxyPassword.value = 'pw'; 0");
    press("Enter");
    ASSERT_TRUE(pumpUntil([&] { return sent("proxyAlertLoginButtonClicked"); }));
  }
}

// Keys as the window system sends them to the view: Tab and Shift+Tab (a key of its own) go
// round the controls of what is shown, each way; on a check box Space toggles it and Enter
// presses the dialog's default control.
TEST_F(MainPageTest, RealKeysGoRoundTheControlsAndEnterOnACheckBoxPressesTheDefault) {
  // Uses key events sent through the GTK window, not synthetic DOM events.
  open();
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  GtkWidget* web = view_.getWebView();
  // The web view must hold GTK focus, or pressKey's events would not reach the page.
  gtk_widget_grab_focus(web);
  // Buttons here have no id, so their label names them.
  const char* const kFocused = "document.activeElement.id || document.activeElement.textContent";
  const struct {
    guint keyval;
    GdkModifierType state;
    const char* focused;
  } steps[] = {
      {GDK_KEY_Tab, GdkModifierType(0), "Quit"},                  // round from the last control
      {GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK, "Continue"},         // round back from the first
      {GDK_KEY_ISO_Left_Tab, GDK_SHIFT_MASK, "Quit"},
      {GDK_KEY_Tab, GdkModifierType(0), "Continue"},
  };
  // Continue, the last control, holds the focus at the start, so the first Tab wraps round to
  // Quit.
  ASSERT_EQ(js(kFocused), "Continue");
  for (const auto& step : steps) {
    pressKey(window_, step.keyval, step.state);
    EXPECT_TRUE(pumpUntil([&] { return js(kFocused) == step.focused; }, 10))
        << gdk_keyval_name(step.keyval) << ": " << js(kFocused);
  }

  send("showSpinnerScreen");
  send("showProxyAlert");
  ASSERT_TRUE(shows("proxy"));
  // The name and password are filled and the focus is put on the check box, so Space must toggle
  // it and Return must still press the dialog's default login.
  js("proxyUser.value = 'ann'; proxyPassword.value = 'pw'; proxyRemember.focus(); 0");
  pressKey(window_, GDK_KEY_space);
  EXPECT_TRUE(pumpUntil([&] { return js("proxyRemember.checked") == "true"; }, 10));
  pressKey(window_, GDK_KEY_Return);
  ASSERT_TRUE(pumpUntil([&] { return sent("proxyAlertLoginButtonClicked"); }, 10));
  EXPECT_EQ(lastSent(), R"(proxyAlertLoginButtonClicked|{"userName":"ann","password":"pw","rememberMe":true})");
}

// The survey is loaded before the complete screen is shown, and is rendered when that screen
// appears.
TEST_F(MainPageTest, InstallCompleteRunsTheQuestionnaireAndOpensTheApp) {
  open();
  send("loadSurvey",
       R"({"data":{"questions":[{"id":"goal","intentCategory":"Goals","title":"What first?","options":["Photos","Videos"]}]},"error":"false"})");
  send("showInstallComplete");
  ASSERT_TRUE(shows("complete"));
  ASSERT_TRUE(pumpUntil([&] { return sent("surveyRendered"); }));
  EXPECT_EQ(js("surveyQuestion.textContent"), "What first?");
  expectNoRawKey("complete");
  click("#surveyOptions input[value=Videos]");
  picture("complete");
  click("#surveyNext");
  ASSERT_TRUE(pumpUntil([&] { return sent("surveyAllQuestionsAnswered"); }));
  // An answer is sent with its question's intentCategory and the chosen option as data.
  EXPECT_TRUE(sent(R"(surveyAction|{"type":"Answered","intentCategory":"Goals","data":"Videos"})"));
  EXPECT_EQ(js("surveyThanks.hidden"), "false");
  // Once all questions are answered, Enter presses the open-the-app control, which sends openLUD.
  press("Enter");
  ASSERT_TRUE(pumpUntil([&] { return sent("openLUD"); }));

  // A questionnaire that could not be fetched leaves only the button.
  send("loadSurvey", R"({"data":{},"error":"true"})");
  // A fetch error ("error":"true") hides the survey and leaves only the button.
  ASSERT_TRUE(pumpUntil([&] { return js("document.getElementById('survey').hidden") == "true"; }));
}

// loadOnboarding itself switches to the onboarding screen and shows the first card.
TEST_F(MainPageTest, OnboardingCardsStepForwardAndBack) {
  open();
  send("loadOnboarding", R"({"data":{"cards":[{"id":1,"title":"Edit","description":"Fix photos"},{"id":2,"title":"Share","description":"Send them"}]},"error":"false"})");
  ASSERT_TRUE(shows("onboarding"));
  EXPECT_EQ(js("cardTitle.textContent"), "Edit");
  picture("onboarding");
  click("#cardNext");
  // The click runs inside the script, so the next card is read without waiting.
  EXPECT_EQ(js("cardTitle.textContent"), "Share");
  // On the last card the Next control is hidden, and an onboardingAction is reported.
  EXPECT_EQ(js("cardNext.hidden"), "true");
  ASSERT_TRUE(pumpUntil([&] { return sent("onboardingAction"); }));
  click("#onboardingOpen");
  ASSERT_TRUE(pumpUntil([&] { return sent("openLUD"); }));
}

// With an empty string map, every screen must show no keys and the error texts must be empty
// rather than untranslated.
TEST_F(MainPageTest, WithoutTranslationsNoKeyReachesTheScreen) {
  open(false);
  send("showWelcomeScreen", R"({"showElevationInfo":true})");
  ASSERT_TRUE(shows("welcome"));
  expectNoRawKey("welcome");
  send("showErrorAlert",
       R"({"errorType":"lui.error.unknown","errorTitle":"lui.error.unknown.title","buttonsData":{"primaryButtonStr":"retry","primaryButtonActionStr":"onConfirm","showQuitConfirm":"true"},"lctData":{}})");
  ASSERT_TRUE(shows("error"));
  expectNoRawKey("error");
  // Nothing of the page's own stands in: no text at all rather than an untranslated one.
  EXPECT_EQ(js("errorText.textContent"), "");
  EXPECT_EQ(js("errorTitle.textContent"), "");
  send("showProgressScreen");
  // Both keys here have no text in the empty map; the progress screen must still show neither key.
  send("updateProgress", R"({"progress":"30","progressTitle":"lui.installation.title","progressDescription":"lui.installation.desc.lud"})");
  ASSERT_TRUE(shows("progress"));
  expectNoRawKey("progress");
}

}  // namespace
}  // namespace windowtest

namespace windowtest {
namespace {

// A locale whose map lacks most keys: the lang attribute follows the locale with "-" for "_".
// Missing texts fall back to the window title or the general text of their kind, or stay empty.
// Each missing key is logged once.
TEST_F(MainPageTest, AKeyAnotherLocaleLacksNeverShowsAsAKey) {
  // Created before the messages, so the page's log lines from here on are captured.
  apptest::CallbackCapture capture;
  send("initialize",
       R"({"applicationName":"Lumora","locale":"fr_FR","localizationStringMap":{"lui.welcome.desc":"Bienvenue","lui.window.title":"Installation de {appName}","lui.error.generic":"Erreur.","lui.common.continue":"Continuer"}})");
  ASSERT_TRUE(shows("spinner"));
  EXPECT_EQ(js("document.documentElement.lang"), "fr-FR");
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  EXPECT_EQ(js("welcome.querySelector('.lead').textContent"), "Bienvenue");
  // A title the locale lacks reads as the locale's window title; other texts as the general
  // text of their kind, or nothing: never a text of the page's own.
  EXPECT_EQ(js("welcome.querySelector('h1').textContent"), "Installation de Lumora");
  EXPECT_EQ(js("welcome.querySelector('[data-cancel]').textContent"), "");
  expectNoRawKey("welcome");
  send("showErrorAlert",
       R"({"errorType":"lui.error.unknown","errorCode":"206","buttonsData":{"primaryButtonStr":"frobnicate","primaryButtonActionStr":"onConfirm"},"lctData":{}})");
  ASSERT_TRUE(shows("error"));
  // The unknown error type falls back to the locale's general error text.
  EXPECT_EQ(js("errorText.textContent"), "Erreur.");
  // "frobnicate" has no text, so the primary button reads as the locale's Continue.
  EXPECT_EQ(js(kButtons), "Continuer");
  EXPECT_EQ(js("errorCode.textContent"), "");
  // Each missing key is logged once, however often it is asked for.
  send("reinitialize",
       R"({"applicationName":"Lumora","locale":"fr_FR","localizationStringMap":{"lui.welcome.desc":"Bienvenue"}})");
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  // Waits for the first log line, pumps more so any repeats arrive, then counts exact matches; the
  // count must be 1.
  ASSERT_TRUE(pumpUntil([&] { return capture.find("No text for lui.common.quit"); }, 10));
  pumpFor(200);
  int logged = 0;
  for (const auto& line : capture.lines()) logged += line.message == "No text for lui.common.quit";
  EXPECT_EQ(logged, 1);
}

// A dialog takes the keyboard and the pointer from the screen behind it, and gives them back.
TEST_F(MainPageTest, TheScreenBehindADialogTakesNoInput) {
  // While each dialog is open, nothing behind it can take focus; after Escape, focus can return to
  // the welcome screen.
  open();
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  // Tries to focus the welcome screen's cancel control and answers whether it got the focus.
  const std::string focusBehind =
      "welcome.querySelector('[data-cancel]').focus(); document.activeElement === welcome.querySelector('[data-cancel]')";
  const char* dialogs[][2] = {
      {"showQuitConfirmation",
       R"({"showQuitConfirmationFeedback":true,"feedbackOptions":["ChangedMind"],"lctData":{}})"},
      {"showErrorAlert", R"({"errorType":"lui.error.generic","buttonsData":{"primaryButtonStr":"retry"},"lctData":{}})"},
      {"showProxyAlert", ""},
      {"showLCTQuitConfirm", ""},
  };
  for (const auto& d : dialogs) {
    send(d[0], d[1]);
    ASSERT_TRUE(pumpUntil([&] { return screen() != "welcome"; })) << d[0];
    const std::string shown = screen();
    EXPECT_EQ(js(focusBehind), "false") << d[0];
    // The focus is inside the dialog now shown, named by data-screen.
    EXPECT_EQ(js("document.getElementById('" + shown + "').contains(document.activeElement)"), "true") << d[0];
    press("Escape");
    ASSERT_TRUE(shows("welcome")) << d[0];
    // Escape closing a dialog must not reach the welcome screen's Continue.
    EXPECT_FALSE(sent("welcomeContinue")) << d[0];
    EXPECT_EQ(js(focusBehind), "true") << d[0];
    // Shows the welcome screen again so that the next dialog opens over it.
    send("showWelcomeScreen", "{}");
  }
}

// Escape on what is shown does what its cancel control does; where it has none, Escape sends
// what the window's close light sends ("cancelButtonClicked"), so the installer asks the same
// quit confirmation as for the light: a keyboard alone can leave every screen.
TEST_F(MainPageTest, EscapeTakesTheCancelControlOrAsksWhatTheCloseLightAsks) {
  // Each screen is shown over the spinner and Escape is pressed. Exactly one new message must
  // follow: the screen's cancel action, or "cancelButtonClicked|" where it has none.
  open();
  const std::string kCloseLight = "cancelButtonClicked|";
  const struct {
    const char* message;
    const char* data;
    const char* shown;
    std::string sends;
  } cases[] = {
      {"showSpinnerScreen", "", "spinner", kCloseLight},
      {"showWelcomeScreen", "{}", "welcome", kCloseLight},  // its Quit
      {"showZUZUScreen", "", "signin", kCloseLight},
      {"showSSOPollingScreen", R"({"showSigninHereOption":true})", "ssoPolling", kCloseLight},  // its Cancel
      {"showGDPRScreen", R"({"showPIINotice":true})", "gdpr", kCloseLight},
      {"showMainScreen", "", "progress", kCloseLight},  // its Cancel
      {"showReconnectScreen", "", "reconnect", kCloseLight},
      {"showInstallComplete", "", "complete", kCloseLight},
      {"showOnboardingSpinner", "", "onboarding", kCloseLight},
      {"showLaunchingScreen", "", "launching", kCloseLight},
      {"showLCTComplete", "", "lctComplete", "postLCTWorkflowQuit|"},  // its Close
      // Dialogs: their own cancel; an alert without a quit button asks as the light does.
      {"showErrorAlert", R"({"errorType":"lui.error.generic","buttonsData":{"primaryButtonStr":"continue","primaryButtonActionStr":"onConfirm"},"lctData":{}})",
       "error", kCloseLight},
      {"showProxyAlert", "", "proxy", kCloseLight},  // its Cancel
      {"showQuitConfirmation", R"({"feedbackOptions":["ChangedMind"],"lctData":{}})", "quit",
       "quitConfirmationNoClicked|"},
      {"showLCTQuitConfirm", "", "lctQuit", "quitConfirmationNoClicked|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Every case starts from the spinner, so dialogs cover the same screen and each Escape is
    // measured from a known state.
    send("showSpinnerScreen");
    send(c.message, c.data);
    ASSERT_TRUE(shows(c.shown)) << screen();
    // The message count before Escape; the first new message is then read at this index.
    const size_t before = rec_.count(&Recorded::messages);
    press("Escape");
    ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::messages) > before; }, 10));
    EXPECT_EQ(rec_.copy(&Recorded::messages)[before], c.sends);
    pumpFor(100);
    // After a further pump the count must have grown by one, so a single Escape never sends two
    // messages.
    EXPECT_EQ(rec_.count(&Recorded::messages), before + 1) << lastSent();
  }
}

// The step bar names the step the user is at: once the welcome's Continue is pressed the
// sign-in has begun (its spinner and its alert name no step of their own), and the notice
// comes once the sign-in is over, before the installation.
TEST_F(MainPageTest, TheStepBarNamesTheStepTheUserIsAt) {
  // The step bar's current item and its done items are checked after each message, or after Enter
  // on the welcome screen.
  open();
  const char* const kCurrent = "document.querySelector('#steps li.current').textContent";
  const char* const kDone =
      "Array.prototype.map.call(document.querySelectorAll('#steps li.done'), function (l) { return l.textContent; }).join('|')";
  const struct {
    const char* message;  // "" for the welcome's Continue pressed with Enter
    const char* data;
    const char* shown;
    const char* current;
    const char* done;
  } steps[] = {
      {"showWelcomeScreen", "{}", "welcome", "Welcome", ""},
      {"", "", "welcome", "Sign in", "Welcome"},
      {"showSpinnerScreen", "", "spinner", "Sign in", "Welcome"},
      {"showErrorAlert",
       R"({"errorType":"lui.error.generic.serverUnreachable","errorTitle":"lui.error.generic.serverUnreachable.title","buttonsData":{"primaryButtonStr":"retry","primaryButtonActionStr":"onConfirm","secondaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"},"lctData":{}})",
       "error", "Sign in", "Welcome"},
      {"showZUZUScreen", "", "signin", "Sign in", "Welcome"},
      {"showSpinnerScreen", "", "spinner", "Sign in", "Welcome"},
      {"showGDPRScreen", R"({"showPIINotice":true})", "gdpr", "Install", "Welcome|Sign in"},
      {"showMainScreen", "", "progress", "Install", "Welcome|Sign in"},
      {"showInstallComplete", "", "complete", "Done", "Welcome|Sign in|Install"},
  };
  for (const auto& s : steps) {
    // SCOPED_TRACE names the step; the empty-message step is the Enter press.
    SCOPED_TRACE(*s.message ? s.message : "Enter on the welcome screen");
    if (*s.message) {
      send(s.message, s.data);
    } else {
      // Enter presses Continue; the page stays on welcome, but the bar moves on to Sign in.
      press("Enter");
      ASSERT_TRUE(pumpUntil([&] { return sent("welcomeContinue"); }));
    }
    ASSERT_TRUE(shows(s.shown)) << screen();
    // The error step also checks the translated title of the alert shown over the spinner.
    if (std::string(s.shown) == "error") {
      EXPECT_EQ(js("errorTitle.textContent"), "Can't connect to Orvix");
    }
    EXPECT_EQ(js(kCurrent), s.current);
    EXPECT_EQ(js(kDone), s.done);
    picture(std::string("steps-") + s.shown);
  }
}

// Tab goes round the controls of what is shown, with no stop where nothing has the focus and
// never behind a dialog.
TEST_F(MainPageTest, TabGoesRoundTheControlsOfWhatIsShown) {
  // Tab and Shift+Tab sent as DOM events go round the controls of what is shown, and into a dialog
  // only.
  open();
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  auto tab = [&](bool shift) {
    // cancelable lets the page's handler stop the default move and place the focus itself.
    js(std::string("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Tab', shiftKey: ") +
       (shift ? "true" : "false") + ", bubbles: true, cancelable: true})); 0");
    // Radio inputs are named by their value, buttons by their id or label.
    return js("document.activeElement.id || document.activeElement.value || document.activeElement.textContent");
  };
  EXPECT_EQ(js("document.activeElement.textContent"), "Continue");
  EXPECT_EQ(tab(false), "Quit");
  EXPECT_EQ(tab(true), "Continue");
  send("showQuitConfirmation",
       R"({"showQuitConfirmationFeedback":true,"feedbackOptions":["InstallDifferentApp","ChangedMind"],"lctData":{}})");
  ASSERT_TRUE(shows("quit"));
  // The quit dialog opens with its No control focused.
  EXPECT_EQ(js("document.activeElement.id"), "quitNo");
  EXPECT_EQ(tab(false), "InstallDifferentApp");
  EXPECT_EQ(tab(true), "quitNo");
  // A chosen option is its group's stop.
  click("#feedbackOptions input[value=ChangedMind]");
  js("quitNo.focus(); 0");
  // Once an option is chosen, Tab stops on it and not on its group's first option.
  EXPECT_EQ(tab(false), "ChangedMind");
  // From outside what is shown, Tab comes back into it.
  js("document.activeElement.blur(); 0");
  // With nothing focused, Tab enters what is shown at the chosen option, not at a blank stop.
  EXPECT_EQ(tab(false), "ChangedMind");
}

// Controls that carry no text of their own are named from the translations; the page speaks
// the installer's language.
TEST_F(MainPageTest, TheBarAndTheFeedbackBoxHaveNamesAndThePageItsLanguage) {
  // The lang attribute follows the en_US locale, and controls with no text get aria-label values
  // from the translations.
  open();
  EXPECT_EQ(js("document.documentElement.lang"), "en-US");
  EXPECT_EQ(js("bar.getAttribute('aria-label')"), "Installation progress");
  EXPECT_EQ(js("feedbackText.getAttribute('aria-label')"), "Your reason for quitting");
  EXPECT_EQ(js("steps.getAttribute('aria-label')"), "Steps");
}

// The quit confirmation says what quitting means on the screen it covers.
TEST_F(MainPageTest, QuitWordsFitTheScreenTheyCoverAndTheStepBarIsSilentWhileQuitting) {
  // The quit dialog's title, buttons and feedback follow the screen it covers. Below 100 % it
  // offers to quit the installation with feedback; from 100 % on, or later screens, it offers to
  // close the installer without feedback.
  open();
  const std::string quit =
      R"({"showQuitConfirmationFeedback":true,"feedbackOptions":["InstallerStuck","TakingTooLong","ChangedMind","SomethingElse"],"lctData":{}})";
  const struct {
    const char* message;
    const char* data;
    const char* screen;
    const char* shot;
    const char* title;
    const char* buttons;
    bool feedback;
  } cases[] = {
      {"showProgressScreen", "", "progress", "progress", "Quit the installation?", "Quit|Continue installing", true},
      {"updateProgress", R"({"progress":"99.5"})", "progress", "progress-99", "Quit the installation?",
       "Quit|Continue installing", true},
      // The product is in place once the bar is full, before the next screen comes.
      {"updateProgress", R"({"progress":"100"})", "progress", "progress-100", "Close the installer?", "Close|Go back",
       false},
      {"showInstallComplete", "", "complete", "complete", "Close the installer?", "Close|Go back", false},
      {"showOnboardingSpinner", "", "onboarding", "onboarding", "Close the installer?", "Close|Go back", false},
  };
  for (const auto& c : cases) {
    send(c.message, c.data);
    ASSERT_TRUE(shows(c.screen)) << c.message;
    send("showQuitConfirmation", quit);
    ASSERT_TRUE(shows("quit")) << c.message;
    EXPECT_EQ(js("quitTitle.textContent"), c.title) << c.message;
    EXPECT_EQ(js(kButtons), c.buttons) << c.message;
    const std::string texts = js(kVisibleTexts);
    // The not-installed warning is visible exactly when feedback is offered.
    EXPECT_EQ(texts.find("Lumora is not installed") != std::string::npos, c.feedback) << c.message << ":\n" << texts;
    EXPECT_EQ(js("feedback.hidden"), c.feedback ? "false" : "true") << c.message;
    expectNoRawKey(c.message);
    picture(std::string("quit-") + c.shot);
    press("Escape");
    // Escape returns to the screen the dialog covered, ready for the next case.
    ASSERT_TRUE(shows(c.screen)) << c.message;
  }
  // Logs being collected: quitting or waiting for them, not going on with an installation.
  send("showLCTQuitConfirm");
  ASSERT_TRUE(shows("lctQuit"));
  // The log-collection quit dialog offers quitting or waiting instead.
  EXPECT_EQ(js(kButtons), "Quit|Keep collecting");
  press("Escape");
  // Quitting after the product was installed: the bar names no step at all.
  send("showQuittingScreen");
  ASSERT_TRUE(shows("quitting"));
  // On the quitting screen the step bar has no boxes, and no visible text says Done.
  EXPECT_EQ(js("document.getElementById('steps').getClientRects().length"), "0");
  EXPECT_EQ(js(kVisibleTexts + std::string(".indexOf('Done')")), "-1");
  send("showWelcomeScreen", "{}");
  ASSERT_TRUE(shows("welcome"));
  // Going back to the welcome screen sets the bar's current step back to Welcome.
  EXPECT_EQ(js("document.querySelector('#steps li.current').textContent"), "Welcome");
}

// The texts of every fix the installer sends, and the addresses of the notice's links, come
// from the translations.
TEST_F(MainPageTest, TheOfflineAlertShowsItsFixesAndTheNoticeLinksOpenTheirAddresses) {
  // Each fix the installer can send shows a non-empty translated text. Each notice link opens the
  // address its translation key holds.
  open();
  send("showSpinnerScreen");
  const char* fixes[] = {"checkNetwork", "checkVPN", "checkFirewall", "disableAntivirus", "quitAndRestart",
                         "restartMachine", "mac.openActivityMonitor"};
  for (const char* fix : fixes) {
    // Each fix is sent alone in errorFixes, with the spinner shown between alerts.
    send("showErrorAlert", std::string(R"({"errorType":"lui.error.generic.networkUnavailable","errorTitle":"lui.error.generic.networkUnavailable.title","errorCode":"206","buttonsData":{"primaryButtonStr":"retry"},"errorFixes":[")") +
                               fix + R"("],"lctData":{}})");
    ASSERT_TRUE(shows("error")) << fix;
    // The fixes list may be filled after the screen switch, so its visibility is waited for.
    ASSERT_TRUE(pumpUntil([&] { return js("errorFixes.hidden") == "false"; }, 5)) << fix;
    EXPECT_NE(js("errorFixes.querySelector('li').textContent"), "") << fix;
    expectNoRawKey(fix);
    send("showSpinnerScreen");
  }
  std::ifstream file(kTranslations);
  Json::Value strings;
  // The expected link addresses are read from the same translation file the page received.
  ASSERT_TRUE(Json::Reader().parse(file, strings));
  send("showGDPRScreen", R"({"showPIINotice":true})");
  ASSERT_TRUE(shows("gdpr"));
  const struct {
    const char* link;
    const char* message;
    const char* key;
  } links[] = {{"#piiLearnMore", "piiLearnMoreClicked", "lui.url.pii.learnMore"},
               {"#piiPreferences", "piiAccountPreferencesClicked", "lui.url.pii.accountPreferences"}};
  for (const auto& l : links) {
    const std::string url = strings[l.key].asString();
    EXPECT_EQ(url.rfind("https://", 0), 0u) << l.key;
    click(l.link);
    // A link click sends openurl with the address and also its own clicked message.
    ASSERT_TRUE(pumpUntil([&] { return sent("openurl|" + url); })) << l.key;
    EXPECT_TRUE(sent(l.message));
  }
}

}  // namespace
}  // namespace windowtest

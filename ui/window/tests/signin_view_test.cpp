// The sign-in views for real: pages of the local services redirect the sign-in view and the
// type-3 view to the intercept address, and the workflow reaches SIGNIN_COMPLETE.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config/service_hosts.h"
#include "app/preinit/main_bundle.h"
#include "app/tests/states_test_support.h"
#include "app/workflow/workflow_state.h"
#include "foundation/strings/string_utils.h"
#include "tools/services/services_launcher.h"
#include "tools/test_http_server/test_http_server.h"
#include "ui/tests/ui_test_support.h"
#include "ui/window/gtk_window_host.h"
#include "ui/window/tests/window_test_support.h"

namespace windowtest {
namespace {

// The sign-in client answering with the page of the local services.
class PageProfile : public statetest::ScriptedUserProfile {
 public:
  PageProfile(wftest::Record* r, statetest::Script* s) : ScriptedUserProfile(r, s) {}
  std::string getZUZUUrl(SignInUrlStatus& status) override {
    status = {0, ""};
    return pageUrl;
  }
  std::string pageUrl;
};

class SignInViewTest : public uitest::MediatorTest {
 protected:
  void SetUp() override {
    uitest::MediatorTest::SetUp();
    if (!haveDisplay()) GTEST_SKIP() << "no display";
    ui::gtkwin::markMainThread();
    app::setMainBundlePathForTesting(UI_TEST_BUNDLE_DIR);
    // The services program lies in this build (ctest gives the other suites the same setting).
    setenv("TEST_BINARY_DIR", UI_TEST_BINARY_DIR, 0);
    ASSERT_TRUE(services_.start());
    // Where QEV_SERVICE_BASE_URL alone puts it.
    app::ServiceHosts::instance().setInterceptBaseUrl(services_.url() + "/intercept");
    auto profile = std::make_unique<PageProfile>(&record_, &script_);
    profile_ = profile.get();
    ctx_->userProfile = std::move(profile);
    static char name[] = "installer";
    static char* argv[] = {name, nullptr};
    auto host = std::make_unique<ui::gtkwin::GtkWindowHost>(1, argv);
    host_ = host.get();
    auto mediator = std::make_unique<ui::ViewMediatorUI>(std::move(host));
    mediator_ = mediator.get();
    ctx_->viewMediator = std::move(mediator);
    ui::gtkwin::loadTranslations(*mediator_, "en_US");
    ASSERT_TRUE(host_->launch());
    ASSERT_TRUE(pumpUntil([&] { return evaluate(host_->mainWebView(), "received.indexOf('initialize') >= 0") == "true"; }));
    wm_->setCurrentState(SHOWING_SIGNIN_SCREEN);
  }
  void TearDown() override {
    ctx_->viewMediator.reset();
    app::setMainBundlePathForTesting("");
    services_.stop();
    uitest::MediatorTest::TearDown();
  }
  void redirect(const std::string& path, const std::string& location) {
    ASSERT_TRUE(services_.setReply(path, {302, {{"Location", location}}, ""}));
  }
  bool signedIn(const std::string& token) {
    return pumpUntil([&] { return wm_->getCurrentState() == SIGNIN_COMPLETE && profile_->deviceToken == token; });
  }

  services_launch::ServicesLauncher services_;
  statetest::Script script_;
  PageProfile* profile_ = nullptr;
  ui::gtkwin::GtkWindowHost* host_ = nullptr;
  ui::ViewMediatorUI* mediator_ = nullptr;
};

TEST_F(SignInViewTest, TheSignInPageEndsAtTheInterceptAddressWithADeviceToken) {
  redirect("/zuzu/signin", services_.url() + "/intercept/?device_token=dt-1&state=s");
  profile_->pageUrl = services_.url() + "/zuzu/signin";
  // The workflow's sign-in state starts it.
  wm_->setCurrentState(START_SIGNIN_WORKFLOW);
  wm_->runWorkflowLoop();
  EXPECT_TRUE(signedIn("dt-1"));
  EXPECT_EQ(data().screen, SPINNER_AFTER_ZUZU_SCREEN);
  EXPECT_TRUE(gtk_widget_get_visible(host_->mainWebView()));
  // And moves on with the token.
  wm_->runWorkflowLoop();
  EXPECT_EQ(wm_->getCurrentState(), CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
}

TEST_F(SignInViewTest, TheType3WindowTakesOverAndEndsWithACode) {
  const std::string second = services_.url() + "/zuzu/signin";
  std::string encoded = second;
  StringUtils::urlEncode(encoded);
  redirect("/zuzu/type3", services_.url() + "/intercept/type3?redirect_uri=" + encoded);
  redirect("/zuzu/signin", services_.url() + "/intercept/?code=c-3&session=z");
  profile_->pageUrl = services_.url() + "/zuzu/type3";
  mediator_->startSignIn();
  EXPECT_TRUE(signedIn("c-3"));
  EXPECT_EQ(data().screen, SPINNER_AFTER_ZUZU_TYPE3);
  EXPECT_FALSE(gtk_widget_get_visible(host_->keyrixType3Window()));
  // The type-3 view was made for the redirect address and loaded it.
  bool loadedSecond = false;
  for (const auto& request : services_.requests()) loadedSecond |= request.path == "/zuzu/signin";
  EXPECT_TRUE(loadedSecond);
}

// A sign-in page whose server takes the connection and never answers: once the bound has passed
// (on the test's clock) the load is given up, and after the workflow's own restarts the alert
// says the server cannot be reached and offers Try again, which loads the page once the server
// answers again.
TEST_F(SignInViewTest, ASignInPageThatNeverAnswersEndsInTheAlertAndTryAgainLoadsIt) {
  host_->showWindow("Installer");
  auto page = [&](const std::string& script) { return evaluate(host_->mainWebView(), script); };
  ASSERT_TRUE(services_.stall("/zuzu/signin"));
  profile_->pageUrl = services_.url() + "/zuzu/signin";
  wm_->setCurrentState(START_SIGNIN_WORKFLOW);
  wm_->runWorkflowLoop();
  // Each attempt is held by the server until the bound passes (a minute is past it).
  ASSERT_TRUE(pumpUntil([&] {
    if (!services_.requestsTo("/zuzu/signin").empty()) advance(61);
    return page("received.indexOf('showErrorAlert') >= 0") == "true";
  }));
  EXPECT_EQ(page("dialog"), "error");
  EXPECT_EQ(page("errorData.errorCode"), "206");
  EXPECT_EQ(page("[...document.querySelectorAll('#errorButtons button')].map(b => b.textContent).join('|')"),
            "Quit installation|Try again");
  EXPECT_GE(services_.requestsTo("/zuzu/signin").size(), 1u);

  // The server answers again: Try again gets through.
  ASSERT_TRUE(services_.reset());
  redirect("/zuzu/signin", services_.url() + "/intercept/?device_token=dt-again&state=s");
  page("[...document.querySelectorAll('#errorButtons button')].find(b => b.textContent === 'Try again').click(); 0");
  ASSERT_TRUE(pumpUntil([&] { return wm_->getCurrentUIAction() == kUIActionRetry; }));
  auto again = [&] { return wm_->getCurrentState() == SIGNIN_COMPLETE && profile_->deviceToken == "dt-again"; };
  for (int step = 0; step < 3 && !again(); ++step) {
    wm_->runWorkflowLoop();
    pumpUntil(again, 5);
  }
  EXPECT_TRUE(again());
}

// After a load error of the sign-in page, a quit asked for and declined brings the sign-in page
// back, and it holds the keyboard: Enter presses its focused button (the keyboard once stayed
// with the strip of the main page above it).
TEST_F(SignInViewTest, TheSignInViewBackAfterADeclinedQuitHoldsTheKeyboard) {
  GtkWidget* window = host_->mainWindow();
  GtkWidget* keyrix = host_->keyrixWebView();
  host_->showWindow("Installer");
  auto received = [&](const std::string& name) {
    return evaluate(host_->mainWebView(), "received.indexOf('" + name + "') >= 0") == "true";
  };
  ASSERT_TRUE(services_.setReply("/zuzu/signin", {503, {}, "unavailable"}));
  profile_->pageUrl = services_.url() + "/zuzu/signin";
  wm_->setCurrentState(START_SIGNIN_WORKFLOW);
  wm_->runWorkflowLoop();
  ASSERT_TRUE(pumpUntil([&] { return received("showErrorAlert"); }));
  ASSERT_TRUE(services_.setReply(
      "/zuzu/signin", {200, {{"Content-Type", "text/html"}},
                       "<button id=b autofocus onclick=\"document.title='pressed'\">Sign in</button>"}));
  // Escape on the alert asks to quit; Escape on the confirmation declines.
  pressKey(window, GDK_KEY_Escape);
  ASSERT_TRUE(pumpUntil([&] { return wm_->getCurrentUIAction() == kUIActionCancel; }));
  wm_->runWorkflowLoop();
  ASSERT_TRUE(pumpUntil([&] { return evaluate(host_->mainWebView(), "dialog") == "quit"; }));
  pressKey(window, GDK_KEY_Escape);
  ASSERT_TRUE(pumpUntil([&] { return wm_->getCurrentUIAction() == kUIActionResume; }));
  // The declined quit starts the sign-in again.
  for (int step = 0; step < 3 && !gtk_widget_get_visible(keyrix); ++step) {
    wm_->runWorkflowLoop();
    pumpUntil([&] { return gtk_widget_get_visible(keyrix); }, 5);
  }
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_visible(keyrix) && received("showZUZUScreen"); }));
  ASSERT_TRUE(pumpUntil([&] { return evaluate(keyrix, "document.activeElement.id") == "b"; }));
  pumpFor(300);  // what the pages do with the screen they were sent
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window)), keyrix);
  pressKey(window, GDK_KEY_Return);
  EXPECT_TRUE(pumpUntil([&] { return evaluate(keyrix, "document.title") == "pressed"; }, 10));
}

// The sign-in page behind a proxy that asks for Basic credentials: the user is asked for them
// (the proxy dialog, never the network alert); a wrong password brings the dialog back, the
// right one loads the page, which ends the sign-in.
class ProxySignInViewTest : public SignInViewTest {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(proxy_.start());
    proxy_.requireProxyAuth("puser", "ppass");
    // The views are made through the proxy; the proxy plays the sign-in page's server.
    ui::gtkwin::setWebProxyForTesting(proxy_.url());
    SignInViewTest::SetUp();
  }
  void TearDown() override {
    SignInViewTest::TearDown();
    ui::gtkwin::setWebProxyForTesting("");
    proxy_.stop();
  }
  // How often the page was asked to show a message.
  int shown(const std::string& message) {
    const std::string count =
        evaluate(host_->mainWebView(), "received.filter(function (n) { return n === '" + message + "'; }).length");
    return std::atoi(count.c_str());
  }
  void answer(const std::string& password) {
    mediator_->handleMessageFromView("proxyAlertLoginButtonClicked",
                                     R"({"userName":"puser","password":")" + password + R"(","rememberMe":"false"})");
    wm_->runWorkflowLoop();
  }
  size_t carrying(const std::string& password) {
    size_t n = 0;
    for (const auto& r : proxy_.requests()) n += r.header("Proxy-Authorization") == basic(password) ? 1 : 0;
    return n;
  }
  static std::string basic(const std::string& password) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(("puser:" + password).data()),
                                     password.size() + 6);
    std::string value = std::string("Basic ") + encoded;
    g_free(encoded);
    return value;
  }

  test_http::TestHttpServer proxy_;
};

TEST_F(ProxySignInViewTest, AskingProxyLeadsToItsDialogAndTheRightPasswordToTheSignIn) {
  test_http::Reply page = test_http::reply(302, "");
  page.headers.push_back({"Location", services_.url() + "/intercept/?device_token=dt-p"});
  proxy_.setReply("/zuzu/signin", page);
  profile_->pageUrl = services_.url() + "/zuzu/signin";
  wm_->setCurrentState(START_SIGNIN_WORKFLOW);
  wm_->runWorkflowLoop();
  ASSERT_TRUE(pumpUntil([&] { return shown("showProxyAlert") == 1; }));
  EXPECT_EQ(data().uiAction, kUIActionDialogShown);
  EXPECT_EQ(data().state, START_SIGNIN_WORKFLOW);
  // Nothing was offered yet: the dialog says nothing of a refusal.
  EXPECT_EQ(evaluate(host_->mainWebView(), "proxyRefused.hidden"), "true");

  answer("wrong");
  ASSERT_TRUE(pumpUntil([&] { return shown("showProxyAlert") == 2; }));
  EXPECT_GE(carrying("wrong"), 1u);
  EXPECT_EQ(data().uiAction, kUIActionDialogShown);
  // The installer tells the page the proxy refused what it was given.
  EXPECT_TRUE(pumpUntil([&] { return evaluate(host_->mainWebView(), "proxyRefused.hidden") == "false"; }, 10));

  answer("ppass");
  EXPECT_TRUE(signedIn("dt-p"));
  EXPECT_GE(carrying("ppass"), 1u);
  EXPECT_EQ(shown("showProxyAlert"), 2);
  EXPECT_EQ(shown("showErrorAlert"), 0);
  EXPECT_TRUE(services_.requests().empty());  // every load went through the proxy
}

}  // namespace
}  // namespace windowtest

// The browser sign-in as the window runs it: the windowed mediator, the real sign-in client and
// the local delegation service, with recording stand-ins for the browser-opening tools. Whatever
// the delegation answer or the sign-in page names, only what may go to a browser reaches one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <json/writer.h>

#include "app/context/application_context.h"
#include "compat/platform/settings.h"
#include "foundation/strings/string_utils.h"
#include "signin-client/tests/user_profile_test_support.h"
#include "ui/view_mediator/view_mediator_ui.h"
#include "ui/view_mediator/window_host.h"

namespace {

// The window, doing nothing.
class QuietHost : public ui::WindowHost {
 public:
  int runUI() override { return 0; }
  void postToPage(const std::string&, const std::string&) override {}
  void showMainView() override {}
  void hideType3Window() override {}
  void bringApplicationToFront() override {}
  void showWindow(const std::string&) override {}
  void hideWindow() override {}
  void terminateUI() override {}
  void hideDockIcon() override {}
  void setWindowCloseButtonEnabled(bool) override {}
  void setDockTileProgress(int) override {}
  double getMainScreenDpiRatio() override { return 1.0; }
  void onTopNavDragStart() override {}
  void zoomMainWindow() override {}
  void setAuthProxy(const std::string&, const std::string&) override {}
  std::string getWindowDimsArgument() override { return {}; }
};

class BrowserSignInRoadTest : public uptest::ProfileTest {
 protected:
  void SetUp() override {
    uptest::ProfileTest::SetUp();
    tools_ = scratch_.sub("tools");
    compat::Settings::instance().setToolsDir(tools_);
    // A root test process is root whatever the seam says: with root at the console, it opens
    // the browser as itself.
    if (::geteuid() == 0) compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"root", 0, 0, home_});
    for (const char* tool : {"open", "xdg-open"}) {
      const std::string path =
          scratch_.write(std::string("tools/") + tool,
                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.args\"\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    ctx_->configXml.setValue("enableWebSSOMac", "true");
    // A browser that is not installed: the default one opens. The setting is read once per
    // process, so this is the name the setting's own test configures, whichever runs first.
    ctx_->configXml.setValue("browser", "FireFox");
    auto mediator = std::make_unique<ui::ViewMediatorUI>(std::make_unique<QuietHost>());
    mediator_ = mediator.get();
    ctx_->viewMediator = std::move(mediator);
  }

  // Every argument the browser-opening tools got, one a line.
  std::vector<std::string> opened() {
    std::vector<std::string> args;
    for (const char* tool : {"open", "xdg-open"}) {
      std::ifstream in(tools_ + "/" + tool + ".args");
      for (std::string line; std::getline(in, line);) args.push_back(line);
      std::filesystem::remove(tools_ + "/" + tool + ".args");
    }
    return args;
  }
  void clearAnalytics() {
    std::lock_guard<std::mutex> lock(events_.mutex);
    events_.analytics.clear();
  }
  std::vector<std::string> browserEvents() {
    std::vector<std::string> names;
    for (const sctest::AnalyticsEvent& e : analytics())
      if (e.contextGuid.rfind("bosk-webSSO-openBrowser-", 0) == 0) names.push_back(e.contextGuid);
    return names;
  }
  void answerDelegation(const std::string& externalUrl) {
    Json::Value answer;
    answer["internal_url"] = services_.url() + "/darq/delegation/browser/v1/wait?delegated_request_id=r-1";
    answer["external_url"] = externalUrl;
    reply(signin_client::kDelegationUrlsPath, 200, Json::FastWriter().write(answer));
  }

  std::string tools_;
  ui::ViewMediatorUI* mediator_ = nullptr;
};

const char* const kHostileUrls[] = {"file:///etc/passwd#https://signin.test/", "-a Calculator",
                                     "http://signin.test/external", "HTTPS://signin.test/external",
                                     "javascript:alert(1)//https://"};

TEST_F(BrowserSignInRoadTest, TheDelegationsExternalUrlOpensOnlyWhenItMayGoToABrowser) {
  // A secure page, and a page of the delegation service itself on loopback (the local services).
  for (const std::string& page : {std::string("https://signin.test/external?delegated_request_id=r-1"),
                                 services_.url() + "/darq/delegation/browser/v1/external?delegated_request_id=r-1"}) {
    clearAnalytics();
    answerDelegation(page);
    apptest::CallbackCapture log;
    mediator_->ssoSignIn = true;
    mediator_->startSignIn();
    EXPECT_EQ(opened(), std::vector<std::string>{page});
    EXPECT_EQ(browserEvents(), std::vector<std::string>{"bosk-webSSO-openBrowser-unidentified"});
    EXPECT_TRUE(log.contains("Browser FireFox unidentified. Opening URL in default browser")) << log.dump();
  }

  for (const std::string hostile : kHostileUrls) {
    clearAnalytics();
    answerDelegation(hostile);
    apptest::CallbackCapture log;
    mediator_->ssoSignIn = true;
    mediator_->startSignIn();
    EXPECT_EQ(opened(), std::vector<std::string>{}) << hostile;
    EXPECT_EQ(browserEvents(), std::vector<std::string>{}) << hostile;
    EXPECT_TRUE(log.contains("Refusing to open a URL that is not https")) << hostile;
  }
}

TEST_F(BrowserSignInRoadTest, TheSignInPagesDelegationStartOpensOnlyWhatMayGoToABrowser) {
  const std::string start = services_.url() + "/intercept/delegation_start?internal_url=https%3A%2F%2Fsignin.test%2Fin"
                                              "&external_url=";
  std::string page = "https://social.test/go?a=1";
  std::string encoded = page;
  StringUtils::urlEncode(encoded);
  EXPECT_TRUE(mediator_->handleKeyrixLoad(start + encoded, false));
  EXPECT_EQ(opened(), std::vector<std::string>{page});

  for (const std::string hostile : kHostileUrls) {
    encoded = hostile;
    StringUtils::urlEncode(encoded);
    apptest::CallbackCapture log;
    EXPECT_TRUE(mediator_->handleKeyrixLoad(start + encoded, false)) << hostile;
    EXPECT_EQ(opened(), std::vector<std::string>{}) << hostile;
    EXPECT_TRUE(log.contains("Refusing to open a URL that is not https")) << hostile;
  }
}

}  // namespace

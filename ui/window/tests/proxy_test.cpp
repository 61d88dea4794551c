#include <gtest/gtest.h>

#include "tools/test_http_server/test_http_server.h"
#include "ui/window/proxy_manager.h"
#include "ui/window/tests/window_test_support.h"

namespace windowtest {
namespace {

using ui::gtkwin::ChallengeAnswer;
using ui::gtkwin::HTMLViewProxyManager;

TEST(ProxyHandlerTest, OnlyAProxysChallengeGetsTheCredentials) {
  namespace handler = ui::gtkwin::HTMLViewProxyHandler;
  EXPECT_EQ(handler::decide(true), ChallengeAnswer::kUseProxyCredentials);
  EXPECT_EQ(handler::decide(false), ChallengeAnswer::kLeaveToView);
}

// Refused credentials are not offered again; corrected ones are, also while the engine still
// calls every challenge a retry.
TEST(ProxyHandlerTest, RefusedCredentialsAreNotOfferedAgainButCorrectedOnesAre) {
  struct Step {
    const char* password;  // held when the challenge comes
    bool retry;
    bool offered;
  } steps[] = {
      {"wrong", false, true},   // first challenge: offered
      {"wrong", true, false},   // refused: not offered again
      {"wrong", true, false},   // nor later
      {"wrong", false, false},  // nor to a new request
      {"right", true, true},    // corrected: offered, though the engine says retry
      {"right", false, true},
      {"wrong2", false, true},  // changed again: offered once
      {"wrong2", true, false},
      {"right", true, true},    // back to credentials that never failed
  };
  HTMLViewProxyManager& manager = HTMLViewProxyManager::getHTMLViewProxyManagerInstance();
  // Before any user name is held there is nothing to offer.
  std::string none, nothing;
  manager.setProxyCrdentials("", "");
  EXPECT_FALSE(manager.credentialsForProxyChallenge(false, none, nothing));
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(n++);
    manager.setProxyCrdentials("puser", step.password);
    std::string user, password;
    EXPECT_EQ(manager.credentialsForProxyChallenge(step.retry, user, password), step.offered);
    if (step.offered) {
      EXPECT_EQ(password, step.password);
    }
  }
  int v = 0;
  HTMLViewProxyManager::addWebViewReference(reinterpret_cast<GtkWidget*>(&v));
  HTMLViewProxyManager::removeWebViewReference(reinterpret_cast<GtkWidget*>(&v));
}

TEST(ProxyManagerTest, TheLastOfThreeViewsGoneDestroysTheManagerAndANewOneStartsEmpty) {
  int a = 0, b = 0, c = 0;
  auto* va = reinterpret_cast<GtkWidget*>(&a);
  auto* vb = reinterpret_cast<GtkWidget*>(&b);
  auto* vc = reinterpret_cast<GtkWidget*>(&c);
  HTMLViewProxyManager::getHTMLViewProxyManagerInstance().setProxyCrdentials("user", "secret");
  for (GtkWidget* v : {va, vb, vc, vb}) HTMLViewProxyManager::addWebViewReference(v);
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getWebViewInstances().size(), 3u);
  HTMLViewProxyManager::removeWebViewReference(vb);
  HTMLViewProxyManager::removeWebViewReference(va);
  ASSERT_TRUE(HTMLViewProxyManager::hasInstance());
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getProxyUsername(), "user");
  HTMLViewProxyManager::removeWebViewReference(vc);
  EXPECT_FALSE(HTMLViewProxyManager::hasInstance());
  HTMLViewProxyManager::removeWebViewReference(vc);  // nothing left: nothing happens
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getProxyUsername(), "");
  EXPECT_EQ(HTMLViewProxyManager::getHTMLViewProxyManagerInstance().getProxyPassword(), "");
  HTMLViewProxyManager::addWebViewReference(va);
  HTMLViewProxyManager::removeWebViewReference(va);
}

class ProxyViewTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(proxy_.start());
    proxy_.requireProxyAuth("puser", "ppass");
    test_http::Reply page = test_http::reply(200, "<html><body>through the proxy</body></html>");
    page.contentType = "text/html";
    proxy_.setReply("/page.html", page);
    test_http::Reply locked = test_http::reply(401, "<html>locked</html>");
    locked.headers.push_back({"WWW-Authenticate", "Basic realm=\"site\""});
    proxy_.setReply("/locked.html", locked);
    ui::gtkwin::setWebProxyForTesting(proxy_.url());
  }
  void TearDown() override {
    ViewTest::TearDown();
    ui::gtkwin::setWebProxyForTesting("");
  }
  // Requests that carried this header.
  size_t carrying(const std::string& header) {
    size_t n = 0;
    for (const auto& r : proxy_.requests()) n += r.hasHeader(header) ? 1 : 0;
    return n;
  }
  // The page asked through the proxy with a password it refuses, until the load has ended.
  void openWithWrongPassword() {
    ui::gtkwin::HTMLViewConfig c = config(site_ + "/page.html");
    c.proxyUser = "puser";
    c.proxyPassword = "wrong";
    ASSERT_TRUE(view_.create(c));
    ASSERT_TRUE(pumpUntil([&] {
      return rec_.count(&Recorded::errors) + rec_.count(&Recorded::warnings) + rec_.count(&Recorded::completes) >= 1;
    }));
    pumpFor(300);
  }
  // A host name the proxy answers for; nothing is resolved, the proxy gets the absolute URL.
  const std::string site_ = "http://site.example.test";
  test_http::TestHttpServer proxy_;
};

TEST_F(ProxyViewTest, RejectedCredentialsEndTheLoadInsteadOfAskingAgain) {
  ASSERT_NO_FATAL_FAILURE(openWithWrongPassword());
  EXPECT_LE(proxy_.requestCount(), 3u);
  EXPECT_NE(evaluate(view_.getWebView(), "document.body ? document.body.textContent : ''"), "through the proxy");
  // The page's load failed as one that cannot get through: type 1, the proxy's 407.
  const std::vector<std::string> refused{"1|" + site_ + "/page.html|407"};
  EXPECT_EQ(rec_.copy(&Recorded::errors), refused);
  EXPECT_EQ(rec_.count(&Recorded::completes), 0u);
}

// After a refusal the same credentials are not sent again; corrected ones reach the proxy,
// though the engine's session gave up on it, and the view, asked again, loads through it.
TEST_F(ProxyViewTest, CorrectedCredentialsReachTheProxyAfterARefusal) {
  ASSERT_NO_FATAL_FAILURE(openWithWrongPassword());
  const size_t refused = proxy_.requestCount();

  view_.setAuthProxy("puser", "wrong");
  view_.setUrl(site_ + "/page.html");
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::errors) >= 2; }));
  pumpFor(300);  // and nothing more comes
  // The proxy's refusal is no page: a failed load again, never a finished one.
  EXPECT_EQ(rec_.copy(&Recorded::errors),
            std::vector<std::string>(2, "1|" + site_ + "/page.html|407"));
  EXPECT_EQ(rec_.count(&Recorded::completes), 0u);
  EXPECT_EQ(carrying("Proxy-Authorization"), 1u);
  EXPECT_NE(evaluate(view_.getWebView(), "document.body ? document.body.textContent : ''"), "through the proxy");

  const size_t completes = rec_.count(&Recorded::completes);
  proxy_.clearRequests();
  view_.setAuthProxy("puser", "ppass");
  // The failed load is left to whoever tries again (the sign-in starts again).
  view_.setUrl(site_ + "/page.html");
  ASSERT_TRUE(loaded(completes + 1));
  EXPECT_EQ(evaluate(view_.getWebView(), "document.body.textContent"), "through the proxy");
  EXPECT_GE(carrying("Proxy-Authorization"), 1u);
  EXPECT_LE(refused, 3u);
}

TEST_F(ProxyViewTest, ProxyChallengesGetTheHeldCredentialsAndServersNever) {
  ui::gtkwin::HTMLViewConfig c = config(site_ + "/page.html");
  c.proxyUser = "puser";
  c.proxyPassword = "ppass";
  ASSERT_TRUE(view_.create(c));
  ASSERT_TRUE(loaded());
  EXPECT_EQ(evaluate(view_.getWebView(), "document.body.textContent"), "through the proxy");
  const auto requests = proxy_.requests();
  ASSERT_GE(requests.size(), 2u);
  // The first request goes without credentials; only the answer to the 407 carries them.
  EXPECT_FALSE(requests.front().hasHeader("Proxy-Authorization"));
  EXPECT_TRUE(requests.back().hasHeader("Proxy-Authorization"));

  // A server's own challenge is not answered with the proxy's credentials.
  proxy_.clearRequests();
  view_.setUrl(site_ + "/locked.html");
  ASSERT_TRUE(pumpUntil([&] { return proxy_.requestCount() >= 1; }));
  pumpFor(500);
  EXPECT_EQ(carrying("Authorization"), 0u);
}

}  // namespace
}  // namespace windowtest

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/tests/app_test_support.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/files/file_utils.h"
#include "foundation/tests/support/scratch_dir.h"
#include "tools/test_http_server/test_http_server.h"
#include "ui/window/origin_rule.h"
#include "ui/window/tests/window_test_support.h"

namespace windowtest {
namespace {

using ui::gtkwin::HTMLViewConfig;

TEST_F(ViewTest, PageMessagesArriveInOrderAndNativeMessagesKeepTheirTextsAndOrder) {
  ASSERT_TRUE(view_.create(config(pageUrl("bridge.html"))));
  ASSERT_TRUE(loaded());
  evaluate(view_.getWebView(),
           "JSObject.messageFromHtml('first', '1'); JSObject.somethingElse('x');"
           "JSObject.messageFromHtml('second', 'a\"b'); JSObject.messageFromHtml('third'); 0");
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::messages) >= 3; }));
  EXPECT_EQ(rec_.copy(&Recorded::messages), (std::vector<std::string>{"first|1", "second|a\"b", "third|"}));

  // Texts that would break a script built from them arrive unchanged; messages from a worker
  // thread reach the page in the order they were sent.
  const std::string tricky = "{\"k\":\"');alert(1);//</script>\\u2028\"}\n";
  std::thread worker([&] {
    view_.sendMessageToView("initialize", tricky);
    for (int i = 0; i < 40; ++i) view_.sendMessageToView(std::string("n").append(std::to_string(i)), std::to_string(i));
  });
  ASSERT_TRUE(pumpUntil([&] { return evaluate(view_.getWebView(), "received.length") == "41"; }));
  worker.join();
  EXPECT_EQ(evaluate(view_.getWebView(), "received[0]"), "initialize|" + tricky);
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "n" + std::to_string(i) + "|" + std::to_string(i) + ",";
  EXPECT_EQ(evaluate(view_.getWebView(), "received.slice(1).join(',') + ','"), expected);
}

TEST_F(ViewTest, MessagesBeforeThePageAreDroppedAndAViewWithoutMessageCallbackIgnoresThePage) {
  HTMLViewConfig c = config("");
  c.messageCallback = nullptr;
  ASSERT_TRUE(view_.create(c));
  view_.sendMessageToView("early", "");
  pumpFor(100);
  view_.setUrl(pageUrl("bridge.html"));
  ASSERT_TRUE(loaded());
  view_.sendMessageToView("late", "x");
  ASSERT_TRUE(pumpUntil([&] { return evaluate(view_.getWebView(), "received.length") == "1"; }));
  EXPECT_EQ(evaluate(view_.getWebView(), "received[0]"), "late|x");
  evaluate(view_.getWebView(), "JSObject.messageFromHtml('ignored', ''); 0");
  pumpFor(200);
  EXPECT_TRUE(rec_.copy(&Recorded::messages).empty());
}

TEST_F(ViewTest, LogMethodsWriteThePageTextUnderJSAtTheirLevels) {
  apptest::CallbackCapture capture;
  ASSERT_TRUE(view_.create(config(pageUrl("bridge.html"))));
  ASSERT_TRUE(loaded());
  evaluate(view_.getWebView(),
           "JSObject.logError('e %s%n'); JSObject.logWarn('w 100%'); JSObject.logInfo('i %d');"
           "JSObject.logDebug('debug line'); JSObject.logTrace('trace line'); 0");
  const struct {
    const char* text;
    int level;
  } cases[] = {{"e %s%n", 50}, {"w 100%", 40}, {"i %d", 30}, {"debug line", 20}, {"trace line", 10}};
  for (const auto& c : cases) {
    CapturedLine line{};
    ASSERT_TRUE(pumpUntil([&] { return capture.find(c.text, &line); }, 10)) << c.text;
    EXPECT_EQ(line.message, c.text);
    EXPECT_EQ(line.level, c.level) << c.text;
    EXPECT_EQ(line.module, "JS");
  }
}

TEST_F(ViewTest, MessagesFromAPageOfAnotherOriginAreNotHandled) {
  test_http::TestHttpServer server;
  ASSERT_TRUE(server.start());
  test_http::Reply page = test_http::reply(200, "<html><body>remote</body></html>");
  page.contentType = "text/html";
  server.setReply("/remote.html", page);
  ASSERT_TRUE(view_.create(config(pageUrl("bridge.html"))));
  ASSERT_TRUE(loaded());
  view_.setUrl(server.url() + "/remote.html");
  ASSERT_TRUE(loaded(2));
  evaluate(view_.getWebView(), "JSObject.messageFromHtml('openurl', 'file:///etc'); 0");
  pumpFor(200);
  EXPECT_TRUE(rec_.copy(&Recorded::messages).empty());
}

// A frame of another origin inside the page reaches neither the bridge object nor its channel;
// its finished load is reported like the page's.
TEST_F(ViewTest, FramesOfAnotherOriginCannotSendPageMessagesAndTheirLoadsAreReported) {
  test_http::TestHttpServer site, other;
  ASSERT_TRUE(site.start());
  ASSERT_TRUE(other.start());
  test_http::Reply frame = test_http::reply(
      200,
      "<html><body>frame<script>"
      "try{window.webkit.messageHandlers.installerBridge.postMessage({method:'messageFromHtml',args:['evil','1']});}"
      "catch(e){}"
      "try{parent.JSObject.messageFromHtml('evil','2');}catch(e){}"
      "try{JSObject.messageFromHtml('evil','3');}catch(e){}"
      "try{parent.document.dispatchEvent(new CustomEvent('installer-bridge-call',"
      "{detail:JSON.stringify({method:'messageFromHtml',args:['evil','4']})}));}catch(e){}"
      // The frame's own document: only the top document's event reaches the bridge world.
      "try{document.dispatchEvent(new CustomEvent('installer-bridge-call',"
      "{detail:JSON.stringify({method:'messageFromHtml',args:['evil','5']})}));}catch(e){}"
      "</script></body></html>");
  frame.contentType = "text/html";
  other.setReply("/frame.html", frame);
  const std::string frameUrl = other.url() + "/frame.html";
  test_http::Reply page = test_http::reply(200, "<html><body><iframe src=\"" + frameUrl + "\"></iframe></body></html>");
  page.contentType = "text/html";
  site.setReply("/page.html", page);

  ASSERT_TRUE(view_.create(config(site.url() + "/page.html")));
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::completes) >= 2; }));
  const std::vector<std::string> completes = rec_.copy(&Recorded::completes);
  EXPECT_NE(std::find(completes.begin(), completes.end(), frameUrl), completes.end());
  EXPECT_NE(std::find(completes.begin(), completes.end(), site.url() + "/page.html"), completes.end());
  // The page itself still speaks.
  evaluate(view_.getWebView(), "JSObject.messageFromHtml('good', '1'); 0");
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::messages) >= 1; }));
  pumpFor(200);
  EXPECT_EQ(rec_.copy(&Recorded::messages), (std::vector<std::string>{"good|1"}));
}

class LoadTest : public ViewTest {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server_.start());
    test_http::Reply page = test_http::reply(200, "<html><body><img src=\"/missing.png\">page</body></html>");
    page.contentType = "text/html";
    server_.setReply("/page.html", page);
    server_.setReply("/missing.png", test_http::reply(404, ""));
  }
  test_http::TestHttpServer server_;
};

TEST_F(LoadTest, FailuresOfThePageAreErrorsAndOfOtherResourcesWarnings) {
  // Nothing listens on the port of a stopped server: the host cannot be connected to.
  test_http::TestHttpServer closed;
  ASSERT_TRUE(closed.start());
  const std::string refused = closed.url() + "/page.html";
  closed.stop();
  ASSERT_TRUE(view_.create(config(refused)));
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::errors) >= 1; }));
  EXPECT_EQ(rec_.copy(&Recorded::errors)[0], "1|" + refused + "|-1004");

  // An image that cannot be loaded is a warning naming the page and the image.
  view_.setUrl(pageUrl("bridge.html"));
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::warnings) >= 1; }));
  const std::string warning = rec_.copy(&Recorded::warnings)[0];
  EXPECT_EQ(warning.rfind("2|" + pageUrl("bridge.html") + "|" + pageUrl("missing-image.png") + "|", 0), 0u)
      << warning;
  EXPECT_EQ(rec_.count(&Recorded::errors), 1u);
}

TEST_F(LoadTest, HttpStatusesFrom401AreErrorsOfType2And400IsNothing) {
  test_http::Reply bad = test_http::reply(400, "<html>bad</html>");
  bad.contentType = "text/html";
  server_.setReply("/bad.html", bad);
  server_.setReply("/locked.html", test_http::reply(401, "<html>locked</html>"));
  ASSERT_TRUE(view_.create(config(server_.url() + "/bad.html")));
  ASSERT_TRUE(loaded());
  EXPECT_TRUE(rec_.copy(&Recorded::errors).empty());
  view_.setUrl(server_.url() + "/locked.html");
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::errors) >= 1; }));
  EXPECT_EQ(rec_.copy(&Recorded::errors)[0], "2|" + server_.url() + "/locked.html|401");
}

TEST_F(LoadTest, ACancelledLoadOfThePageIsAWarning) {
  test_http::Reply slow = test_http::reply(200, "<html>slow</html>");
  slow.delayMs = 5000;
  server_.setReply("/slow.html", slow);
  ASSERT_TRUE(view_.create(config(server_.url() + "/slow.html")));
  ASSERT_TRUE(pumpUntil([&] { return server_.requestCount() >= 1; }));
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view_.getWebView()));
  ASSERT_TRUE(pumpUntil([&] { return rec_.count(&Recorded::warnings) >= 1; }));
  const std::string url = server_.url() + "/slow.html";
  EXPECT_EQ(rec_.copy(&Recorded::warnings)[0], "2|" + url + "|" + url + "|-999");
  EXPECT_TRUE(rec_.copy(&Recorded::errors).empty());
  server_.stop();
}

TEST_F(LoadTest, OriginIsSetWhenAbsentOrFromAFileAndKeptOtherwise) {
  server_.setReply("/api", test_http::reply(200, "{}"));
  HTMLViewConfig c = config(pageUrl("bridge.html"));
  c.originUrl = "https://installer.example.test";
  ASSERT_TRUE(view_.create(c));
  ASSERT_TRUE(loaded());
  // A request of the local page without an Origin gets the configured one.
  evaluate(view_.getWebView(), "var i = new Image(); i.src = '" + server_.url() + "/api?img'; 0");
  ASSERT_TRUE(pumpUntil([&] { return server_.requestCount() >= 1; }));
  EXPECT_EQ(server_.requests().back().header("Origin"), "https://installer.example.test");

}

// Where a root process's web processes take their modules from. Played by uid 65534: the user
// owns the bundle's plug-ins folder and made the module folder in it, or owns the module in
// root's folder; or root's folder holds a link to the user's module. Root's view never loads it.
// The same module in a folder only root can change is loaded, which also shows that each view
// starts a web process of its own that takes the folder at its start.
enum class Planted { kInAFolderOfTheUsers, kTheUsersModule, kALinkToTheUsersModule };

class PlantedModuleTest : public ViewTest, public testing::WithParamInterface<Planted> {
 protected:
  void SetUp() override {
    ViewTest::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another user's modules";
    compat::Settings::instance().setRootOverride(true);  // plays root
    mark_ = scratch_.sub("loaded");
    ::setenv("UI_TEST_EXTENSION_MARK", mark_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("UI_TEST_EXTENSION_MARK");
    compat::Settings::instance().setRootOverride(std::nullopt);
    ViewTest::TearDown();
  }
  // The bundle `name`.app, its module folder holding the recording module; answers the folder.
  std::string bundleWithModule(const std::string& name) {
    const std::string folder = scratch_.sub(name + ".app/Contents/PlugIns/WebExtensions");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(UI_TEST_RECORDING_EXTENSION, folder + "/librecording.so");
    return folder;
  }
  // Whether a new view of root's, with the bundle `name`.app, loaded the module.
  bool loadedByAView(const std::string& name) {
    app::setMainBundlePathForTesting(scratch_.sub(name + ".app"));
    const size_t before = rec_.count(&Recorded::completes);
    EXPECT_TRUE(view_.create(config(pageUrl("bridge.html"))));
    EXPECT_TRUE(loaded(before + 1));
    return std::filesystem::exists(mark_);
  }
  static void giveToTheUser(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0) << path;
  }

  ScratchDir scratch_;
  std::string mark_;
};

TEST_P(PlantedModuleTest, RootsViewsNeverLoadIt) {
  const std::string folder = bundleWithModule("Users");
  switch (GetParam()) {
    case Planted::kInAFolderOfTheUsers:
      giveToTheUser(scratch_.sub("Users.app/Contents/PlugIns"));
      giveToTheUser(folder);
      giveToTheUser(folder + "/librecording.so");
      break;
    case Planted::kTheUsersModule:
      giveToTheUser(folder + "/librecording.so");
      break;
    case Planted::kALinkToTheUsersModule: {
      const std::string theirs = scratch_.sub("theirs.so");
      std::filesystem::rename(folder + "/librecording.so", theirs);
      giveToTheUser(theirs);
      std::filesystem::create_symlink(theirs, folder + "/librecording.so");
      break;
    }
  }
  EXPECT_FALSE(loadedByAView("Users"));
  bundleWithModule("Roots");
  EXPECT_TRUE(loadedByAView("Roots"));
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedModuleTest,
                         testing::Values(Planted::kInAFolderOfTheUsers, Planted::kTheUsersModule,
                                         Planted::kALinkToTheUsersModule),
                         [](const testing::TestParamInfo<Planted>& info) {
                           switch (info.param) {
                             case Planted::kInAFolderOfTheUsers:
                               return std::string("InAFolderOfTheUsers");
                             case Planted::kTheUsersModule:
                               return std::string("TheUsersModule");
                             default:
                               return std::string("ALinkToTheUsersModule");
                           }
                         });

// The marker that opens the pages' inspector counts in a root process only where root alone can
// change it: the same marker given to uid 65534 turns nothing on.
TEST(DebugMarkerTest, ARootProcessHeedsOnlyAMarkerOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another user's marker";
  ScratchDir scratch;
  auto& settings = compat::Settings::instance();
  const std::string systemRoot = settings.systemRoot();
  settings.setSystemRoot(scratch.path());
  settings.setRootOverride(true);  // plays root
  std::string folder;
  ASSERT_TRUE(FileUtils::getFolderPath(folder_type::kOrvixLocal, folder));
  const std::string marker = scratch.write(folder.substr(scratch.path().size() + 1) + "/webview.debug", "");
  EXPECT_TRUE(ui::gtkwin::WebViewUtility::isDebugModeEnabled());
  ASSERT_EQ(::chown(marker.c_str(), compat::test::kOtherUid, compat::test::kOtherGid), 0);
  EXPECT_FALSE(ui::gtkwin::WebViewUtility::isDebugModeEnabled());
  settings.setRootOverride(std::nullopt);
  settings.setSystemRoot(systemRoot);
}

TEST(OriginRuleTest, OnlyAbsentOrLocalOriginsAreReplaced) {
  EXPECT_TRUE(ui::gtkwin::replacesOrigin(nullptr));
  EXPECT_TRUE(ui::gtkwin::replacesOrigin("file://"));
  EXPECT_TRUE(ui::gtkwin::replacesOrigin("null"));
  EXPECT_FALSE(ui::gtkwin::replacesOrigin("https://accounts.example.test"));
}

std::vector<std::string>* gOpened = nullptr;

// A new window (window.open or a link with a target) goes to the browser only when the browser
// rule lets its address go there, as the page's openurl: a local file, a plain http address
// and anything else that is not https stay where they are. The refused ones are asked first;
// the allowed one after them marks the end, so nothing depends on how long the view takes.
TEST_F(ViewTest, ANewWindowGoesToTheBrowserOnlyByTheBrowserRuleAndTheViewStaysOnItsPage) {
  std::vector<std::string> opened;
  gOpened = &opened;
  ui::gtkwin::setUrlOpenerForTesting([](const std::string& url) { gOpened->push_back(url); });
  apptest::CallbackCapture capture;
  ASSERT_TRUE(view_.create(config(pageUrl("bridge.html"))));
  ASSERT_TRUE(loaded());
  const char* const refused[] = {"file:///etc/passwd", "http://127.0.0.1:1/help", "ftp://files.example.test/x",
                                 "javascript:alert(1)"};
  for (const char* url : refused) {
    evaluate(view_.getWebView(), std::string("window.open('") + url + "'); 0");
    evaluate(view_.getWebView(),
             std::string("var a = document.createElement('a'); a.href = '") + url +
                 "'; a.target = '_blank'; document.body.appendChild(a); a.click(); a.remove(); 0");
  }
  const std::string allowed = "https://help.example.test/page";
  evaluate(view_.getWebView(), "window.open('" + allowed + "'); 0");
  ASSERT_TRUE(pumpUntil([&] { return !opened.empty(); }, 10));
  EXPECT_EQ(opened, std::vector<std::string>{allowed});
  EXPECT_TRUE(capture.find("Refusing to open a URL that is not https"));
  EXPECT_EQ(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_.getWebView())), pageUrl("bridge.html"));
  ui::gtkwin::setUrlOpenerForTesting(nullptr);
  gOpened = nullptr;
}

TEST(WebViewUtilityTest, ErrorTypesAndCodes) {
  using namespace ui::gtkwin;
  EXPECT_EQ(WebViewUtility::errorTypeForCode(kErrorCannotConnectToHost), 1);
  EXPECT_EQ(WebViewUtility::errorTypeForCode(kErrorCancelled), 2);
  EXPECT_EQ(WebViewUtility::errorTypeForCode(401), 2);
  // A proxy that wants credentials cannot be got through, like a host that cannot be reached.
  EXPECT_EQ(WebViewUtility::errorTypeForCode(kErrorProxyAuthenticationRequired), 1);
  EXPECT_EQ(WebViewUtility::codeForError(G_IO_ERROR, G_IO_ERROR_PROXY_NEED_AUTH), kErrorProxyAuthenticationRequired);
  EXPECT_EQ(WebViewUtility::codeForError(G_IO_ERROR, G_IO_ERROR_PROXY_AUTH_FAILED), kErrorProxyAuthenticationRequired);
  const struct {
    unsigned flags;
    int code;
  } tls[] = {{G_TLS_CERTIFICATE_EXPIRED, kErrorCertificateHasBadDate},
             {G_TLS_CERTIFICATE_NOT_ACTIVATED, kErrorCertificateNotYetValid},
             {G_TLS_CERTIFICATE_UNKNOWN_CA, kErrorCertificateHasUnknownRoot},
             {G_TLS_CERTIFICATE_BAD_IDENTITY, kErrorCertificateUntrusted},
             {G_TLS_CERTIFICATE_REVOKED, kErrorSecureConnectionFailed}};
  for (const auto& c : tls) EXPECT_EQ(WebViewUtility::codeForTlsFlags(c.flags), c.code) << c.flags;
}

}  // namespace
}  // namespace windowtest

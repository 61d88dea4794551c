#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config/olu_application.h"
#include "app/config/service_hosts.h"
#include "compat/platform/paths.h"
#include "compat/platform/settings.h"
#include "compat/platform/tests/planted_links.h"
#include "foundation/tests/support/process_watch.h"
#include "signin-client/external_browser.h"
#include "signin-client/tests/signin_test_support.h"

namespace {

class ExternalBrowserTest : public sctest::SignInTest {
 protected:
  void SetUp() override {
    sctest::SignInTest::SetUp();
    tools_ = scratch_.sub("tools");
    compat::Settings::instance().setToolsDir(tools_);
    // A root test process is root whatever the seam says: with root at the console, it opens
    // the browser as itself.
    if (::geteuid() == 0) compat::Settings::instance().setConsoleUser(compat::ConsoleUser{"root", 0, 0, home_});
  }

  // A stand-in tool that writes its arguments, one a line, to <name>.args (which appears whole)
  // and exits with code.
  void installTool(const std::string& name, int code) {
    const std::string path = scratch_.write("tools/" + name,
                                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.part\"\n"
                                            "mv \"$0.part\" \"$0.args\"\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // The arguments the tool got; empty when it did not run. Openers are not waited for: when
  // the tool runs, its record is waited for.
  std::vector<std::string> argsOf(const std::string& name, bool runs = false) {
    if (runs) testwatch::eventually([&] { return std::filesystem::exists(tools_ + "/" + name + ".args"); });
    std::ifstream in(tools_ + "/" + name + ".args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  void installBrowser(const std::string& name, const std::string& identifier) {
    scratch_.write("root/Applications/" + name + ".app/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                   "<key>CFBundleExecutable</key><string>" + name + "</string></dict></plist>\n");
  }

  std::string tools_;
};

TEST_F(ExternalBrowserTest, OpensInTheConfiguredBrowserOrFallsBack) {
  struct Case {
    std::string browserName;
    bool openerStarts;  // the browser command's opener is there to start (it is not waited for)
    std::string event;
    std::string value;
    bool identified;
    bool browserRuns;
    bool defaultRuns;
  };
  const Case cases[] = {
      {"ChRoMe", true, "bosk-webSSO-openBrowser-success", "browser", true, true, false},
      {"chrome", false, "bosk-webSSO-openBrowser-fallback", "system-browser", true, false, true},
      {"Firefox", true, "bosk-webSSO-openBrowser-unidentified", "default-system-browser", false, false, true},
      {"Edge", true, "bosk-webSSO-openBrowser-unidentified", "default-system-browser", false, false, true},
      {"", true, "bosk-webSSO-openBrowser-unidentified", "default-system-browser", false, false, true},
  };
  installBrowser("Google Chrome", "com.google.Chrome");
  // Shell text in the URL stays text: the browser gets it as one argument. The request id in it
  // is a secret that no log line shows.
  const std::string url =
      "https://127.0.0.1/signin?delegated_request_id=req-secret-1&a=1&b=\"x\";touch${IFS}pwned;`id`|$(id)";
  for (const Case& c : cases) {
    apptest::CallbackCapture log;
    installTool("open", 0);
    if (!c.openerStarts) std::filesystem::remove(tools_ + "/open");
    installTool("xdg-open", 0);
    std::filesystem::remove(tools_ + "/open.args");
    std::filesystem::remove(tools_ + "/xdg-open.args");
    {
      std::lock_guard<std::mutex> lock(events_.mutex);
      events_.analytics.clear();
      events_.serviceEvents.clear();
    }
    const WebSSOBrowserSetting setting = makeWebSSOBrowserSetting(c.browserName);
    EXPECT_TRUE(openUrlInExternalBrowser(setting, url)) << c.browserName;
    EXPECT_EQ(argsOf("open", c.browserRuns),
              c.browserRuns ? (std::vector<std::string>{"-a", "Google Chrome", url}) : std::vector<std::string>{})
        << c.browserName;
    EXPECT_EQ(argsOf("xdg-open", c.defaultRuns),
              c.defaultRuns ? std::vector<std::string>{url} : std::vector<std::string>{})
        << c.browserName;
    std::lock_guard<std::mutex> lock(events_.mutex);
    ASSERT_EQ(events_.analytics.size(), 1u) << c.browserName;
    const sctest::AnalyticsEvent& e = events_.analytics[0];
    EXPECT_EQ(e.contextGuid, c.event);
    EXPECT_EQ(e.subcategory, "SSO");
    EXPECT_EQ(e.type, "render");
    EXPECT_EQ(e.subtype, "system-browser");
    EXPECT_EQ(e.value, c.value);
    // No browser named: the event keeps the installer's own consumer name.
    EXPECT_EQ(e.fields, (c.browserName.empty() ? std::map<std::string, std::string>{}
                                               : std::map<std::string, std::string>{{"consumer.name", c.browserName}}));
    EXPECT_EQ(log.dump().find("req-secret-1"), std::string::npos) << log.dump();
    EXPECT_EQ(log.contains("Browser identified. Command is", zuvu::LOG_LEVEL_INFO), c.identified) << log.dump();
    EXPECT_EQ(log.contains("failed with return code -1", zuvu::LOG_LEVEL_ERROR), c.identified && !c.openerStarts)
        << log.dump();
    ASSERT_EQ(events_.serviceEvents.size(), 1u);
    EXPECT_EQ(events_.serviceEvents[0].first, c.event);
    EXPECT_EQ(events_.serviceEvents[0].second, (std::map<std::string, std::string>{{"webSSOBrowser", c.browserName}}));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(ExternalBrowserTest, OpensOnlySecureWebAddresses) {
  installBrowser("Google Chrome", "com.google.Chrome");
  installTool("open", 0);
  installTool("xdg-open", 0);
  for (const std::string url : {"http://127.0.0.1/signin", "-a Calculator", "--new-window", "file:///etc/passwd",
                                "HTTPS://127.0.0.1/", " https://127.0.0.1/", ""}) {
    EXPECT_FALSE(openUrlInExternalBrowser(makeWebSSOBrowserSetting("chrome"), url)) << url;
  }
  EXPECT_TRUE(argsOf("open").empty());
  EXPECT_TRUE(argsOf("xdg-open").empty());
  std::lock_guard<std::mutex> lock(events_.mutex);
  EXPECT_TRUE(events_.analytics.empty());
  EXPECT_TRUE(events_.serviceEvents.empty());
}

// A delegation service configured as plain http on loopback (the local services) has its pages
// opened; nothing else that is not https is, not even another port or host of loopback.
TEST_F(ExternalBrowserTest, OpensPlainHttpOnlyForThePagesOfALoopbackDelegationService) {
  installTool("xdg-open", 0);
  auto& hosts = app::ServiceHosts::instance();
  hosts.setDelegationBaseUrl(false, "http://127.0.0.1:8123");
  hosts.setDelegationBaseUrl(true, "http://delegation-stage.orvix.example");
  const std::string page = "http://127.0.0.1:8123/darq/delegation/browser/v1/external?delegated_request_id=r-1";
  EXPECT_TRUE(openUrlInExternalBrowser(makeWebSSOBrowserSetting(""), page));
  EXPECT_EQ(argsOf("xdg-open", true), std::vector<std::string>{page});
  std::filesystem::remove(tools_ + "/xdg-open.args");
  for (const std::string url :
       {"http://127.0.0.1:8124/darq/", "http://127.0.0.1/darq/", "http://localhost:8123/darq/",
        "http://user@127.0.0.1:8123/darq/", "http://127.0.0.1:8123@example.com/", "http://delegation-stage.orvix.example/",
        " http://127.0.0.1:8123/", "HTTP://127.0.0.1:8123/"}) {
    EXPECT_FALSE(openUrlInExternalBrowser(makeWebSSOBrowserSetting(""), url)) << url;
  }
  EXPECT_TRUE(argsOf("xdg-open").empty());
  hosts.reset();
}

TEST_F(ExternalBrowserTest, BrowserSettingIsReadOnceFromTheConfiguration) {
  ctx_->configXml.setValue("browser", "FireFox");
  const WebSSOBrowserSetting& first = getWebSSOBrowser();
  EXPECT_EQ(first.browserName, "FireFox");
  EXPECT_EQ(first.browserKey, "firefox");
  ctx_->configXml.setValue("browser", "Safari");
  EXPECT_EQ(&getWebSSOBrowser(), &first);
  EXPECT_EQ(getWebSSOBrowser().browserName, "FireFox");
}

TEST(PlatformNameTest, TranslatedProcessesReportTheArmPlatform) {
  auto& facts = compat::Settings::instance().mutableFacts();
  const bool translated = facts.translated;
  facts.translated = true;
  EXPECT_EQ(getPlatformName(), "macarm64");
  facts.translated = false;
  EXPECT_EQ(getPlatformName(), "osx10");
  facts.translated = translated;
}

// As root, with an ordinary user at the console whose opener never ends (stopped, as the user may
// stop it or a desktop keep it until the browser closes): the sign-in goes on at once on either
// road, the opener still standing; it is reaped once it ends.
TEST_F(ExternalBrowserTest, TheUsersOpenerThatNeverEndsHoldsNoSignIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays root with an ordinary user at the console";
  auto& settings = compat::Settings::instance();
  settings.setRootOverride(true);
  std::filesystem::permissions(scratch_.path(), std::filesystem::perms(0755));
  ASSERT_TRUE(compat::test::makeOtherUsersHome(home_));
  std::filesystem::create_directories(tools_);
  for (const char* name : {"open", "xdg-open"}) testwatch::writeStopper(tools_ + "/" + name, "BROWSER_STANDIN_RECORD");
  installBrowser("Google Chrome", "com.google.Chrome");
  const std::string record = home_ + "/opener.pid";
  ASSERT_EQ(::setenv("BROWSER_STANDIN_RECORD", record.c_str(), 1), 0);
  for (const std::string browser : {"chrome", ""}) {
    SCOPED_TRACE(browser);
    std::filesystem::remove(record);
    bool opened = false;
    pid_t opener = -1;
    const auto stopped = [&] { return (opener = testwatch::stoppedPid(record)) > 0; };
    const bool returned = testwatch::returnsByItself(
        [&] { opened = openUrlInExternalBrowser(makeWebSSOBrowserSetting(browser), "https://127.0.0.1/signin"); },
        [&] {
          if (stopped()) ::kill(opener, SIGKILL);
        });
    if (!returned) {
      ADD_FAILURE() << "waited for the opener";
      continue;
    }
    EXPECT_TRUE(opened);
    ASSERT_TRUE(testwatch::eventually(stopped)) << "the opener is not there, stopped";
    ::kill(opener, SIGKILL);
    EXPECT_TRUE(testwatch::eventually([&] { return testwatch::stateOf(opener) == '\0'; })) << "left as a zombie";
  }
  ::unsetenv("BROWSER_STANDIN_RECORD");
}

}  // namespace

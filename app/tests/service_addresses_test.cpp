/*
 * Tests how ConfigXml builds service addresses from the ServiceHosts singleton. ServiceHosts holds
 * one CDN base URL (flag true) and one origin base URL (flag false) for each class: Stage, QE and
 * Production. The configured environment picks the class. An address override in the configuration
 * is used only when the allow-list accepts it. reset() reloads the default hosts and reads the
 * environment variables.
 */
#include <gtest/gtest.h>

#include "app/tests/app_test_support.h"
#include "foundation/xml/xml_document.h"

namespace {

using app::ServiceClass;
using app::ServiceHosts;

// Six loopback fronts that tell apart which one an address uses.
class ServiceAddressesTest : public apptest::AppTest {
 protected:
  // Each of the six base URLs gets its own port, so the port in an expected address shows which
  // class and which front produced it.
  void SetUp() override {
    AppTest::SetUp();
    auto& hosts = ServiceHosts::instance();
    hosts.setBaseUrl(ServiceClass::Stage, true, "http://127.0.0.1:1001");
    hosts.setBaseUrl(ServiceClass::Stage, false, "http://127.0.0.1:1002");
    hosts.setBaseUrl(ServiceClass::QE, true, "http://127.0.0.1:1003");
    hosts.setBaseUrl(ServiceClass::QE, false, "http://127.0.0.1:1004");
    hosts.setBaseUrl(ServiceClass::Production, true, "http://127.0.0.1:1005");
    hosts.setBaseUrl(ServiceClass::Production, false, "http://127.0.0.1:1006");
  }
};

TEST_F(ServiceAddressesTest, EnvironmentSelectsTheHostsOfItsClass) {
  struct Case {
    const char* environment;  // nullptr: key absent
    const char* cdn;
    const char* origin;
  };
  // Mapping as the table shows: "stage", "STG" and "Test" all select Stage and "qe" selects QE.
  // "QE " with its trailing space, the empty string and an absent key all fall back to Production.
  const Case cases[] = {
      {"stage", "1001", "1002"}, {"STG", "1001", "1002"}, {"Test", "1001", "1002"},
      {"qe", "1003", "1004"},    {"QE ", "1005", "1006"}, {"", "1005", "1006"},
      {"prod", "1005", "1006"},  {nullptr, "1005", "1006"},
  };
  for (const Case& c : cases) {
    ConfigXml config;
    if (c.environment) config.setEnvironment(c.environment);
    const std::string cdn = std::string("http://127.0.0.1:") + c.cdn;
    const std::string origin = std::string("http://127.0.0.1:") + c.origin;
    SCOPED_TRACE(c.environment ? c.environment : "(absent)");
    EXPECT_EQ(config.getServiceBaseUrl(true), cdn);
    EXPECT_EQ(config.getServiceBaseUrl(false), origin);
    // The package and product addresses use the CDN front. The feature and deep-link addresses use
    // the origin front.
    EXPECT_EQ(config.getPackageServiceUrl(), cdn + "/core/v1/applications");
    EXPECT_EQ(config.getFeatureServiceUrl(), origin + "/orvix-ffc-external/core/v3/features");
    EXPECT_EQ(config.getDeepLinkParamsServiceUrl(), origin + "/orvix-ffc-external/core/v1/qev/params");
    // Nobody is signed in without a context: the CDN front.
    EXPECT_EQ(config.getProductServiceUrl(),
              cdn + "/core/v5/products/all?channel=lum&channel=sti&channel=services&channel=mobileApps");
  }
}

TEST_F(ServiceAddressesTest, AllowedOverridesReplaceTheWholeAddress) {
  ServiceHosts::instance().setAllowedHosts({"features.orvix.example", "127.0.0.1:1006"});
  ConfigXml config;
  config.setValue("featureServiceUrl", "https://features.orvix.example/flags?x=1");
  config.setValue("packageServiceUrl", "http://127.0.0.1:1006/pkg");
  config.setValue("productServiceUrl", "");
  config.setValue("deepLinkParamsServiceUrl", "https://features.orvix.example/dl");
  // An accepted override is the whole address, query included; it is not joined to a base URL.
  EXPECT_EQ(config.getFeatureServiceUrl(), "https://features.orvix.example/flags?x=1");
  EXPECT_EQ(config.getPackageServiceUrl(), "http://127.0.0.1:1006/pkg");
  // A key that is present but empty gives an empty address, not the default.
  EXPECT_EQ(config.getProductServiceUrl(), "");  // present but empty
  // The deep-link key is not honoured as an override here: its value names an allowed host, yet
  // the origin default is returned.
  EXPECT_EQ(config.getDeepLinkParamsServiceUrl(), "http://127.0.0.1:1006/orvix-ffc-external/core/v1/qev/params");
}

TEST_F(ServiceAddressesTest, OverridesOutsideTheAllowListAreRefusedAndLogged) {
  ServiceHosts::instance().setAllowedHosts({"features.orvix.example", "127.0.0.1:1006", "localhost"});
  const char* refused[] = {
      "https://evil.example/features",               // not a maker's host
      "http://features.orvix.example/features",      // plain http off loopback
      "https://user:pw@features.orvix.example/x",    // user information
      "https://features.orvix.example.evil.example/x",
      "http://127.0.0.1:2000/features",              // loopback, but not the allowed port
      "http://127.0.0.2:1006/features",              // loopback not named
      "ftp://features.orvix.example/x",
      "not a url",
  };
  // A fresh capture and ConfigXml for each address, so each warning and each fallback is checked
  // on its own.
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    apptest::CallbackCapture capture;
    ConfigXml config;
    config.setValue("featureServiceUrl", url);
    // Each refused value falls back to the Production origin default.
    EXPECT_EQ(config.getFeatureServiceUrl(), "http://127.0.0.1:1006/orvix-ffc-external/core/v3/features");
    EXPECT_TRUE(capture.contains("Refused featureServiceUrl override", zuvu::LOG_LEVEL_WARN));
    // The log is readable by everyone: an address is logged without its user information.
    EXPECT_FALSE(capture.contains("user:pw"));
  }
  // "localhost" is listed without a port, so any port is accepted. Host matching ignores case, and
  // the port-less name also admits port 8443.
  EXPECT_TRUE(ServiceHosts::instance().isOverrideAllowed("http://localhost:4711/x"));
  EXPECT_TRUE(ServiceHosts::instance().isOverrideAllowed("https://FEATURES.orvix.example:8443/x"));
}

TEST_F(ServiceAddressesTest, DefaultAllowListIsTheConfiguredHosts) {
  ServiceHosts& hosts = ServiceHosts::instance();
  // reset() restores the built-in hosts: the Production CDN default shown, and an allow-list made
  // from the configured hosts.
  hosts.reset();
  EXPECT_EQ(hosts.baseUrl(ServiceClass::Production, true), "https://lui-cdn.orvix.example");
  EXPECT_TRUE(hosts.isOverrideAllowed("https://lui.orvix.example/other/path"));
  // The same host over plain http is refused; only https is accepted for a host that is not
  // loopback.
  EXPECT_FALSE(hosts.isOverrideAllowed("http://lui.orvix.example/other/path"));
  hosts.setBaseUrl(ServiceClass::Stage, false, "http://127.0.0.1:5000/");
  // setBaseUrl drops a trailing slash. The new host and port join the allow-list, but a
  // neighbouring port does not.
  EXPECT_EQ(hosts.baseUrl(ServiceClass::Stage, false), "http://127.0.0.1:5000");
  EXPECT_TRUE(hosts.isOverrideAllowed("http://127.0.0.1:5000/features"));
  EXPECT_FALSE(hosts.isOverrideAllowed("http://127.0.0.1:5001/features"));
}

TEST_F(ServiceAddressesTest, HostsComeFromTheEnvironment) {
  ::setenv("QEV_SERVICE_BASE_URL", "http://127.0.0.1:7000", 1);
  ::setenv("QEV_SERVICE_QE_ORIGIN", "qe.orvix.example", 1);
  ::setenv("QEV_SERVICE_ALLOWED_HOSTS", " a.example , 127.0.0.1:7000", 1);
  ServiceHosts& hosts = ServiceHosts::instance();
  // The variables are read only inside reset(), so unsetting them right after keeps them from
  // later tests without changing these hosts.
  hosts.reset();
  ::unsetenv("QEV_SERVICE_BASE_URL");
  ::unsetenv("QEV_SERVICE_QE_ORIGIN");
  ::unsetenv("QEV_SERVICE_ALLOWED_HOSTS");
  EXPECT_EQ(hosts.baseUrl(ServiceClass::Stage, true), "http://127.0.0.1:7000");
  // A bare host given for the QE origin becomes an https address.
  EXPECT_EQ(hosts.baseUrl(ServiceClass::QE, false), "https://qe.orvix.example");
  // The list is split on commas and each entry is trimmed of spaces.
  EXPECT_EQ(hosts.allowedHosts(), (std::vector<std::string>{"a.example", "127.0.0.1:7000"}));
  EXPECT_FALSE(hosts.isOverrideAllowed("https://qe.orvix.example/x"));  // an explicit list is the list
}

// The demo's products feed gives its alerts addresses the browser rule takes, so the link of
// the system-requirements alert opens in the windowed walks.
TEST_F(ServiceAddressesTest, TheDemoFeedsAlertAddressesMeetTheBrowserRule) {
  XmlDocument feed;
  // The products fixture is found relative to APP_TEST_UI_BUNDLE_DIR.
  ASSERT_TRUE(feed.loadFile(APP_TEST_UI_BUNDLE_DIR "/../../tools/services/fixtures/products.xml"));
  std::vector<std::string> urls;
  int count = 0;
  // Collects every systemRequirementURL value in the feed. An empty result fails, so the loop
  // below cannot pass while checking nothing.
  ASSERT_TRUE(feed.getValues("//custom-entry[@key='systemRequirementURL']/value", urls, &count));
  ASSERT_FALSE(urls.empty());
  for (const std::string& url : urls) EXPECT_TRUE(ServiceHosts::instance().mayOpenInBrowser(url)) << url;
}

}  // namespace

// Test helpers of the helper-process component: the application core's fixture with a context,
// this user at the console, and a products feed served from a loopback server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "app/config/service_hosts.h"
#include "app/products/products_data.h"
#include "app/tests/app_test_support.h"
#include "app/workflow/workflow_manager.h"
#include "compat/platform/settings.h"
#include "tools/test_http_server/test_http_server.h"

namespace installtest {

// One version of the products feed.
struct FeedVersion {
  FeedVersion(std::string v, std::string s = "", std::string r = "")
      : version(std::move(v)), script(std::move(s)), range(std::move(r)) {}
  std::string version;
  std::string script;     // the "compatibilityCheckScript" custom entry; none when empty
  std::string range;      // the platform's OS range; none when empty
  bool disabled = false;  // "isVersionDisabled"
  std::string bundleId = "com.orvix.app";
  std::string bundleVersion = "1.0";
};

inline std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

inline std::string customEntry(const std::string& key, const std::string& value) {
  return "<custom-entry key='" + key + "'><value>" + xmlEscaped(value) + "</value></custom-entry>";
}

// The feed of product P with the versions in the given order, each on the platform "osx10".
inline std::string productsFeed(const std::vector<FeedVersion>& versions, const std::string& productData = "") {
  std::string products;
  for (const FeedVersion& v : versions) {
    std::string custom = productData;
    if (!v.script.empty()) custom += customEntry("compatibilityCheckScript", v.script);
    if (v.disabled) custom += customEntry("isVersionDisabled", "true");
    products += "<product id='P' version='" + v.version + "'><platforms><platform id='osx10'><languageSet bundleId='" +
                v.bundleId + "' bundleVersion='" + v.bundleVersion +
                "'><locales><locale name='en_US'/></locales></languageSet>";
    if (!v.range.empty())
      products += "<systemCompatibility><operatingSystem><range>" + v.range +
                  "</range></operatingSystem>"
                  "</systemCompatibility>";
    products += "</platform></platforms><custom-data>" + custom + "</custom-data></product>";
  }
  return "<channels><channel><products>" + products + "</products></channel></channels>";
}

// A context below private roots with this user at the console (programs it starts run as this
// user); the products feed comes from server_.
class InstallTest : public apptest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    compat::Settings::instance().setConsoleUser(compat::lookupUser(geteuid()));
    ctx_ = makeContext();
    ASSERT_NE(ctx_, nullptr);
    ctx_->locale = "en_US";
  }

  // Serves the feed and has the context's products data fetch it.
  void serveProducts(const std::string& feed) {
    if (server_.port() <= 0) {
      ASSERT_TRUE(server_.start());
    }
    auto& hosts = app::ServiceHosts::instance();
    hosts.setBaseUrl(app::ServiceClass::Production, false, server_.url());
    hosts.setBaseUrl(app::ServiceClass::Production, true, server_.url());
    server_.setReply("/core/v5/products/all", test_http::reply(200, feed));
    ASSERT_TRUE(ctx_->productsData->fetchProductsData("P", false));
  }

  void setOs(int64_t major, int64_t minor, int64_t patch) {
    auto& facts = compat::Settings::instance().mutableFacts();
    facts.osMajor = major;
    facts.osMinor = minor;
    facts.osPatch = patch;
  }

  int32_t workflowError() const { return ctx_->workflowManager->getWorkflowData().errorCode; }
  std::string errorDescription() const { return ctx_->workflowManager->getWorkflowData().errorDescription; }

  ApplicationContext* ctx_ = nullptr;
  test_http::TestHttpServer server_;
};

}  // namespace installtest

// The products feed: fetching, version order and availability, platforms and bundles.
#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/tests/states_test_support.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

using statetest::StatesTest;

// Only this path gets a reply; each serve() call replaces it.
constexpr const char* kFeedPath = "/core/v5/products/all";

// The defaults give one macuniversal platform with locale en_US, so "{{}}" in the tests means a
// single default platform.
struct Platform {
  std::string id = "macuniversal";
  std::string bundleId = "com.orvix.app";
  std::string bundleVersion = "1.0";
  std::string locale = "en_US";
  // Raw XML placed after the languageSet inside the platform element. The tests use it for
  // platform custom data or system compatibility.
  std::string extra;  // more children of the platform
};

Platform plat(const std::string& id, const std::string& bundleId = "com.orvix.app",
              const std::string& bundleVersion = "1.0") {
  Platform p;
  p.id = id;
  p.bundleId = bundleId;
  p.bundleVersion = bundleVersion;
  return p;
}

// Every product gets the id P, one languageSet per platform with a single locale, and a
// product-level custom-data element, empty when no data is given.
std::string product(const std::string& version, const std::vector<Platform>& platforms,
                    const std::string& customData = "") {
  std::string text = "<product id='P' version='" + version + "'><platforms>";
  for (const Platform& p : platforms)
    text += "<platform id='" + p.id + "'><languageSet bundleId='" + p.bundleId + "' bundleVersion='" +
            p.bundleVersion + "'><locales><locale name='" + p.locale + "'/></locales></languageSet>" + p.extra +
            "</platform>";
  return text + "</platforms><custom-data>" + customData + "</custom-data></product>";
}

std::string entry(const std::string& key, const std::string& value) {
  return "<custom-entry key='" + key + "'><value>" + value + "</value></custom-entry>";
}

std::string feed(const std::string& products) {
  return "<channels><channel><products>" + products + "</products></channel></channels>";
}

// Both Production base URLs, CDN and origin, point at the local server, so the feed request
// reaches it whichever front is chosen.
class ProductsDataTest : public StatesTest {
 protected:
  void SetUp() override {
    StatesTest::SetUp();
    ASSERT_TRUE(server_.start());
    auto& hosts = app::ServiceHosts::instance();
    hosts.setBaseUrl(app::ServiceClass::Production, true, server_.url());
    hosts.setBaseUrl(app::ServiceClass::Production, false, server_.url());
    products_ = ctx_->productsData.get();
  }
  void serve(const std::string& body, int status = 200) { server_.setReply(kFeedPath, test_http::reply(status, body)); }

  test_http::TestHttpServer server_;
  ProductsData* products_ = nullptr;
};

TEST_F(ProductsDataTest, VersionsNewestFirstAndLatestSkipsDisabled) {
  // Versions sort as numbers: "10.0" comes first though it would sort last as text. The 2.3 flag
  // reads "TRUE" and still disables that version.
  serve(feed(product("2.1", {{}}) + product("2.3", {{}}, entry("isVersionDisabled", "TRUE")) +
             product("2.2", {{}}) + product("10.0", {plat("win64")})));
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  EXPECT_EQ(products_->status(), kProductsFetched);
  EXPECT_EQ(products_->getProductVersions(), (std::vector<std::string>{"10.0", "2.3", "2.2", "2.1"}));
  // 10.0 offers no platform of this machine, 2.3 is disabled.
  EXPECT_EQ(products_->getLatestVersion(), "2.2");
  EXPECT_TRUE(products_->hasProductVersions());
}

TEST_F(ProductsDataTest, PlatformDisabledAndFrenchLocaleRules) {
  Platform disabled;
  // The disabled flag sits in the platform's own custom data here, not in the product's.
  disabled.extra = "<custom-data>" + entry("isVersionDisabled", "true") + "</custom-data>";
  Platform french;
  french.locale = "fr_FR";
  Platform multi;
  multi.locale = "mul";
  serve(feed(product("3.0", {disabled}) + product("2.0", {{}}) + product("1.5", {french}) + product("1.0", {multi})));
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  EXPECT_TRUE(products_->isVersionDisabled("3.0"));
  EXPECT_EQ(products_->getLatestVersion(), "2.0");

  // Only the exact locale fr_FR asks for a French build.
  ctx_->locale = "fr_FR";
  // Fetched again after the locale change. Under fr_FR the en_US build 2.0 no longer counts and
  // 1.5 becomes latest; the "mul" locale of 1.0 also counts as French.
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  EXPECT_EQ(products_->getLatestVersion(), "1.5");
  EXPECT_TRUE(products_->hasFrenchBuild("1.0"));
  EXPECT_FALSE(products_->hasFrenchBuild("2.0"));
}

TEST_F(ProductsDataTest, PlatformPriorityIgnoresCaseAndPrefersUniversal) {
  const Platform arm = plat("macarm64", "com.orvix.arm", "2.0");
  // The universal platform is written in upper case and listed after the arm one in version 2.0.
  const Platform universal = plat("MACUNIVERSAL", "com.orvix.uni", "3.0");
  serve(feed(product("1.0", {arm}) + product("2.0", {arm, universal})));
  // With machineArchitecture 2, version 1.0 offers only macarm64 and takes it. Version 2.0 takes
  // the universal entry, and its bundle version comes from that chosen platform.
  ctx_->machineArchitecture = 2;
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  EXPECT_EQ(products_->getApplicablePlatform("1.0"), "macarm64");
  EXPECT_EQ(products_->getApplicablePlatform("2.0"), "MACUNIVERSAL");
  EXPECT_EQ(products_->getApplicableBundleVersion("2.0"), "3.0");
  // The request lists the platforms in the order they are preferred.
  EXPECT_NE(server_.requests().at(0).target.find("&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true"
                                                  "&_type=xml&productType=Desktop&payload=true&sapCode=P"),
            std::string::npos);
}

TEST_F(ProductsDataTest, SignedInFetchAddsCredentialsOnceAndIsNotRepeated) {
  serve(feed(product("1.0", {{}})));
  script_.signedIn = true;
  script_.token = "tok";
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  ASSERT_EQ(server_.requestCount(), 1u);
  const test_http::Request request = server_.requests()[0];
  EXPECT_EQ(request.header("x-api-key"), "LumoraInstaller_v1_0");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("x-context-guid"), ctx_->configXml.getContextGuidValue());
  EXPECT_EQ(request.header("x-orvix-app-id"), "LumoraInstaller");
  EXPECT_EQ(request.header("Accept"), "application/xml");
  int authorizations = 0;
  // Counts every header named "Authorization", so a second copy added anywhere would fail the
  // check.
  for (const auto& [name, value] : request.headers) authorizations += name == "Authorization";
  EXPECT_EQ(authorizations, 1);

  // Once the feed is held, neither a repeated fetch nor a background one sends another request.
  EXPECT_TRUE(products_->fetchProductsData("P", false));
  EXPECT_TRUE(products_->fetchProductsData("P", true));
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(ProductsDataTest, EmptyUnparsableOrErrorAnswersFailTheFetch) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"empty body", 200, ""},
      {"not XML", 200, "{not xml"},
      {"error page", 500, feed(product("1.0", {{}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body, c.status);
    EXPECT_FALSE(products_->fetchProductsData("P", false));
    EXPECT_EQ(products_->status(), kProductsFetchFailed);
    // A failed fetch lets the workflow go on.
    EXPECT_TRUE(products_->hasProductVersions());
    // hasProductVersions is true while the list is empty, so it does not mean any version exists.
    EXPECT_TRUE(products_->getProductVersions().empty());
  }
}

TEST_F(ProductsDataTest, FeedWithoutVersionsRaisesProductError405) {
  serve(feed(""));
  ctx_->configXml.setValue("sapCode", "DAVAZ");
  // Runs the state with an empty feed. The state stays where it was and product error 405 is
  // reported.
  run(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  EXPECT_EQ(data().state, CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  EXPECT_TRUE(record_.called("handleProductError:405"));
}

TEST_F(ProductsDataTest, BackgroundFetchIsWaitedForByReaders) {
  serve(feed(product("4.0", {{}}, entry("systemRequirementURL", "http://req") +
                                        entry("compatibilityCheckScript", "script()"))));
  // true asks for a background fetch. The getters right after it still see the fetched data and
  // status.
  ASSERT_TRUE(products_->fetchProductsData("P", true));
  EXPECT_EQ(products_->getSystemRequirementUrl(), "http://req");
  EXPECT_EQ(products_->getCompatibilityCheckScript("4.0"), "script()");
  EXPECT_EQ(products_->status(), kProductsFetched);
}

TEST_F(ProductsDataTest, BundleListTakesAdditionalBundles) {
  const Platform p = plat("osx10", "com.orvix.main", "5.1");
  const std::string additional =
      "<custom-data>" + entry("additionalBundleIDVersions", "com.orvix.extra,3.0") +
      entry("additionalBundleIDVersions", "com.orvix.alone") + entry("additionalBundleIDVersions", "a,b,c") +
      "</custom-data>";
  std::string text = product("5.0", {p});
  const std::string close = "</languageSet>";
  // The additional entries go inside the languageSet, just before its closing tag.
  text.insert(text.find(close), additional);
  serve(feed(text));
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  std::string bundleId;
  ASSERT_TRUE(products_->getBundleId(bundleId));
  EXPECT_EQ(bundleId, "com.orvix.main");
  // The main bundle comes first as id_version. "com.orvix.alone" has no version and is listed
  // bare; "a,b,c" has three parts and is left out.
  EXPECT_EQ(products_->getBundleIDVersionString("5.0"), "com.orvix.main_5.1,com.orvix.extra_3.0,com.orvix.alone");
}

TEST_F(ProductsDataTest, OsRangeAndTranslationMode) {
  Platform p;
  p.extra = "<systemCompatibility><operatingSystem><range>10.15-</range></operatingSystem></systemCompatibility>"
            "<custom-data>" + entry("translationModeEnabled", "true") + "</custom-data>";
  serve(feed(product("1.0", {p})));
  ASSERT_TRUE(products_->fetchProductsData("P", false));
  std::vector<std::string> ranges;
  ASSERT_TRUE(products_->getOsRange("1.0", ranges));
  // The range comes back as written, open end included.
  EXPECT_EQ(ranges, std::vector<std::string>{"10.15-"});
  EXPECT_FALSE(products_->isTranslationModeEnabled());  // Intel
  ctx_->machineArchitecture = 2;
  // The same feed gives true only after machineArchitecture is set to 2.
  EXPECT_TRUE(products_->isTranslationModeEnabled());
}

}  // namespace

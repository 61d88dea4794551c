// The local web services program against the installer's own clients: the products feed and
// the feature flags are read from the committed fixtures.
#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/tests/states_test_support.h"
#include "tools/services/services_process.h"

namespace {

using services_test::ServicesProcess;
using statetest::StatesTest;

TEST_F(StatesTest, FixturesOfTheLocalServicesFeedTheInstaller) {
  ServicesProcess services;
  ASSERT_TRUE(services.start(ServicesProcess::committedFixtures()));
  auto& hosts = app::ServiceHosts::instance();
  hosts.setBaseUrl(app::ServiceClass::Production, true, services.url());
  hosts.setBaseUrl(app::ServiceClass::Production, false, services.url());

  ProductsData& products = *ctx_->productsData;
  ASSERT_TRUE(products.fetchProductsData("KQRT", false));
  EXPECT_EQ(products.getLatestVersion(), "6.4.0");
  EXPECT_EQ(products.getBundleIDVersionString(""), "com.orvix.lumora.desktop_6.4.0.7,com.orvix.lumora.helper_6.4.0");

  FeaturesData& features = *ctx_->featuresData;
  ASSERT_TRUE(features.fetchFeatureList());
  EXPECT_TRUE(features.enableLct);
  EXPECT_EQ(features.lctErrorCodeList, "206|212|214");
  EXPECT_EQ(features.selfUpdateVersion, "2.15.0");
  EXPECT_EQ(features.refProductList, std::vector<std::string>{"LumoraStock"});
}

}  // namespace

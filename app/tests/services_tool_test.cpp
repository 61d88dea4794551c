// The local web services program against the installer's own clients: the products feed and
// the feature flags are read from the committed fixtures.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "app/features/features_data.h"
#include "app/products/products_data.h"
#include "app/tests/states_test_support.h"
#include "foundation/process/spawn.h"
#include "foundation/process/unique_fd.h"

namespace {

using statetest::StatesTest;

// Starts tools/services on a free port with the committed fixtures; stops it at the end.
class ServicesProcess {
 public:
  bool start() {
    const char* build = std::getenv("TEST_BINARY_DIR");
    if (!build) return false;
    int fds[2];
    if (::pipe(fds) != 0) return false;
    zuvu::UniqueFd readEnd(fds[0]);
    zuvu::UniqueFd writeEnd(fds[1]);
    zuvu::proc::SpawnOptions options;
    options.stdoutFd = writeEnd.get();
    pid_ = zuvu::proc::spawnWith(
        {std::string(build) + "/tools/bin/services", "--fixtures", std::string(build) + "/tools/services/fixtures"},
        options);
    writeEnd.reset();
    if (pid_ < 0) return false;
    std::string line;
    char c = 0;
    while (::read(readEnd.get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    return port_ > 0;
  }
  ~ServicesProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool signaled = false;
    zuvu::proc::waitStatus(pid_, status, signaled);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(StatesTest, FixturesOfTheLocalServicesFeedTheInstaller) {
  ServicesProcess services;
  ASSERT_TRUE(services.start());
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

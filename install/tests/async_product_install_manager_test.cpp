// Async products: the support test, the installation media's products installed one by one
// by the engine stand-in (as the demo bundle ships them), and the desktop service's product
// deployment events.
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/collaborators/lud_manager.h"
#include "compat/platform/settings.h"
#include "foundation/process/spawn.h"
#include "install/handover/async_product_install_manager.h"
#include "install/tests/channel_test_support.h"
#include "install/tests/handover_test_support.h"

namespace {

namespace fs = std::filesystem;
using install::AsyncProductInstallManager;

class CountingLud : public LUDManager {
 public:
  void resetODSTimer() override { ++resets; }
  int resets = 0;
};

class ShownProductDialog : public ProductInstallManager {
 public:
  bool isErrorOrConfirmationShown() const override { return shown; }
  bool shown = false;
};

class AsyncProductsTest : public handovertest::HandOverTest {
 protected:
  void SetUp() override {
    HandOverTest::SetUp();
    auto lud = std::make_unique<CountingLud>();
    lud_ = lud.get();
    ctx_->ludManager = std::move(lud);
    auto dialog = std::make_unique<ShownProductDialog>();
    dialog_ = dialog.get();
    ctx_->productInstallManager = std::move(dialog);
  }
  std::string event(const std::string& code, const std::string& type, const std::string& progress = "") {
    return "<message><productCode>" + code + "</productCode><eventType>" + type + "</eventType>" +
           (progress.empty() ? "" : "<progress>" + progress + "</progress>") + "</message>";
  }

  // The setup-program stand-in as the engine, its control folder (returned) in force.
  std::string installEngine() {
    const std::string engine = AsyncProductInstallManager::enginePath();
    fs::create_directories(fs::path(engine).parent_path());
    fs::copy_file(channeltest::toolsDir() + "/skarn_setup", engine);
    const std::string control = scratch_.sub("skarn");
    fs::create_directories(control);
    ::setenv("SKARN_SETUP_CONTROL", control.c_str(), 1);
    return control;
  }

  CountingLud* lud_ = nullptr;
  ShownProductDialog* dialog_ = nullptr;
  AsyncProductInstallManager async_;
};

TEST_F(AsyncProductsTest, SupportFollowsTheSelfUpdateVersionOutsideInstallationMedia) {
  const struct {
    const char* version;
    bool normal, oemEsd;
  } rows[] = {{"5.1", true, true}, {"5.0", false, false}, {"5.0.9", false, false}, {"10.0", true, true},
              {"", false, false},  {"6.0", true, true}};
  for (const auto& row : rows) {
    ctx_->selfUpdateVersion = row.version;
    ctx_->installerMode = kInstallerModeNormal;
    EXPECT_EQ(async_.isAsyncInstallSupported(), row.normal) << row.version;
    ctx_->installerMode = kInstallerModeOemEsd;
    EXPECT_EQ(async_.isAsyncInstallSupported(), row.oemEsd) << row.version;
    ctx_->installerMode = kInstallerModeEsd;
    EXPECT_FALSE(async_.isAsyncInstallSupported()) << row.version;
  }
}

TEST_F(AsyncProductsTest, TheDemoMediaProductsAreInstalledByTheEngineOneByOne) {
  // The engine is brought to the front, which looks for its window for a while.
  useFakeClock();
  // The media as the demo bundle lays them out, with two more products beside its own.
  const std::string out = scratch_.sub("dist");
  std::string printed;
  int status = -1;
  const std::string script = std::string(INSTALL_TEST_SOURCE_DIR) + "/scripts/demo-bundle";
  ASSERT_TRUE(zuvu::proc::runCapture(zuvu::proc::RunAs::kRoot, {"/usr/bin/bash", script, "--esd", "/bin/true", out}, printed, status));
  ASSERT_EQ(status, 0) << printed;
  const std::string products = out + "/products";
  handovertest::writeFile(products + "/products.xml",
                           "<Products><Product><DriverXmlPath>LumoraStarterContent/Driver.xml</DriverXmlPath>"
                           "</Product><Product><DriverXmlPath>Missing/Driver.xml</DriverXmlPath></Product>"
                           "<Product><DriverXmlPath>LumoraStarterContent/Driver.xml</DriverXmlPath></Product>"
                           "</Products>");
  const std::string engine = AsyncProductInstallManager::enginePath();
  const std::string control = installEngine();

  async_.setProductsFolder(products);
  ASSERT_EQ(async_.readProductsXml(), 3);
  EXPECT_FALSE(async_.installAsyncProductsWithResult());  // the second product's driver is missing
  ::unsetenv("SKARN_SETUP_CONTROL");
  EXPECT_EQ(seen_.copy(seen_.asyncProgress), (std::vector<int>{32, 33, 65, 66, 99, 100}));
  const std::string driver = products + "/LumoraStarterContent/Driver.xml";
  EXPECT_EQ(channeltest::readText(control + "/runs"),
            "--install=1\t--driverXML=" + driver + "\n--install=1\t--driverXML=" + driver + "\n");
  EXPECT_TRUE(fs::exists(fs::path(engine).parent_path() / "installed" / "LumoraStarterContent.xml"));
  EXPECT_TRUE(recorder_.find("Found async product entry " + products + "/Missing/Driver.xml but path doesn't exist"));

  // An engine that starts and fails has not installed the product.
  handovertest::writeFile(products + "/products.xml",
                           "<Products><Product><DriverXmlPath>LumoraStarterContent/Driver.xml</DriverXmlPath>"
                           "</Product></Products>");
  handovertest::writeFile(control + "/exit_code", "7");
  ::setenv("SKARN_SETUP_CONTROL", control.c_str(), 1);
  ASSERT_EQ(async_.readProductsXml(), 1);
  EXPECT_FALSE(async_.installAsyncProductsWithResult());
  ::unsetenv("SKARN_SETUP_CONTROL");
  EXPECT_TRUE(recorder_.find("Error occured while trying to install async product from " + driver +
                             " with return code : 7 and error code : 0"));

  // No index, or one without entries, gives none.
  async_.setProductsFolder(scratch_.sub("nothing"));
  EXPECT_EQ(async_.readProductsXml(), 0);
  handovertest::writeFile(products + "/products.xml", "<Products/>");
  async_.setProductsFolder(products);
  EXPECT_EQ(async_.readProductsXml(), 0);
}

TEST_F(AsyncProductsTest, DeploymentEventsMoveTheInstallationOn) {
  wm_->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  async_.processAsyncMessage(event("ASYNC", "Start"));
  async_.processAsyncMessage(event("ASYNC", "Progress", "0"));
  async_.processAsyncMessage(event("ASYNC", "Progress", "50"));
  async_.processAsyncMessage(event("ASYNC", "Progress", "99"));
  EXPECT_EQ(seen_.copy(seen_.asyncProgress), (std::vector<int>{10, 55, 99}));
  EXPECT_EQ(lud_->resets, 4);

  // Foreign or unknown events change nothing, and do not restart the time-out.
  for (const std::string& data : {event("ASYNCX", "Progress", "70"), event("async", "Progress", "70"),
                                  event("ASYNC", "progress", "70"), std::string("not xml"), std::string()})
    async_.processAsyncMessage(data);
  EXPECT_EQ(lud_->resets, 4);
  EXPECT_EQ(seen_.copy(seen_.asyncProgress).size(), 3u);

  // While the product installation shows a dialog the progress is held, the time-out is not.
  dialog_->shown = true;
  async_.processAsyncMessage(event("ASYNC", "Progress", "60"));
  EXPECT_EQ(seen_.copy(seen_.asyncProgress).size(), 3u);
  EXPECT_EQ(lud_->resets, 5);
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_ASYNC_PRODUCT);

  for (const char* type : {"End", "Error"}) {
    wm_->setCurrentState(INSTALLING_ASYNC_PRODUCT);
    async_.processAsyncMessage(event("ASYNC", type));
    EXPECT_EQ(wm_->getCurrentState(), INSTALL_PRODUCT) << type;
  }
  wm_->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  async_.processAsyncMessage(event("ASYNC", "Progress", "100"));
  EXPECT_EQ(wm_->getCurrentState(), INSTALL_PRODUCT);
  EXPECT_EQ(seen_.copy(seen_.asyncProgress).size(), 3u);

  // After the async installation, events only log.
  async_.processAsyncMessage(event("ASYNC", "Progress", "20"));
  EXPECT_TRUE(recorder_.find("Got progress message after Async product installation is done."));
  EXPECT_EQ(seen_.copy(seen_.asyncProgress).size(), 3u);
}

// The elevated child has the engine install, as root, only a product whose driver lies where
// nobody but root can change it.
TEST_F(AsyncProductsTest, TheElevatedChildInstallsNoProductAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevated child runs as root";
  compat::Settings::instance().setRootOverride(true);
  ctx_->childProcess = true;
  const std::string products = scratch_.sub("user-products");
  fs::create_directories(products + "/P");
  handovertest::writeFile(products + "/products.xml",
                          "<Products><Product><DriverXmlPath>P/Driver.xml</DriverXmlPath></Product></Products>");
  handovertest::writeFile(products + "/P/Driver.xml", "<driver/>");
  const std::string control = installEngine();
  ASSERT_EQ(::chown((products + "/P").c_str(), 65534, 65534), 0);
  async_.setProductsFolder(products);
  ASSERT_EQ(async_.readProductsXml(), 1);
  EXPECT_FALSE(async_.installAsyncProductsWithResult());
  ::unsetenv("SKARN_SETUP_CONTROL");
  EXPECT_FALSE(fs::exists(control + "/runs"));
  EXPECT_TRUE(recorder_.find("can be changed by another user; not installing it"));
  ctx_->childProcess = false;
}

// An ordinary user (65534) who owns the engine's folder put a Setup of their own there: no root
// process runs it, whatever its role; once the folder is root's again, the engine runs.
TEST_F(AsyncProductsTest, NoRootProcessRunsAnEngineAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a folder away";
  useFakeClock();  // the engine is brought to the front, which looks for its window for a while
  compat::Settings::instance().setRootOverride(true);
  const std::string products = scratch_.sub("products");
  fs::create_directories(products + "/P");
  handovertest::writeFile(products + "/products.xml",
                          "<Products><Product><DriverXmlPath>P/Driver.xml</DriverXmlPath></Product></Products>");
  handovertest::writeFile(products + "/P/Driver.xml", "<driver><productName>P</productName></driver>");
  const std::string control = installEngine();
  const std::string skarn = fs::path(AsyncProductInstallManager::enginePath()).parent_path();
  ASSERT_EQ(::chown(skarn.c_str(), 65534, 65534), 0);
  async_.setProductsFolder(products);
  ASSERT_EQ(async_.readProductsXml(), 1);

  struct Role {
    const char* name;
    bool child;
    bool silent;
  };
  for (const Role& role : {Role{"silent job", false, true}, Role{"root parent", false, false},
                           Role{"elevated child", true, false}}) {
    ctx_->childProcess = role.child;
    ctx_->silentMode = role.silent;
    recorder_.clear();
    EXPECT_FALSE(async_.installAsyncProductsWithResult()) << role.name;
    EXPECT_FALSE(fs::exists(control + "/runs")) << role.name << " ran the user's engine";
    EXPECT_TRUE(recorder_.find("can be changed by another user; not installing it")) << role.name;
  }

  ASSERT_EQ(::chown(skarn.c_str(), 0, 0), 0);
  ctx_->childProcess = false;
  ctx_->silentMode = true;
  EXPECT_TRUE(async_.installAsyncProductsWithResult());
  ::unsetenv("SKARN_SETUP_CONTROL");
  EXPECT_TRUE(fs::exists(control + "/runs"));
  ctx_->silentMode = false;
}

}  // namespace

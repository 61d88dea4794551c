// The component's registration puts its implementations where the application core makes them.
#include "install/register_collaborators.h"

#include <gtest/gtest.h>

#include "app/collaborators/collaborator_factories.h"
#include "app/context/application_context.h"
#include "install/assets/asset_downloader.h"
#include "install/brakt/brakt_exec_interface.h"
#include "install/compatibility/compatibility_check.h"
#include "install/tests/install_test_support.h"

namespace {

class RegisterCollaboratorsTest : public apptest::AppTest {
 protected:
  // The global exec interface set by the registration is cleared before the base teardown, so it
  // does not outlast this test.
  void TearDown() override {
    ::BraktExecInterface::setInstance(nullptr);
    AppTest::TearDown();
  }
};

TEST_F(RegisterCollaboratorsTest, ContextMakesThisComponentsManagers) {
  // The registration runs before the context is made, because the context is checked for managers
  // built from the factories as they stand.
  install::registerCollaborators(app::collaboratorFactories());
  ApplicationContext* ctx = makeContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(dynamic_cast<install::CompatibilityCheck*>(ctx->compatibilityCheck.get()), nullptr);
  // The asset downloader is built straight from its factory entry rather than read from the
  // context.
  auto downloader = app::create(&app::CollaboratorFactories::assetDownloader);
  EXPECT_NE(dynamic_cast<install::AssetDownloader*>(downloader.get()), nullptr);
  // The exec interface is checked through its global instance, not through the context.
  EXPECT_NE(dynamic_cast<install::BraktExecInterface*>(::BraktExecInterface::getInstance()), nullptr);
}

}  // namespace

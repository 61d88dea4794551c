// The factory's accessors that the identity library defines.
#include <gtest/gtest.h>

#include <memory>

#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

class FactoryAccessorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZynLibFactory::ResetSdk();
    ZynLibFactory::SetSdkState("", true);
  }
  void TearDown() override {
    ZynLibFactory::ResetSdk();
    SetWorkflowParams(nullptr);
  }

  test::ScopedSdkRoots roots_;
};

TEST_F(FactoryAccessorsTest, WorkflowParamsAreSharedWithTheWorkflowsAndGoWithAReset) {
  auto factory = ZynLibFactory::GetInstance();
  EXPECT_EQ(factory->GetWorkflowParams(), nullptr);
  factory->SetWorkflowParams(std::make_shared<ZynWorkflowParams>(ZynWorkflowParams{"de_DE", "App", "2.0"}));
  EXPECT_EQ(ZynLibFactory::GetSdkState(), "WORKFLOW_STATE");
  // The workflows read what the factory took.
  ASSERT_NE(GetWorkflowParams(), nullptr);
  EXPECT_EQ(GetWorkflowLocale(), "de_DE");
  ASSERT_NE(factory->GetWorkflowParams(), nullptr);
  EXPECT_EQ(factory->GetWorkflowParams()->appDisplayName, "App");
  EXPECT_EQ(factory->GetWorkflowParams()->appVersion, "2.0");

  // New parameters replace the old ones; a shut-down SDK takes them but stays shut down.
  ZynLibFactory::EnterShutdownState();
  factory->SetWorkflowParams(std::make_shared<ZynWorkflowParams>(ZynWorkflowParams{"fr_FR", "App", "2.1"}));
  EXPECT_EQ(ZynLibFactory::GetSdkState(), "SHUTDOWN_STATE");
  EXPECT_EQ(GetWorkflowLocale(), "fr_FR");

  factory.reset();
  EXPECT_TRUE(ZynLibFactory::ResetSdk());
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetWorkflowParams(), nullptr);
  EXPECT_EQ(GetWorkflowLocale(), "en_US");
}

}  // namespace
}  // namespace orvix::zyn

/*
 * Checks the silent mediator in its two roles. Outside a child process it drops every message:
 * nothing is posted, relayed or logged. Inside a child it relays each message unchanged through
 * the recording gateway and runs messages relayed from the view. One case joins a child and a
 * windowed parent in one process, and one checks what registration installs.
 */
#include <gtest/gtest.h>

#include "app/context/application_context.h"
#include "app/workflow/workflow_state.h"
#include "ui/messaging/messaging_client_data.h"
#include "ui/register_collaborators.h"
#include "ui/tests/ui_test_support.h"
#include "ui/view_mediator/view_mediator_silent.h"

namespace uitest {
namespace {

class SilentMediatorTest : public MediatorTest {
 protected:
  // The fixture's mediator is replaced by a silent one; silent_ stays valid only while the context
  // owns it.
  void SetUp() override {
    MediatorTest::SetUp();
    auto silent = std::make_unique<ui::ViewMediatorSilent>();
    silent_ = silent.get();
    silent_->setPageActions(recordingActions());
    ctx_->viewMediator = std::move(silent);
  }
  ui::ViewMediatorSilent* silent_ = nullptr;
};

TEST_F(SilentMediatorTest, OutsideTheChildEveryMessageIsDroppedWithoutALine) {
  // Silent mode without childProcess is the dropping role, so the log capture must stay empty as
  // well.
  ctx_->silentMode = true;
  apptest::CallbackCapture log;
  silent_->updateOLUProgress(40);
  silent_->showErrorAlert("k", 1, "205", "", "t", "", false, {}, "");
  silent_->showSpinnerScreen(0);
  EXPECT_TRUE(seen_.relays.empty());
  EXPECT_TRUE(seen_.page.empty());
  EXPECT_EQ(log.lines().size(), 0u) << log.dump();
}

TEST_F(SilentMediatorTest, TheChildRelaysMessagesUnchangedAndRunsRelayedPageMessages) {
  // Each send becomes one relay with fromView false, and the GDPR flag arrives as compact JSON
  // ending in a newline.
  ctx_->childProcess = true;
  silent_->updateOLUProgress(40);
  silent_->showGDPRScreen(true);
  ASSERT_EQ(seen_.relays.size(), 2u);
  EXPECT_EQ(seen_.relays[0].name, "updateOLUProgress");
  EXPECT_EQ(seen_.relays[0].data, "40");
  EXPECT_FALSE(seen_.relays[0].fromView);
  EXPECT_EQ(seen_.relays[1].data, "{\"showPIINotice\":true}\n");

  // A relayed page message is acted on here: retryClicked sets the retry action, while an unknown
  // name leaves it unchanged.
  silent_->handleMessageFromView("retryClicked", "");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry);
  silent_->handleMessageFromView("noSuchMessage", "x");
  EXPECT_EQ(wm_->getCurrentUIAction(), kUIActionRetry);
  // Every key, the empty one included, gives an empty string.
  for (const char* key : {"lui.common.continue", "lui.window.title", ""})
    EXPECT_EQ(silent_->getLocalizedString(key), "");
  EXPECT_EQ(silent_->getLocalizedUrl("systemRequirements"), "");
}

TEST_F(SilentMediatorTest, ChildProgressIsFoldedByTheParentsWindowedMediator) {
  // Both halves in one process: the child's mediator relays through the gateway into the
  // parent's windowed one.
  ctx_->childProcess = true;
  // The parent's recording host writes to the same seen_, so the folded message lands in
  // seen_.page.
  ui::ViewMediatorUI parent(std::make_unique<RecordingHost>(&seen_));
  gateway_->deliverTo = &parent;
  silent_->updateOLUProgress(40);
  const auto folded = seen_.pageNamed("updateProgress");
  ASSERT_EQ(folded.size(), 1u);
  Json::Value data;
  ASSERT_TRUE(ui::parsePageJson(folded[0].data, data));
  // Progress 40 from the child is expected as "20.000000" under updateProgress, and the raw
  // updateOLUProgress name never reaches the page.
  EXPECT_EQ(data["progress"], Json::Value("20.000000"));
  EXPECT_TRUE(seen_.pageNamed("updateOLUProgress").empty());
  // The gateway outlives parent, which is destroyed at the end of this scope, so the pointer is
  // cleared here.
  gateway_->deliverTo = nullptr;
}

TEST_F(SilentMediatorTest, RegistrationInstallsTheMediatorsAndTheClientData) {
  app::CollaboratorFactories factories = app::plainCollaboratorFactories();
  ui::registerCollaborators(factories);
  auto silent = factories.viewMediatorSilent();
  EXPECT_NE(dynamic_cast<ui::ViewMediatorSilent*>(silent.get()), nullptr);
  char name[] = "Install";
  char* argv[] = {name, nullptr};
  auto windowed = factories.viewMediatorUI(1, argv);
  EXPECT_NE(dynamic_cast<ui::ViewMediatorUI*>(windowed.get()), nullptr);
  // The window and its translations replace the plain entries (runUI would open the window).
  EXPECT_TRUE(static_cast<bool>(factories.loadTranslations));
  EXPECT_NE(dynamic_cast<ui::MessagingClientData*>(factories.messagingClientData().get()), nullptr);
}

}  // namespace
}  // namespace uitest

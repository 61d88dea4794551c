/*
 * Tests how the view mediator folds phase reports into one overall percentage for the page's
 * "updateProgress" message. The phases are the desktop application (OLU), the shipped packages
 * (async) and the product, and the message also carries a title, a description, a
 * remaining-minutes range and flags. Each test drives a windowed mediator with update calls and
 * moves time on with advance(). It then checks the last progress data, the page messages and dock
 * values recorded in seen_, and the progress and workflow data held by wm_.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/context/application_context.h"
#include "app/workflow/workflow_state.h"
#include "ui/tests/ui_test_support.h"

namespace uitest {
namespace {

// Fixture giving every test a fresh windowed mediator on top of MediatorTest's recording of page
// messages and dock values.
class ProgressTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    mediator_ = makeWindowed();
  }
  // The last "updateProgress" data.
  Json::Value progress() { return lastData("updateProgress"); }
  // Set in SetUp by makeWindowed and stays null before it runs.
  ui::ViewMediatorUI* mediator_ = nullptr;
};

// With shares 40/20/40, each phase adds its share scaled by its percentage onto the full shares of
// the phases before it.
TEST_F(ProgressTest, PhasesFoldIntoTheOverallPercentage) {
  mediator_->updateInstallWeightage(R"({"oluWeightage":"40","asyncWeightage":"20","productWeightage":"40"})");
  mediator_->updateOLUProgress(0);
  advance(31);

  // The application counts as done once packages report: 40 + 20 × 0.5 = 50.
  mediator_->updateAsyncProgress(50);
  EXPECT_EQ(progress()["progress"], Json::Value("50.000000"));
  EXPECT_EQ(progress()["progressDescription"], Json::Value("lui.installation.desc.packages"));
  EXPECT_EQ(progress()["progressTitle"], Json::Value("lui.installation.title"));

  // Package preparation keeps the percentage but asks the page to slow its animation.
  mediator_->updateOdsInitProgress();
  EXPECT_EQ(progress()["progress"], Json::Value("50.000000"));
  EXPECT_EQ(progress()["slowDownProgress"], Json::Value(true));

  // 40 + 20 + 40 × 0.5 = 80, and the title switches to the product's.
  mediator_->updateProductProgress(50);
  EXPECT_EQ(progress()["progress"], Json::Value("80.000000"));
  EXPECT_EQ(progress()["progressTitle"], Json::Value("lui.installation.title.product"));
  EXPECT_EQ(progress()["isToastTimerNeeded"], Json::Value(true));
  EXPECT_EQ(progress()["slowDownProgress"], Json::Value(false));

  // Lower than the last report.
  mediator_->updateOLUProgress(10);
  // 40 × 0.10 = 4. Going back is reported as it is, with slowDownProgress set.
  EXPECT_EQ(progress()["progress"], Json::Value("4.000000"));
  EXPECT_EQ(progress()["slowDownProgress"], Json::Value(true));

  mediator_->updateProductProgress(100);
  EXPECT_EQ(progress()["progress"], Json::Value("100.000000"));
  EXPECT_EQ(progress()["progressDescription"], Json::Value("lui.installation.desc.complete"));
  // The final 100 also reaches the stored progress data and the dock.
  EXPECT_EQ(wm_->getProgressData().overallProgress, 100);
  EXPECT_EQ(seen_.dockProgress.back(), 100);
  // Weightage messages and progress reports never reach the page as such.
  EXPECT_TRUE(seen_.pageNamed("updateInstallWeightage").empty());
  EXPECT_TRUE(seen_.pageNamed("updateAsyncProgress").empty());
}

// No weightage is set here, so the application's default share of 50 applies.
TEST_F(ProgressTest, ExtractionAfterNinetyReportsNinetyNineAndPreparationStartsItsPhase) {
  mediator_->updateProductProgress(100);
  mediator_->updateOLUProgress(180);  // 90 with the default share of 50
  mediator_->updateProductExtractProgress();
  // Extraction reported once the overall value is past 90 shows 99.
  EXPECT_EQ(progress()["progress"], Json::Value("99.000000"));
  EXPECT_EQ(progress()["slowDownProgress"], Json::Value(true));

  // Redistributable preparation tells the page it started and reports 50, the full default
  // application share.
  mediator_->updateVCRedistInitProgress();
  EXPECT_EQ(seen_.pageNamed("vcRedistInstallationStart").size(), 1u);
  EXPECT_EQ(progress()["progress"], Json::Value("50.000000"));
  // The description must be absent or the initial one.
  EXPECT_FALSE(progress().isMember("progressDescription") &&
               progress()["progressDescription"] != Json::Value("lui.installation.desc.init"));
  EXPECT_EQ(progress()["isToastTimerNeeded"], Json::Value(true));

  // Non-numeric weights and percentages count as 0.
  mediator_->sendMessageToView("updateOLUInstallWeightage", "abc");
  mediator_->sendMessageToView("updateOLUProgress", "x");
  // A weight of "abc" becomes 0, so any application percentage gives 0.
  EXPECT_EQ(progress()["progress"], Json::Value("0.000000"));
}

// The first report starts the clock, and estimates appear only once more than 30 s have passed.
TEST_F(ProgressTest, RemainingTimeStartsAfterThirtySecondsAndNeverGrows) {
  mediator_->updateOLUProgress(10);
  advance(30);
  mediator_->updateOLUProgress(20);
  // At exactly 30 s there is still no estimate, so the range is 0–0 with the initial description.
  EXPECT_EQ(progress()["progressDescription"], Json::Value("lui.installation.desc.init"));
  EXPECT_EQ(progress()["minutesLeftMin"], Json::Value("0"));
  EXPECT_EQ(progress()["minutesLeftMax"], Json::Value("0"));

  advance(30);
  mediator_->updateOLUProgress(100);  // 50 % after 60 s: 120 s left
  EXPECT_EQ(progress()["minutesLeftMin"], Json::Value("2"));
  EXPECT_EQ(progress()["minutesLeftMax"], Json::Value("4"));
  // With an estimate, the description changes to the application's.
  EXPECT_EQ(progress()["progressDescription"], Json::Value("lui.installation.desc.lud"));
  // Fields in order: minimum minutes, maximum minutes, overall percentage.
  EXPECT_EQ(wm_->getProgressData(), (ProgressData{2, 4, 50}));
  EXPECT_EQ(wm_->getWorkflowData().screen, MAIN_SCREEN);

  // 600 s more at the same 50 % would give a longer estimate, but the range only ever shrinks.
  advance(600);
  mediator_->updateOLUProgress(100);  // a longer estimate does not raise the range
  EXPECT_EQ(progress()["minutesLeftMin"], Json::Value("2"));
  EXPECT_EQ(progress()["minutesLeftMax"], Json::Value("4"));

  // Below a fifth of the desktop application's share nothing is estimated.
  mediator_->updateOLUProgress(10);
  EXPECT_EQ(progress()["minutesLeftMin"], Json::Value("0"));
}

// Time while an error dialog is open is not counted.
TEST_F(ProgressTest, TimeInDialogsIsLeftOutOfTheEstimate) {
  mediator_->updateOLUProgress(10);
  advance(20);
  mediator_->showErrorAlert("k", 1, "205", "", "t", "", false, {}, "");
  advance(1000);
  mediator_->handleMessageFromView("retryClicked", "");
  // 20 + 40 = 60 s outside the dialog give the same 2–4 result as 60 s without one.
  advance(40);  // 60 s outside the dialog
  mediator_->updateOLUProgress(100);
  EXPECT_EQ(progress()["minutesLeftMin"], Json::Value("2"));
  EXPECT_EQ(progress()["minutesLeftMax"], Json::Value("4"));

  // An answer without an open dialog adds nothing.
  mediator_->handleMessageFromView("quitConfirmationNoClicked", "");
  advance(1);
  mediator_->updateOLUProgress(100);
  EXPECT_EQ(progress()["minutesLeftMax"], Json::Value("4"));
}

TEST_F(ProgressTest, InstallCompleteToastIsSentOnceBetweenNinetyAndOneHundredWithASurvey) {
  // 184 × 0.5 = 92, inside the 90–100 window, but no survey is available yet.
  mediator_->updateOLUProgress(184);  // 92 %, no survey
  EXPECT_TRUE(seen_.pageNamed("showInstallCompleteToast").empty());
  survey_->available = true;
  // 100 is outside the window, so no toast is sent.
  mediator_->updateProductProgress(100);  // exactly 100
  EXPECT_TRUE(seen_.pageNamed("showInstallCompleteToast").empty());
  mediator_->updateOLUProgress(184);
  // 95 is still in the window, yet the toast was already sent once.
  mediator_->updateOLUProgress(190);
  EXPECT_EQ(seen_.pageNamed("showInstallCompleteToast").size(), 1u);
  const auto toast = seen_.eventsOf("render", "toast");
  ASSERT_EQ(toast.size(), 1u);
  // The recorded telemetry value is the percentage at the moment the toast was sent, 92.
  EXPECT_EQ(toast[0].value, "92");
  EXPECT_EQ(toast[0].subcategory, "UserSignals:LUD-Installed");
}

// The shares a run uses add up to at most 100 and no report goes past 100 or below 0: with n
// packages shipped beside the installer the desktop application takes 100 - 10 n and the
// packages the rest, so a finished package phase is exactly 100 (it was 140 with one package).
TEST_F(ProgressTest, EveryReportStaysWithinZeroAndOneHundred) {
  // Each case sets shares, sends one report, and expects an exact percentage string.
  struct Case {
    const char* name;
    std::function<void(ui::ViewMediatorUI&)> shares;
    std::function<void(ui::ViewMediatorUI&)> report;
    const char* expected;
  };
  using M = ui::ViewMediatorUI;
  // Cases run in order on the same mediator. For example, a share of 90 leaves 10 to packages, so
  // half of them gives 90 + 5 = 95, and -20 is taken as 0.
  const std::vector<Case> cases = {
      {"one shipped package, packages done", [](M& m) { m.updateOLUInstallWeightage(90); },
       [](M& m) { m.updateAsyncProgress(100); }, "100.000000"},
      {"one shipped package, packages half", [](M& m) { m.updateOLUInstallWeightage(90); },
       [](M& m) { m.updateAsyncProgress(50); }, "95.000000"},
      {"four shipped packages, packages done", [](M& m) { m.updateOLUInstallWeightage(60); },
       [](M& m) { m.updateAsyncProgress(100); }, "100.000000"},
      {"twelve shipped packages: no negative share", [](M& m) { m.updateOLUInstallWeightage(-20); },
       [](M& m) { m.updateOLUProgress(100); }, "0.000000"},
      {"twelve shipped packages, packages half", [](M& m) { m.updateOLUInstallWeightage(-20); },
       [](M& m) { m.updateAsyncProgress(50); }, "50.000000"},
      {"whole bar for the application, packages start", [](M& m) { m.updateOLUInstallWeightage(100); },
       [](M& m) { m.updateOdsInitProgress(); }, "100.000000"},
      {"shares over 100 are cut, product nearly done",
       [](M& m) { m.updateInstallWeightage(R"({"oluWeightage":"80","asyncWeightage":"50","productWeightage":"40"})"); },
       [](M& m) { m.updateProductProgress(99); }, "100.000000"},
      {"shares over 100 are cut, packages done",
       [](M& m) { m.updateInstallWeightage(R"({"oluWeightage":"80","asyncWeightage":"50","productWeightage":"40"})"); },
       [](M& m) { m.updateAsyncProgress(100); }, "100.000000"},
      {"a share above 100", [](M& m) { m.updateInstallWeightage(R"({"oluWeightage":"150"})"); },
       [](M& m) { m.updateOLUProgress(100); }, "100.000000"},
      {"a value above 100", [](M& m) { m.updateOLUInstallWeightage(100); },
       [](M& m) { m.updateOLUProgress(250); }, "100.000000"},
      {"a negative value", [](M& m) { m.updateOLUInstallWeightage(60); },
       [](M& m) { m.updateAsyncProgress(-300); }, "0.000000"},
      {"a negative value of the application", [](M& m) { m.updateOLUInstallWeightage(60); },
       [](M& m) { m.updateOLUProgress(-50); }, "0.000000"},
  };
  // SCOPED_TRACE adds the case name to any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.shares(*mediator_);
    c.report(*mediator_);
    EXPECT_EQ(progress()["progress"], Json::Value(c.expected));
  }

  // Every kind over the whole range of values, for each way the shares are set.
  const std::vector<std::function<void(M&)>> shares = {
      [](M& m) { m.updateOLUInstallWeightage(90); },
      [](M& m) { m.updateOLUInstallWeightage(-30); },
      [](M& m) { m.updateOLUInstallWeightage(100); },
      [](M& m) { m.updateInstallWeightage(R"({"oluWeightage":"95","asyncWeightage":"95","productWeightage":"95"})"); },
      [](M& m) { m.updateInstallWeightage(R"({"oluWeightage":"25","asyncWeightage":"7","productWeightage":"68"})"); },
  };
  const std::vector<std::function<void(M&, int)>> kinds = {
      [](M& m, int v) { m.updateOLUProgress(v); },     [](M& m, int) { m.updateVCRedistInitProgress(); },
      [](M& m, int) { m.updateOdsInitProgress(); },    [](M& m, int v) { m.updateAsyncProgress(v); },
      [](M& m, int v) { m.updateProductProgress(v); }, [](M& m, int) { m.updateProductExtractProgress(); },
  };
  // 5 share settings × 25 values (-10 to 110 in steps of 5) × 6 kinds give 750 reports, each
  // checked against both bounds.
  for (size_t s = 0; s < shares.size(); ++s) {
    shares[s](*mediator_);
    for (int value = -10; value <= 110; value += 5) {
      for (size_t kind = 0; kind < kinds.size(); ++kind) {
        kinds[kind](*mediator_, value);
        // The percentage arrives as a string, so it is parsed before comparing.
        const double p = std::stod(progress()["progress"].asString());
        EXPECT_GE(p, 0.0) << "shares " << s << " kind " << kind << " value " << value;
        EXPECT_LE(p, 100.0) << "shares " << s << " kind " << kind << " value " << value;
      }
    }
  }
}

// Four threads share one mediator. Two send 51 progress reports each, one keeps resetting the
// shares, and one opens and closes dialogs.
TEST_F(ProgressTest, ReportsFromManyThreadsAreFoldedOneAtATime) {
  mediator_->updateOLUProgress(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i <= 50; ++i) {
        switch (t) {
          case 0: mediator_->updateOLUProgress(i * 2); break;
          case 1: mediator_->updateAsyncProgress(i * 2); break;
          case 2: mediator_->updateInstallWeightage(R"({"oluWeightage":"50","asyncWeightage":"50"})"); break;
          default:
            mediator_->showErrorAlert("k", 1, "205", "", "t", "", false, {}, "");
            mediator_->handleMessageFromView("retryClicked", "");
            (void)mediator_->getLocalizedString("k");
            break;
        }
      }
    });
  }
  // All threads are joined before anything is counted.
  for (std::thread& thread : threads) thread.join();
  // One initial report plus 51 from each of the two reporting threads gives 103. The expected
  // count shows that weightage and dialog calls send no "updateProgress".
  EXPECT_EQ(seen_.pageNamed("updateProgress").size(), 1u + 2 * 51);
  EXPECT_EQ(seen_.dockProgress.size(), 1u + 2 * 51);
}

}  // namespace
}  // namespace uitest

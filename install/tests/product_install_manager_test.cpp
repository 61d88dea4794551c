// The product installation through the apps back end: status messages and what they move,
// the error table, questions and their answers, and the two time-outs on the injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/platform/settings.h"
#include "install/handover/ferrow_interface.h"
#include "install/handover/product_install_manager.h"
#include "install/tests/handover_test_support.h"

namespace {

using handovertest::eventually;
using install::ProductInstallManager;
using install::StatusMsg;

std::string status(const std::string& inner, const std::string& sapCode = "ZVRA", const std::string& command = "install") {
  return "<response><sapCode>" + sapCode + "</sapCode><status><command>" + command + "</command>" + inner +
         "</status></response>";
}

std::string conflictQuestion(const std::string& buttons, const std::string& processes = "Zovra Helper") {
  return status(
      "<status>needConfirmation</status><confirmationDetails><confirmationType>ConflictingProcess</confirmationType>"
      "<confirmationID>Q1</confirmationID><confirmationVersion>3</confirmationVersion><confirmationBody>"
      "<conflictingProcessesList>" +
      processes + "</conflictingProcessesList></confirmationBody>" + buttons + "</confirmationDetails>");
}

constexpr const char* kContinueButtons =
    "<confirmationButtons><value>cancel</value><id>B0</id></confirmationButtons>"
    "<confirmationButtons><value>continue</value><id>B7</id></confirmationButtons>";

class ProductInstallTest : public handovertest::HandOverTest {
 protected:
  void SetUp() override {
    HandOverTest::SetUp();
    auto manager = std::make_unique<ProductInstallManager>();
    pim_ = manager.get();
    ctx_->productInstallManager = std::move(manager);
  }
  // Feeds the text in as a kAppsBLStatus message, the same entry the apps back end's status
  // messages take, so each test drives the whole handling and not only the parser.
  void receive(const std::string& data) { pim_->processAppsBLMsg(install::kAppsBLStatus, data); }
  // The alerts are copied out under the record's mutex, so the test gets a whole snapshot while
  // the manager's own timer and response threads may still be adding to the record.
  std::vector<wftest::ErrorAlert> alerts() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    return record_.alerts;
  }
  std::vector<wftest::RetryEvent> errorEvents() {
    std::lock_guard<std::mutex> lock(record_.mutex);
    return record_.errorEvents;
  }
  // Returns "name payload" for the newest sent message, or an empty string when nothing was sent;
  // a message sent with an empty payload, such as the deregistration, reads as its name followed
  // by one space.
  std::string lastSent() {
    std::lock_guard<std::mutex> lock(seen_.mutex);
    return seen_.sent.empty() ? std::string() : seen_.sent.back().first + " " + seen_.sent.back().second;
  }

  ProductInstallManager* pim_ = nullptr;
};

// Each dropped case is checked twice: the parser must refuse it, and delivering it must record no
// progress and must not log the AppsBL timer reset. Only the exact product code "ZVRA", the
// "install" command and the table's own status names get through.
TEST_F(ProductInstallTest, MessagesNotForThisInstallationAreDroppedWithoutRestartingTheTimeOut) {
  wm_->setCurrentState(INSTALLING_PRODUCT);
  const std::string progress = "<totalProgressPercent>40</totalProgressPercent>";
  const struct {
    const char* what;
    std::string data;
  } dropped[] = {
      {"not XML", "status: 40"},
      {"another product", status("<status>inProgress</status>" + progress, "OTHR")},
      {"a product code in other case", status("<status>inProgress</status>" + progress, "zvra")},
      {"another command", status("<status>inProgress</status>" + progress, "ZVRA", "launch")},
      {"a status name spelt right", status("<status>Finishing</status>" + progress)},
      {"a status name in other case", status("<status>completed</status>" + progress)},
  };
  for (const auto& c : dropped) {
    StatusMsg message;
    EXPECT_FALSE(pim_->parseStatusMsg(c.data, message)) << c.what;
    receive(c.data);
  }
  // An empty message takes its own early branch with its own log line, checked below, and it also
  // leaves the timer alone.
  receive("");
  EXPECT_TRUE(seen_.copy(seen_.productProgress).empty());
  EXPECT_FALSE(recorder_.find("resetting AppsBL timer."));
  EXPECT_TRUE(recorder_.find("Inside processAppsBLMsg, Status Msg Empty."));

  // The table's own spelling is the one the apps back end sends.
  receive(status("<status>Finsihing</status>" + progress));
  // "Finsihing" is the spelling the status table holds, so it is accepted: progress 40 is recorded
  // and the state stays INSTALLING_PRODUCT, since only 100 finishes.
  EXPECT_EQ(seen_.copy(seen_.productProgress), std::vector<int>{40});
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_PRODUCT);
}

// Three different statuses each count as a finished installation: progress 100, Completed and
// alreadyInstalled. Each one must move the state to POST_PRODUCT_INSTALL and send a deregistration
// with an empty payload.
TEST_F(ProductInstallTest, CompletionMovesOnAndDeregisters) {
  const struct {
    const char* what;
    std::string data;
  } done[] = {
      {"progress 100", status("<status>inProgress</status><totalProgressPercent>100</totalProgressPercent>")},
      {"Completed", status("<status>Completed</status>")},
      {"alreadyInstalled", status("<status>alreadyInstalled</status>")},
  };
  for (const auto& c : done) {
    // The sent list is cleared and the state reset every round, so lastSent shows only what this
    // case sent, not a deregistration left from the round before.
    seen_.sent.clear();
    wm_->setCurrentState(INSTALLING_PRODUCT);
    receive(c.data);
    EXPECT_EQ(wm_->getCurrentState(), POST_PRODUCT_INSTALL) << c.what;
    EXPECT_EQ(lastSent(), std::string(ferrow_message::kDeregister) + " ") << c.what;
  }
  // Once the installation states are left, status messages change nothing.
  receive(status("<status>Failed</status><errorDetails><errorCode>133</errorCode></errorDetails>"));
  // The Failed status with code 133 came after the installation states were left, so no alert is
  // raised; only the "already done" log line shows it arrived.
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(recorder_.find("Got progress message after product installation is done."));
}

// An Extracting status with cancelable false turns the close button off and updates the extraction
// progress. The following inProgress message, with "FALSE" in capitals, is expected to turn the
// button back on and to record progress 5.
TEST_F(ProductInstallTest, ExtractionAndTheCloseButtonFollowTheStatus) {
  wm_->setCurrentState(INSTALL_PRODUCT);
  receive(status("<status>Extracting</status><cancelable>false</cancelable>"));
  receive(status("<status>inProgress</status><cancelable>FALSE</cancelable><totalProgressPercent>5</totalProgressPercent>"));
  EXPECT_EQ(seen_.copy(seen_.calls),
            (std::vector<std::string>{"close:off", "updateProductExtractProgress", "close:on"}));
  EXPECT_EQ(seen_.copy(seen_.productProgress), std::vector<int>{5});
}

// Each row is one failure code with the dialog it must give: dialog key, title key (empty when
// there is none), code text, button kind and fix keys. Code 405 has two rows because the dialog
// key depends on the machine architecture.
TEST_F(ProductInstallTest, FailuresShowTheDialogOfTheirCode) {
  struct Row {
    int code;
    bool appleSilicon;
    std::string key, title, codeText;
    int buttons;
    std::vector<std::string> fixes;
  };
  const Row rows[] = {
      {133, false, "lui.error.product.diskSpace.location", "lui.error.product.diskSpace.location.title", "133", 1,
       {"product.editLocationFreeSpace"}},
      {999, false, "lui.error.product.generic", "", "999", 1, {}},
      {116, false, "lui.error.product.invalidFile", "", "116", 1, {}},
      {140, false, "lui.error.product.accessPermission", "lui.error.product.accessPermission.title", "140", 0,
       {"product.editLocation"}},
      {405, false, "lui.error.product.platformIneligible.generic", "lui.error.product.noProgress.title", "405", 4, {}},
      {405, true, "lui.error.product.platformIneligible.macarm64", "lui.error.product.noProgress.title", "405", 4, {}},
  };
  for (const Row& row : rows) {
    // Architecture 2 stands for Apple silicon here and 1 for the rest; for 405 it switches the
    // dialog key from ".generic" to ".macarm64".
    ctx_->machineArchitecture = row.appleSilicon ? 2 : 1;
    // Taking the count before each row lets the test demand exactly one new alert per failure,
    // whatever earlier rows left behind.
    const size_t before = alerts().size();
    wm_->setCurrentState(INSTALLING_PRODUCT);
    receive(status("<status>Failed</status><errorDetails><errorCode>" + std::to_string(row.code) +
                   "</errorCode></errorDetails>"));
    ASSERT_EQ(alerts().size(), before + 1) << row.code;
    const wftest::ErrorAlert alert = alerts().back();
    EXPECT_EQ(alert.dialogKey, row.key) << row.code;
    EXPECT_EQ(alert.titleKey, row.title) << row.code;
    EXPECT_EQ(alert.codeText, row.codeText) << row.code;
    // The workflow keeps the code with a "C" prefix, so row 133 must read "C133" there, while the
    // alert itself keeps the bare "133".
    EXPECT_EQ(codeText(), "C" + row.codeText) << row.code;
    EXPECT_EQ(alert.buttonsKind, row.buttons) << row.code;
    EXPECT_EQ(alert.fixes, row.fixes) << row.code;
    // After a failure the error counts as shown and the response thread is stopped, so no 200 s
    // time-out runs while the dialog is up.
    EXPECT_TRUE(pim_->isErrorOrConfirmationShown());
    EXPECT_FALSE(pim_->isResponseThreadRunning());
  }
  // The 405 row also carries an additional description key, which shows in no alert field and so
  // is checked on the table row itself.
  EXPECT_EQ(ProductInstallManager::errorRowFor(405).additionalDescription, "product.installInLUD");
  // 131 comes as a question of its own, so the failure itself shows nothing.
  const size_t before = alerts().size();
  // Failure 131 adds no alert, so the count stays at its value from before.
  receive(status("<status>Failed</status><errorDetails><errorCode>131</errorCode></errorDetails>"));
  EXPECT_EQ(alerts().size(), before);
  // A progress clears the error and its dialog.
  receive(status("<status>inProgress</status><totalProgressPercent>50</totalProgressPercent>"));
  // The progress message below reverses both states set by the failure: the dialog is no longer
  // shown and the response thread runs again.
  EXPECT_FALSE(pim_->isErrorOrConfirmationShown());
  EXPECT_TRUE(pim_->isResponseThreadRunning());
}

// A conflicting-process question is shown as an alert with two buttons. The next install action
// answers it with the "continue" button's id; after that, install actions are plain requests
// again.
TEST_F(ProductInstallTest, QuestionsAreShownAndAnsweredByTheInstallAction) {
  wm_->setCurrentState(INSTALLING_PRODUCT);
  // Without a button whose value is exactly "continue" the question is dropped.
  for (const std::string& buttons : {std::string("<confirmationButtons><value>Continue</value><id>B1</id>"
                                                 "</confirmationButtons>"),
                                     std::string("<confirmationButtons><value>continue</value></confirmationButtons>")}) {
    // The parser refuses the question when its button reads "Continue" with a capital C, and also
    // when a "continue" button has no id, because there is no id to send back as the answer.
    StatusMsg message;
    EXPECT_FALSE(pim_->parseStatusMsg(conflictQuestion(buttons), message));
  }
  receive(conflictQuestion(kContinueButtons));
  // The valid question gives one alert whose errorParam is the process list text, "Zovra Helper",
  // and whose button kind is 2.
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts().back().dialogKey, "lui.error.product.conflictingProcess");
  EXPECT_EQ(alerts().back().errorParam, "Zovra Helper");
  EXPECT_EQ(alerts().back().buttonsKind, 2);

  // The install action now answers the pending question: the sent text carries confirmationValue
  // B7, the question's ID Q1 and version 3, and the command conflict. The sapCode ZVRA and version
  // 2.0 are added after the answer.
  pim_->productPerformAction(install::kProductInstall);
  EXPECT_EQ(lastSent(), std::string(ferrow_message::kConfirmAppAction) +
                            " <?xml version=\"1.0\"?><data><confirmationSAPCode>ZVRA</confirmationSAPCode>"
                            "<confirmationType>ConflictingProcess</confirmationType><confirmationVersion>3"
                            "</confirmationVersion><confirmationValue>B7</confirmationValue><confirmationID>Q1"
                            "</confirmationID><command>conflict</command><sapCode>ZVRA</sapCode><version>2.0"
                            "</version></data>");
  // Answered: the next install request is a plain one.
  pim_->productPerformAction(install::kProductInstall);
  EXPECT_EQ(lastSent(), std::string(ferrow_message::kPerformAppAction) +
                            " <?xml version=\"1.0\"?><data><command>install</command><sapCode>ZVRA</sapCode>"
                            "<version>2.0</version></data>");

  // The uninstall question: the page's own text, filled in, as a confirmation with code C714.
  receive(status("<status>needConfirmation</status><confirmationDetails><confirmationType>BraktUninstallInfo"
                 "</confirmationType><additionalData><uninstallProductName>Zovra 1</uninstallProductName>"
                 "</additionalData>" +
                 std::string(kContinueButtons) + "</confirmationDetails>"));
  // The uninstall question's text is built from uninstallProductName ("Zovra 1") and the product's
  // own version 2.0. It is shown as a confirmation alert, and the code text is C714.
  EXPECT_TRUE(record_.called("showConfirmationAlert:Uninstall Zovra 1 before Zovra 2.0."));
  EXPECT_EQ(codeText(), "C714");
  pim_->productPerformAction(install::kProductInstall);
  EXPECT_NE(lastSent().find("<command>braktUninstallInfo</command>"), std::string::npos) << lastSent();

  pim_->productPerformAction(install::kProductCancel);
  EXPECT_NE(lastSent().find("<command>cancel</command>"), std::string::npos);
  const size_t sent = seen_.sentNames().size();
  // Action 7 is neither install nor cancel, so nothing is sent and the count of sent names stays
  // the same.
  pim_->productPerformAction(7);
  EXPECT_EQ(seen_.sentNames().size(), sent);
}

// Registration is resent every 5 s until it is acknowledged. On the fake clock, the first wait
// starts with send 1, and 4 s later there is still only one send. Each further 5 s starts wait n
// with send n. The 5 s after send 25 end in PRODUCT_INSTALL_ERROR with "registerAck-timeout", and
// no 26th send is made.
TEST_F(ProductInstallTest, RegistrationIsSentTwentyFiveTimesFiveSecondsApartThenReported) {
  useFakeClock();
  wm_->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  pim_->registerWithAppBL();
  ASSERT_TRUE(eventually([&] { return pim_->ackWaitsBegun() == 1; }));
  advance(4);
  // The short real sleep gives the waiting thread time to make an early resend, if it were going
  // to, before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen_.sentCount(ferrow_message::kRegister), 1u);
  advance(1);
  for (int wait = 2; wait <= 25; ++wait) {
    ASSERT_TRUE(eventually([&] { return pim_->ackWaitsBegun() == wait; })) << wait;
    EXPECT_EQ(seen_.sentCount(ferrow_message::kRegister), static_cast<size_t>(wait));
    advance(5);
  }
  // The error event is the connection error's last step.
  ASSERT_TRUE(eventually([&] { return !errorEvents().empty(); }));
  EXPECT_EQ(wm_->getCurrentState(), PRODUCT_INSTALL_ERROR);
  EXPECT_EQ(seen_.sentCount(ferrow_message::kRegister), 25u);
  EXPECT_EQ(errorEvents().back().description, "registerAck-timeout");
}

TEST_F(ProductInstallTest, AnAcknowledgementEndsTheResendsAndStartsTheResponseWait) {
  useFakeClock();
  wm_->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  pim_->registerWithAppBL();
  ASSERT_TRUE(eventually([&] { return pim_->ackWaitsBegun() == 1; }));
  // The acknowledgement stops the acknowledgement wait and starts the response wait. Sixty fake
  // seconds later there is still only one registration send and one acknowledgement wait.
  pim_->processAppsBLMsg(install::kAppsBLRegistrationAck, "");
  ASSERT_TRUE(eventually([&] { return pim_->responseWaitsBegun() == 1; }));
  advance(60);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(seen_.sentCount(ferrow_message::kRegister), 1u);
  EXPECT_EQ(pim_->ackWaitsBegun(), 1);
}

// While installing, 200 s with no status message ends in the connection error. A second start only
// logs that the thread is already running and starts no second wait.
TEST_F(ProductInstallTest, TwoHundredSilentSecondsWhileInstallingEndInTheConnectionError) {
  useFakeClock();
  wm_->setCurrentState(INSTALLING_PRODUCT);
  pim_->startAppsBLResponseThread();
  pim_->startAppsBLResponseThread();
  EXPECT_TRUE(recorder_.find("Inside startAppsBLResponseThread, Thread already running."));
  ASSERT_TRUE(eventually([&] { return pim_->responseWaitsBegun() == 1; }));
  // A status message restarts the 200 s.
  advance(150);
  // The progress at 150 s begins wait 2. The error then needs 200 s more, so 199 s leave the state
  // unchanged and the 200th second sends the deregistration and records "progress-timeout".
  receive(status("<status>inProgress</status><totalProgressPercent>30</totalProgressPercent>"));
  ASSERT_TRUE(eventually([&] { return pim_->responseWaitsBegun() == 2; }));
  advance(199);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wm_->getCurrentState(), INSTALLING_PRODUCT);
  advance(1);
  ASSERT_TRUE(eventually([&] { return !errorEvents().empty(); }));
  EXPECT_EQ(wm_->getCurrentState(), PRODUCT_INSTALL_ERROR);
  EXPECT_EQ(lastSent(), std::string(ferrow_message::kDeregister) + " ");
  EXPECT_EQ(errorEvents().back().description, "progress-timeout");
  // The ended thread no longer counts as running, so a retry is guarded by a new 200 s wait.
  ASSERT_TRUE(eventually([&] { return !pim_->isResponseThreadRunning(); }));
  wm_->setCurrentState(INSTALLING_PRODUCT);
  // The response thread has ended, so the retry's install action starts a new, third wait, and 200
  // s later it ends in the error again.
  pim_->productPerformAction(install::kProductInstall);
  ASSERT_TRUE(eventually([&] { return pim_->responseWaitsBegun() == 3; }));
  advance(200);
  ASSERT_TRUE(eventually([&] { return wm_->getCurrentState() == PRODUCT_INSTALL_ERROR; }));
}

}  // namespace

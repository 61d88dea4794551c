// The workflow record, its byte image and its exchange between parent and child.

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "app/tests/workflow_test_support.h"
#include "app/workflow/workflow_data.h"
#include "compat/platform/clock.h"
#include "foundation/strings/base64.h"

namespace {

using wftest::WorkflowTest;

// Encodes with the app's encoder; the tests use it to make payloads that decode cleanly but to the
// wrong size.
std::string base64(const std::string& bytes) {
  std::string text;
  utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                         text);
  return text;
}

// A payload that does not decode fails the test yet still returns whatever was decoded.
std::string unbase64(const std::string& text) {
  std::string out;
  bool ok = false;
  Base64Decode(text.data(), text.data() + text.size(), out, ok);
  EXPECT_TRUE(ok);
  return out;
}

// Copies with memcpy because offsets such as 17 or 252 need not be aligned for T; the caller keeps
// offset plus sizeof(T) within the image.
template <typename T>
T at(const std::string& image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// Every field differs from a new record's value, so a round trip or change check that dropped any
// field would show it.
WorkflowData sample() {
  WorkflowData d;
  d.state = INSTALLING_OLU;
  d.uiAction = kUIActionDialogShown;
  d.subAction = kSubActionRetry;
  d.errorCode = 206;
  d.errorFlag = 1;
  setWorkflowText(d.errorCodeText, "P206");
  setWorkflowText(d.errorDescription, "CDN_SERVER_ERROR");
  d.errorDetail = "polling-timedout";
  d.installCancelled = 1;
  d.quitConfirmationShown = 0;
  d.oluInstallPerformed = 1;
  d.installHelperLaunched = 0;
  d.progress = 42.5f;
  d.screen = MAIN_SCREEN;
  return d;
}

TEST(WorkflowDataImage, FieldsSitAtTheirOffsetsAndTheDetailFollowsTheFixedPart) {
  const std::string image = workflowDataToImage(sample());
  // 264 fixed bytes plus the 16 bytes of "polling-timedout" gives 280.
  ASSERT_EQ(image.size(), 264u + std::strlen("polling-timedout"));
  EXPECT_EQ(at<int32_t>(image, 0), INSTALLING_OLU);
  EXPECT_EQ(at<int32_t>(image, 4), kUIActionDialogShown);
  EXPECT_EQ(at<int32_t>(image, 8), kSubActionRetry);
  EXPECT_EQ(at<int32_t>(image, 12), 206);
  EXPECT_EQ(at<uint8_t>(image, 16), 1);
  // Reading from a char pointer stops at the field's first zero, so this also shows the text is
  // terminated.
  EXPECT_EQ(std::string(image.data() + 17), "P206");
  EXPECT_EQ(std::string(image.data() + 117), "CDN_SERVER_ERROR");
  EXPECT_EQ(at<uint8_t>(image, 248), 1);
  EXPECT_EQ(at<uint8_t>(image, 249), 0);
  EXPECT_EQ(at<uint8_t>(image, 250), 1);
  EXPECT_EQ(at<uint8_t>(image, 251), 0);
  EXPECT_EQ(at<float>(image, 252), 42.5f);
  EXPECT_EQ(at<int32_t>(image, 256), MAIN_SCREEN);
  EXPECT_EQ(image.substr(264), "polling-timedout");
  // Reserved bytes and the detail's in-memory place are zero.
  for (size_t i : {217u, 223u, 224u, 240u, 247u, 260u, 263u}) EXPECT_EQ(image[i], '\0') << i;
}

// The record read back compares equal to the original; a separate check covers progress, which
// that comparison ignores.
TEST(WorkflowDataImage, RoundTripsEveryFieldAndRefusesAShortImage) {
  WorkflowData back;
  ASSERT_TRUE(workflowDataFromImage(workflowDataToImage(sample()), back));
  EXPECT_TRUE(isWorkflowDataUnchanged(back, sample()));
  EXPECT_EQ(back.progress, 42.5f);

  WorkflowData untouched = sample();
  // 263 bytes is one short of the fixed part; the failed read must leave the target as it was.
  EXPECT_FALSE(workflowDataFromImage(std::string(263, '\0'), untouched));
  EXPECT_EQ(untouched.state, INSTALLING_OLU);
}

// Both text fields are filled to all 100 bytes with no zero; reading gives 99 characters, so the
// reader puts a terminator in each field's last byte.
TEST(WorkflowDataImage, AFullTextFieldFromTheOtherSideStillEndsInsideItsField) {
  std::string image = workflowDataToImage(WorkflowData{});
  std::memset(image.data() + 17, 'A', 100);
  std::memset(image.data() + 117, 'B', 100);
  WorkflowData back;
  ASSERT_TRUE(workflowDataFromImage(image, back));
  EXPECT_EQ(workflowText(back.errorCodeText), std::string(99, 'A'));
  EXPECT_EQ(workflowText(back.errorDescription), std::string(99, 'B'));
}

TEST(WorkflowDataText, LongTextsAreCutToKeepATerminatingZero) {
  WorkflowData d;
  // 150 characters keep only 99, leaving the hundredth byte for the terminator.
  setWorkflowText(d.errorDescription, std::string(150, 'x'));
  EXPECT_EQ(workflowText(d.errorDescription), std::string(99, 'x'));
  setWorkflowText(d.errorDescription, "short");
  EXPECT_EQ(workflowText(d.errorDescription), "short");
  // The rest of the field is cleared, so comparisons of all 100 bytes see equal texts.
  EXPECT_EQ(d.errorDescription[6], '\0');
  EXPECT_EQ(d.errorDescription[98], '\0');
}

// Progress is left out of the comparison, which is why a progress update alone sends no packet.
TEST(WorkflowDataChange, ProgressAloneIsNoChangeButEveryOtherFieldIs) {
  const WorkflowData base = sample();
  WorkflowData progress = base;
  progress.progress = 99;
  EXPECT_TRUE(isWorkflowDataUnchanged(progress, base));

  const std::vector<std::function<void(WorkflowData&)>> edits = {
      [](WorkflowData& d) { d.state = TERMINATE_BOSK; },
      [](WorkflowData& d) { d.uiAction = 0; },
      [](WorkflowData& d) { d.subAction = 0; },
      [](WorkflowData& d) { d.errorCode = 0; },
      [](WorkflowData& d) { d.errorFlag = 0; },
      [](WorkflowData& d) { d.errorCodeText[50] = 'z'; },
      [](WorkflowData& d) { d.errorDescription[99] = 'z'; },
      [](WorkflowData& d) { d.errorDetail += "!"; },
      [](WorkflowData& d) { d.installCancelled = 0; },
      [](WorkflowData& d) { d.quitConfirmationShown = 1; },
      [](WorkflowData& d) { d.oluInstallPerformed = 0; },
      [](WorkflowData& d) { d.installHelperLaunched = 1; },
      [](WorkflowData& d) { d.screen = NO_SCREEN; },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    WorkflowData changed = base;
    edits[i](changed);
    EXPECT_FALSE(isWorkflowDataUnchanged(changed, base)) << "edit " << i;
  }
}

// Exactly 12 bytes are accepted; 11 and 13 are both refused.
TEST(ProgressDataImage, ThreeWordsInOrderAndOnlyExactlyTwelveBytesAreRead) {
  const std::string image = progressDataToImage({3, 7, 55});
  ASSERT_EQ(image.size(), 12u);
  EXPECT_EQ(at<int32_t>(image, 0), 3);
  EXPECT_EQ(at<int32_t>(image, 4), 7);
  EXPECT_EQ(at<int32_t>(image, 8), 55);
  ProgressData back;
  ASSERT_TRUE(progressDataFromImage(image, back));
  EXPECT_EQ(back, (ProgressData{3, 7, 55}));
  EXPECT_FALSE(progressDataFromImage(image.substr(0, 11), back));
  EXPECT_FALSE(progressDataFromImage(image + "x", back));
}

// ---- Exchange between two managers ----

TEST_F(WorkflowTest, NewRecordHasTheInitialValuesAndTheFirstSyncSendsIt) {
  const WorkflowData d = data();
  EXPECT_EQ(d.state, STATE_NONE);
  EXPECT_EQ(d.errorFlag, 1);
  EXPECT_EQ(d.oluInstallPerformed, 1);
  EXPECT_EQ(d.installHelperLaunched, 1);
  EXPECT_EQ(d.installCancelled, 0);

  // The first sync sends the new record because nothing has been sent yet; the same record synced
  // again sends nothing.
  wm_->syncWorkflowData();
  ASSERT_EQ(packetCount(), 1u);
  EXPECT_EQ(record_.packets[0].type, kWorkflowDataPacketType);
  // Standard Base64 of the image: no line breaks, padded to groups of four.
  EXPECT_EQ(record_.packets[0].payload.find('\n'), std::string::npos);
  EXPECT_EQ(record_.packets[0].payload.size() % 4, 0u);
  // The payload decodes to exactly the record's image, byte for byte.
  EXPECT_EQ(unbase64(record_.packets[0].payload), workflowDataToImage(d));

  wm_->syncWorkflowData();
  EXPECT_EQ(packetCount(), 1u) << "unchanged record sent again";
}

TEST_F(WorkflowTest, ProgressChangeAloneSendsNothing) {
  wm_->syncWorkflowData();
  wm_->updateWorkflowData([](WorkflowData& d) { d.progress = 77; });
  wm_->syncWorkflowData();
  EXPECT_EQ(packetCount(), 1u);
  // A state change is a change, so this sync sends the second packet.
  wm_->setCurrentState(INSTALL_OLU);
  wm_->syncWorkflowData();
  EXPECT_EQ(packetCount(), 2u);
}

TEST_F(WorkflowTest, ReceivedRecordIsTakenOverWholeAndNotEchoed) {
  // Its packet lands in the same record_ as wm_'s, so packets[0] is the one it sent.
  WorkflowManager other;  // the other process's manager
  other.setCurrentState(DOWNLOAD_OLU_APPLICATION_XML);
  // 200 bytes, more than a text field holds, travelling as the detail after the fixed part.
  other.setErrorDetail(std::string(200, 'd'));
  other.setErrorDescription("CDN_SERVER_ERROR");
  other.updateWorkflowData([](WorkflowData& d) {
    d.errorCode = 212;
    d.progress = 12;
    d.screen = MAIN_SCREEN;
  });
  other.syncWorkflowData();
  ASSERT_EQ(packetCount(), 1u);
  const std::string payload = record_.packets[0].payload;

  // Every field is taken over, progress included, although progress alone would not count as a
  // change.
  ASSERT_TRUE(wm_->applyWorkflowDataFromOtherProcess(payload));
  const WorkflowData got = data();
  EXPECT_EQ(got.state, DOWNLOAD_OLU_APPLICATION_XML);
  EXPECT_EQ(got.errorDetail, std::string(200, 'd'));
  EXPECT_EQ(workflowText(got.errorDescription), "CDN_SERVER_ERROR");
  EXPECT_EQ(got.errorCode, 212);
  EXPECT_EQ(got.progress, 12);
  EXPECT_EQ(got.screen, MAIN_SCREEN);
  // The workflow's result is the error code the other process wrote.
  EXPECT_EQ(wm_->waitForWorkflowThread(), 212);

  // The received record counts as the last one sent, so syncing right after receipt sends nothing
  // back.
  wm_->syncWorkflowData();
  EXPECT_EQ(packetCount(), 1u) << "received record echoed back";
}

TEST_F(WorkflowTest, PayloadsThatDoNotDecodeToAWholeRecordAreIgnored) {
  wm_->setCurrentState(SHOW_MAIN_SCREEN);
  apptest::CallbackCapture capture;
  for (const std::string& payload :
       {std::string(), std::string("@@@@"), base64(std::string(263, '\x01')), base64("short")}) {
    EXPECT_FALSE(wm_->applyWorkflowDataFromOtherProcess(payload)) << payload;
  }
  EXPECT_EQ(wm_->getCurrentState(), SHOW_MAIN_SCREEN);
  EXPECT_TRUE(capture.contains("Ignoring workflow data", zuvu::LOG_LEVEL_WARN));

  wm_->setProgressData({1, 2, 3});
  // 11 and 13 bytes are refused and the progress set before stays 1, 2, 3.
  EXPECT_FALSE(wm_->applyProgressDataFromOtherProcess(base64(std::string(11, '\0'))));
  EXPECT_FALSE(wm_->applyProgressDataFromOtherProcess(base64(std::string(13, '\0'))));
  EXPECT_EQ(wm_->getProgressData(), (ProgressData{1, 2, 3}));
}

TEST_F(WorkflowTest, ProgressRecordTravelsAsPacketEightOnlyWhenChangedAndIsNotEchoed) {
  wm_->setProgressData({4, 9, 30});
  // The second sync of an unchanged progress record sends nothing.
  wm_->syncProgressData();
  wm_->syncProgressData();
  ASSERT_EQ(packetCount(), 1u);
  EXPECT_EQ(record_.packets[0].type, kProgressDataPacketType);
  EXPECT_EQ(unbase64(record_.packets[0].payload), progressDataToImage({4, 9, 30}));

  WorkflowManager other;
  ASSERT_TRUE(other.applyProgressDataFromOtherProcess(record_.packets[0].payload));
  EXPECT_EQ(other.getProgressData(), (ProgressData{4, 9, 30}));
  // A manager that has just received a progress record does not send it back.
  other.syncProgressData();
  EXPECT_EQ(packetCount(), 1u);
}

TEST_F(WorkflowTest, PageProgressOnlyRises) {
  // The stored progress follows every call (40 after 60), but only rises are shown: 60, then 70,
  // never 40.
  wm_->setProgress(60);
  wm_->setProgress(40);
  EXPECT_EQ(data().progress, 40);
  wm_->setProgress(70);
  EXPECT_EQ(record_.progressShown, (std::vector<int>{60, 70}));
}

TEST_F(WorkflowTest, SetCurrentScreenStampsTheScreenTime) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  // Zeroed first so the check sees a fresh stamp, taken in whole seconds of the fake wall clock.
  ctx_->screenStartTime = 0;
  wm_->setCurrentScreen(GDPR_SCREEN);
  EXPECT_EQ(data().screen, GDPR_SCREEN);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  EXPECT_EQ(ctx_->screenStartTime, now);
}

TEST_F(WorkflowTest, ReceiptsOnTheReaderThreadRaceSafelyWithTheWorkerThread) {
  WorkflowManager other;
  other.setErrorDetail(std::string(300, 'r'));
  other.setCurrentState(INSTALL_OLU);
  other.syncWorkflowData();
  const std::string payload = record_.packets.back().payload;

  // Plays the packet-reading thread, applying the received record while this thread keeps changing
  // and sending the local one.
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) wm_->applyWorkflowDataFromOtherProcess(payload);
  });
  for (int i = 0; i < 300; ++i) {
    wm_->setErrorDetail("local " + std::to_string(i));
    wm_->syncWorkflowData();
    (void)wm_->getWorkflowData();
  }
  reader.join();
  const std::string detail = data().errorDetail;
  // Whichever side wrote last, the detail is either the whole received text or one whole local
  // text, never a mix.
  EXPECT_TRUE(detail == std::string(300, 'r') || detail.rfind("local ", 0) == 0) << detail;
}

}  // namespace

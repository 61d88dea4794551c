// Identity updates through the helper tool: the token answer fetched when none is given, the
// in-memory identity, the command the tool gets and the delayed "NEWDT" notification.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/storage/helper/ZynuHelper.h"
#include "zyn/storage/runtime/InMemoryStorage.h"
#include "zyn/storage/tests/StorageRouterTestSupport.h"
#include "zyn/storage/tests/ZynuToolTestSupport.h"

namespace orvix::zyn {
namespace {

using internal::ZynuHelper;
using internal::ZynuIdentityServices;
using test::Eventually;
using test::ReadAll;
using namespace std::chrono_literals;

// A test clock that moves only when a test moves it. It outlives every test: a task may still
// ask for the time after its test has ended.
compat::FakeClock& TestClock() {
  static auto* clock = new compat::FakeClock();
  return *clock;
}

class ZynuUpdateIdentityTest : public test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ZynuHelper::ResetInstance();
    InMemoryStorage::GetInstance()->Reset();
    compat::setClock(&TestClock());
    previous_ = internal::SetZynuIdentityServices(
        {[this](const std::string& deviceToken, const std::string& deviceId, std::string& answer) {
           fetched_.push_back(deviceToken + "|" + deviceId);
           answer = fetchAnswer_;
           return fetchStatus_;
         },
         [this] { ++cleared_; }});
    helper_ = ZynuHelper::GetInstance("App1.0");
  }
  void TearDown() override {
    ZynuHelper::FinishNotifications();  // none writes after its test
    helper_.reset();
    ZynuHelper::ResetInstance();
    internal::SetZynuIdentityServices(previous_);
    compat::setClock(nullptr);
    InMemoryStorage::GetInstance()->Reset();
    StorageTest::TearDown();
  }

  // The one command the stand-in recorded: its command word and request document.
  void ExpectOneCommand(const std::string& word, const std::string& mode, const std::string& profile) {
    ASSERT_TRUE(Eventually([&] { return tool_.Recorded().size() == 1; }));
    const Json::Value record = tool_.Recorded()[0];
    EXPECT_EQ(record["argv"][1].asString(), word);
    const std::string request = record["request"].asString();
    EXPECT_NE(request.find("<mode>" + mode + "</mode>"), std::string::npos) << request;
    EXPECT_NE(request.find("<devicetoken>DT</devicetoken>"), std::string::npos) << request;
    EXPECT_NE(request.find("<deviceid>D1</deviceid>"), std::string::npos) << request;
    EXPECT_NE(request.find("<userprofile>" + profile + "</userprofile>"), std::string::npos) << request;
  }

  test::ZynuToolPlace tool_{roots_};
  std::shared_ptr<ZynuHelper> helper_;
  ZynuIdentityServices previous_;
  int32_t fetchStatus_ = 0;
  std::string fetchAnswer_;
  std::vector<std::string> fetched_;
  int cleared_ = 0;
};

TEST_F(ZynuUpdateIdentityTest, GivenAnswerGoesToTheToolWithoutAFetch) {
  tool_.PlaceStandIn();
  std::string answer = R"({"refresh_token":"RT"})";
  EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", false, answer), 0);
  EXPECT_TRUE(fetched_.empty());
  EXPECT_EQ(answer, R"({"refresh_token":"RT"})");
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetUserGuid(), "DT");
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetDeviceId(), "D1");
  ExpectOneCommand("--updateidentity", "updateidentity", R"({"refresh_token":"RT"})");
  // No new device token: nobody is told.
  ZynuHelper::FinishNotifications();
  EXPECT_EQ(ReadAll(tool_.StatusFile()), "");
}

TEST_F(ZynuUpdateIdentityTest, EmptyAnswerIsFetchedAndTheFetchedOneSent) {
  tool_.PlaceStandIn();
  fetchAnswer_ = R"({"refresh_token":"FETCHED"})";
  std::string answer;
  EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", false, answer), 0);
  EXPECT_EQ(fetched_, (std::vector<std::string>{"DT|D1"}));
  EXPECT_EQ(answer, fetchAnswer_);
  ExpectOneCommand("--updateidentity", "updateidentity", fetchAnswer_);
}

TEST_F(ZynuUpdateIdentityTest, FailedFetchStartsNoToolAndClearsTheUserOnlyWhenTheServiceRefusedThem) {
  tool_.PlaceStandIn();
  struct Case {
    int32_t status;
    bool clears;
  };
  const Case cases[] = {{3, true}, {31, true}, {34, true}, {7, false}, {5, false}, {41, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    cleared_ = 0;
    fetchStatus_ = c.status;
    fetchAnswer_ = R"({"error":"x"})";  // whatever the failed fetch left goes
    std::string answer;
    EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", true, answer), 214);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(cleared_, c.clears ? 1 : 0);
  }
  // A fetch that succeeds without an answer.
  fetchStatus_ = 0;
  fetchAnswer_.clear();
  std::string answer;
  EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", true, answer), 503);

  // No services installed: no answer can be had.
  internal::SetZynuIdentityServices({});
  EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", true, answer), 214);

  EXPECT_EQ(InMemoryStorage::GetInstance()->GetUserGuid(), "");
  ZynuHelper::FinishNotifications();
  EXPECT_EQ(ReadAll(tool_.StatusFile()), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tool_.Recorded().empty());
}

TEST_F(ZynuUpdateIdentityTest, MissingTokenOrDeviceIdChangesNothing) {
  InMemoryStorage::GetInstance()->SetUserGuid("OLD");
  InMemoryStorage::GetInstance()->SetDeviceId("OLD-ID");
  std::string answer;
  EXPECT_EQ(helper_->UpdateIdentity("DT", "", true, answer), 5);
  EXPECT_EQ(helper_->UpdateIdentity("", "D1", false, answer), 5);
  EXPECT_TRUE(fetched_.empty());
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetUserGuid(), "OLD");
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetDeviceId(), "OLD-ID");
}

TEST_F(ZynuUpdateIdentityTest, NewDeviceTokenIsAnnouncedAfterItsPauseEvenWhenTheToolDidNotStart) {
  tool_.PlaceStandIn();
  std::string answer = "{}";
  EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", true, answer), 0);
  ExpectOneCommand("--newdevicetoken", "newdevicetoken", R"({"refresh_token":"DT"})");
  TestClock().advance(5s);
  ASSERT_TRUE(Eventually([&] { return ReadAll(tool_.StatusFile()) == "NEWDT"; }));

  // No tool anywhere: the launch fails, the other applications still hear of the token.
  std::filesystem::remove(tool_.ToolPath());
  ZynuHelper::ResetInstance();
  helper_ = ZynuHelper::GetInstance("App1.0");
  test::WriteAll(tool_.StatusFile(), "KEYRIX_ACTIVE");
  EXPECT_EQ(helper_->UpdateIdentity("DT2", "D1", true, answer), 505);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetUserGuid(), "DT2");
  TestClock().advance(5s);
  ASSERT_TRUE(Eventually([&] { return ReadAll(tool_.StatusFile()) == "NEWDT"; }));
  // The task's last line is written before the test's log target goes.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> logging(ZynLoggingLock());
    size_t lines = 0;
    for (const auto& record : journal_->records) lines += record.message.find("NEWDT succeeded") != std::string::npos;
    return lines == 2;
  }));
}

// A run that ends within the pause after a new device token: the SDK's shutdown writes the
// announcement at once and waits for it, instead of losing it or leaving a writer to wake while
// the process exits. On the real clock: under the test clock any other pause would move time on.
TEST_F(ZynuUpdateIdentityTest, ShutdownWritesAPendingAnnouncementAtOnce) {
  compat::setClock(nullptr);
  tool_.PlaceStandIn();
  std::string answer = "{}";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(helper_->UpdateIdentity("DT", "D1", true, answer), 0);
  ZynuHelper::FinishNotifications();
  // A bound, not a measure: the pause began after start, and the shutdown did not wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, internal::kNewDeviceTokenNotificationDelay);
  EXPECT_EQ(ReadAll(tool_.StatusFile()), "NEWDT");
  ExpectOneCommand("--newdevicetoken", "newdevicetoken", R"({"refresh_token":"DT"})");
}

}  // namespace
}  // namespace orvix::zyn

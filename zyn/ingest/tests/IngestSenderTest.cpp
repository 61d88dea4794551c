/*
 * Tests the ingest manager's queue, batch filter, sender timing and HTTP post against the services
 * program or a local test server. Ten ordinary events leave at once. A partial batch is held until
 * 300 s pass on the test clock with no new arrival. A special event carries its partial batch out
 * at once. The tests keep in step with the sender through its wait count: a new wait means
 * everything queued before it has been handled, so clock moves made after it reach the wait they
 * are meant for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "tools/test_http_server/test_http_server.h"
#include "zyn/ingest/IngestApiKey.h"
#include "zyn/ingest/IngestReporting.h"
#include "zyn/ingest/ZynIngestEventKinds.h"
#include "zyn/ingest/tests/IngestTestSupport.h"

namespace orvix::zyn::internal {
namespace {

using namespace std::chrono_literals;

class SenderTest : public test::IngestTest {
 protected:
  // An ordinary event of this sub-category; special ones leave at once.
  static std::shared_ptr<ZynIngestEvent> Event(int32_t subCategory, bool special = false) {
    // Every event is an error-level workflow event; only the sub-category and the special flag
    // vary between tests.
    auto event = std::make_shared<ZynIngestWorkflowEvent>(subCategory, "cid", "scope", "", "", "", "", "", "", 2, "",
                                                          "", kIngestLevelError, 1);
    event->SetSpecial(special);
    return event;
  }
  static void Offer(int32_t subCategory, int times = 1, bool special = false) {
    for (int i = 0; i < times; ++i) QueueIngestEvent(Event(subCategory, special));
  }
  static std::vector<int> SubCategories(const Json::Value& batch) {
    std::vector<int> out;
    for (const Json::Value& event : batch) {
      const std::string name = event["data"]["event.subcategory"].asString();
      // Maps wire names back to the numbers the tests offer; any other name reads as 13, the
      // number the special events use here.
      out.push_back(name == "WorkflowError" ? 6 : name == "GetPrincipal" ? 410 : name == "GetProxyUsername" ? 411 : 13);
    }
    return out;
  }
  // Gives a sender that should not post a moment to do so anyway.
  void ExpectNoNewBatch(size_t count) {
    // A check for no post can only wait: 150 ms is the grace given before counting.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Batches().size(), count);
  }
};

TEST_F(SenderTest, TenEventsLeaveAtOnceAndTheEleventhStartsTheNextBatch) {
  StartService();
  // Eleven ordinary events: the first ten fill a batch and leave without any clock move.
  Offer(6, 11);
  auto batches = AwaitBatches(1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 10u);
  // The eleventh waits for company, then leaves alone.
  batches = MoveUntilBatches(2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 1u);
}

TEST_F(SenderTest, APartialBatchLeavesAfterAnUndisturbedWaitAndEachArrivalRestartsIt) {
  StartService();
  // Taken first, so each wait below names the exact wait count it expects.
  const uint64_t idle = Manager()->SenderWaitCount();
  Offer(6);
  // The sender has begun its partial-batch wait, so the clock moves below count against that wait.
  AwaitSenderWaits(idle + 1);
  // One second short of the 300 s partial-batch wait.
  MoveClock(299s);
  ExpectNoNewBatch(0);
  MoveClock(1s);
  auto batches = AwaitBatches(1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 1u);

  // A second event 200 s after the first restarts the wait: both leave 300 s after it.
  AwaitSenderWaits(idle + 2);  // the idle wait after the post
  const uint64_t before = Manager()->SenderWaitCount();
  Offer(6);
  // Each arrival begins a new wait, which shows as a new wait count.
  AwaitSenderWaits(before + 1);
  MoveClock(200s);
  Offer(6);
  AwaitSenderWaits(before + 2);
  // Now 499 s after the first event but only 299 s after the second, so both are still held.
  MoveClock(299s);
  ExpectNoNewBatch(1);
  MoveClock(1s);
  batches = AwaitBatches(2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 2u);
}

TEST_F(SenderTest, ASpecialEventTakesItsPartialBatchAlongAtOnce) {
  StartService();
  const uint64_t idle = Manager()->SenderWaitCount();
  Offer(6, 2);
  AwaitSenderWaits(idle + 1);
  // The special event joins behind the two waiting ones, and the batch leaves without a clock
  // move, in arrival order.
  Offer(13, 1, true);
  const auto batches = AwaitBatches(1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(SubCategories(batches[0]), (std::vector<int>{6, 6, 13}));
}

TEST_F(SenderTest, TheQueueKeepsTheNewest1001AndRefusesEventsBeforeTheSenderRuns) {
  ZynIngestManager* manager = Manager();  // made, not started: state Initialization
  EXPECT_EQ(GetIngestState(), IngestServiceState::Initialization);
  EXPECT_FALSE(IsIngestServiceRunning());
  // While the service is not running, QueueIngestEvent adds nothing.
  QueueIngestEvent(Event(6));
  EXPECT_EQ(manager->QueuedEventCount(), 0u);

  std::vector<std::shared_ptr<ZynIngestEvent>> events;
  for (int i = 0; i < 1002; ++i) events.push_back(Event(6));
  // AddEvent queues directly even before the start. Of 1002 events, 1001 are kept and the oldest
  // is dropped, so events[1] is at the head.
  for (const auto& event : events) manager->AddEvent(event);
  // A null event is not counted.
  manager->AddEvent(nullptr);
  EXPECT_EQ(manager->QueuedEventCount(), 1001u);
  EXPECT_EQ(manager->PopEvent(), events[1]);
  manager->ClearEventQueue();
  EXPECT_EQ(manager->PopEvent(), nullptr);
}

TEST_F(SenderTest, ReadEventsOfPrincipalAndProxyTravelOnlyInTheFirstBatchBetweenIdleWaits) {
  ZynIngestManager* manager = Manager();
  // The first batch since the last idle wait keeps its principal read (410).
  IngestBatch first = {Event(410), Event(6)};
  EXPECT_TRUE(manager->FilterBatch(first));
  EXPECT_EQ(first.size(), 2u);
  IngestBatch second = {Event(410), Event(411), Event(6)};
  // In a later batch the principal read is removed, but the first proxy read (411) stays.
  EXPECT_TRUE(manager->FilterBatch(second));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]->GetSubCategory(), 411);
  IngestBatch third = {Event(411), Event(410)};
  // False once nothing is left: both read kinds were already sent.
  EXPECT_FALSE(manager->FilterBatch(third));
  ShutdownIngestService();

  // On the wire: two batches queued before the sender starts travel without an idle wait
  // between them; the end of the idle wait that follows clears the flags.
  ASSERT_TRUE(services_.start());
  Configure(services_.url());
  manager = Manager();
  for (int batch = 0; batch < 2; ++batch) {
    // Two batches of ten are queued before the sender starts, each led by a principal read.
    manager->AddEvent(Event(410));
    for (int i = 0; i < 9; ++i) manager->AddEvent(Event(6));
  }
  manager->StartIngestService();
  AwaitBatches(1);
  auto batches = MoveUntilBatches(2);  // nine events remain after the filter: they wait for company
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(SubCategories(batches[0])[0], 410);
  EXPECT_EQ(batches[1].size(), 9u);
  EXPECT_EQ(SubCategories(batches[1])[0], 6);
  AwaitSenderWaits(2);  // one partial wait, then the idle one
  // The idle wait has ended and cleared the flags, so a new principal read leads the third batch
  // again.
  Offer(410);
  Offer(6, 9);
  batches = AwaitBatches(3);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].size(), 10u);
  EXPECT_EQ(SubCategories(batches[2])[0], 410);
}

TEST_F(SenderTest, ABatchIsOneDefaultWrittenJsonDocumentWithTheServicesHeaders) {
  StartService();
  Offer(6, 10);
  const auto requests = [&] {
    // Ten events fill one batch, so the POST arrives without a clock move.
    test::Eventually([&] { return !services_.requestsTo(services_launch::kIngestPath).empty(); });
    return services_.requestsTo(services_launch::kIngestPath);
  }();
  ASSERT_EQ(requests.size(), 1u);
  const auto& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("Connection"), "close");
  EXPECT_EQ(post.header("User-Agent"), ZynLibFactory::GetInstance()->GetAppConfig()->GetUserAgent());
  // Without kIngestApiKeySetting in the environment, this built-in key value is sent.
  EXPECT_EQ(post.header("X-Api-Key"), "sdk-desktop-event");
  EXPECT_EQ(post.header("Authorization"), "");  // nobody signed in
  const Json::Value body = test::ParseJson(post.body);
  // The body must equal a default StreamWriterBuilder's output of its own parse, which fixes the
  // format, indentation included.
  EXPECT_EQ(post.body, Json::writeString(Json::StreamWriterBuilder(), body));
  EXPECT_EQ(body.getMemberNames(), (std::vector<std::string>{"events"}));
  EXPECT_EQ(body["events"][0].getMemberNames(),
            (std::vector<std::string>{"data", "environment", "ingesttype", "project", "time"}));
  // The API key must never appear in the log.
  for (const auto& record : Records())
    EXPECT_EQ(record.message.find("sdk-desktop-event"), std::string::npos) << record.message;
}

TEST_F(SenderTest, APostIsMadeOnceAndItsAnswerMapsToAResult) {
  ZynIngestManager* manager = Manager();
  // Without an SDK configuration, PostBatch returns 6.
  EXPECT_EQ(manager->PostBatch("{}", 60, false), 6);  // no SDK configuration
  ASSERT_TRUE(services_.start());
  Configure(services_.url());
  // The key comes from the environment for the rest of this test only.
  test::ScopedEnv key(kIngestApiKeySetting, "abc-def-ghijklmno");
  const struct {
    int status;
    const char* body;
    int32_t result;
    const char* logged;
  } kCases[] = {
      {200, "{}", 0, nullptr},
      {400, R"({"error-response":{"message":"m is wrong"}})", 4, "m is wrong"},
      {400, "not json", 4, nullptr},
      {403, R"({"error-response":"text"})", 4, nullptr},
      {500, "{}", 3, nullptr},
  };
  // Status maps to result: 200 to 0, 400 and 403 to 4, 500 to 3. Only an error-response object
  // with a message has that message logged as an error.
  for (const auto& c : kCases) {
    // Reset clears the recorded requests, so each case sees only its own post.
    ASSERT_TRUE(services_.reset());
    ASSERT_TRUE(services_.setReply(services_launch::kIngestPath, {c.status, {}, c.body}));
    ClearLog();
    EXPECT_EQ(manager->PostBatch(R"({"events":[]})", 60, false), c.result) << c.status << c.body;
    const auto posts = services_.requestsTo(services_launch::kIngestPath);
    // Exactly one request per call: there is no retry, even on 500.
    ASSERT_EQ(posts.size(), 1u) << c.status << c.body;
    EXPECT_EQ(posts[0].header("X-Api-Key"), "abc-def-ghijklmno");
    if (c.logged != nullptr) {
      bool found = false;
      for (const auto& record : Records())
        found = found || (record.level == kLogError && record.message.find(c.logged) != std::string::npos);
      EXPECT_TRUE(found) << c.logged;
    }
    for (const auto& record : Records())
      EXPECT_EQ(record.message.find("abc-def-ghijklmno"), std::string::npos) << record.message;
  }
  // Empty text, an error-response without a message, and a non-object root all yield an empty
  // message.
  EXPECT_EQ(ParseIngestErrorMessage(""), "");
  EXPECT_EQ(ParseIngestErrorMessage(R"({"error-response":{}})"), "");
  EXPECT_EQ(ParseIngestErrorMessage(R"([1])"), "");
}

TEST_F(SenderTest, TheLocalSwitchFileKeepsTheServiceOff) {
  const std::string folder = roots_.Home() + "/Library/ZYN";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/ZYNClient_Ingest.zynconfig";
  const struct {
    const char* content;
    bool disabled;
    size_t errorLines;
  } kSteps[] = {
      {R"({"disableIngestService": true})", true, 0},
      {"not json", true, 0},  // unchanged
      {R"({"disableIngestService": "yes"})", false, 1},
      {R"({"disableIngestService": 2})", true, 0},
      {R"({"other": true})", false, 0},
  };
  // Each step rewrites the file and starts the service again. Unparsable text keeps the previous
  // state, 2 counts as off, and a string logs an error and leaves the service on.
  for (const auto& step : kSteps) {
    test::WriteAll(path, step.content);
    ClearLog();
    InitIngestService();
    EXPECT_EQ(IsIngestServiceDisabled(), step.disabled) << step.content;
    EXPECT_EQ(ErrorLines("ZynIngestManager"), step.errorLines) << step.content;
    if (step.disabled) {
      EXPECT_EQ(GetIngestState(), IngestServiceState::Disabled) << step.content;
      // The state's name is its number as text.
      EXPECT_EQ(GetIngestStateName(), "4");
      EXPECT_FALSE(IsIngestServiceRunning());
    } else {
      EXPECT_TRUE(test::Eventually([] { return IsIngestServiceRunning(); })) << step.content;
    }
    // Each step shuts down, so the next InitIngestService starts afresh.
    ShutdownIngestService();
  }
  std::filesystem::remove(path);
}

TEST_F(SenderTest, ShutdownEndsPromptlyAndPostsOnlyTheSpecialEventsWithoutWaiting) {
  // A local server replaces the services program so that the first answer can be delayed.
  test_http::TestHttpServer server;
  ASSERT_TRUE(server.start());
  // The first post hangs (far beyond the post time-out); later ones are answered at once.
  std::atomic<int> posts{0};
  server.setHandler("/ingest", [&posts](const test_http::Request&) {
    test_http::Reply reply = test_http::reply(200, "{}");
    // Only the first post is held, for 120 s.
    if (posts++ == 0) reply.delayMs = 120000;
    return reply;
  });
  Configure(server.url());
  const auto shutDownPromptly = [] {
    // Shutdown runs on its own thread, so a hang shows as a failed wait instead of a stuck test.
    auto done = std::async(std::launch::async, [] { ShutdownIngestService(); });
    return done.wait_for(20s) == std::future_status::ready;  // a guard against waiting out a period
  };

  // Idle, and waiting with a partial batch of ordinary events: nothing is posted.
  StartIngestOnly();
  EXPECT_TRUE(shutDownPromptly());
  StartIngestOnly();
  const uint64_t idle = Manager()->SenderWaitCount();
  Offer(6, 5);
  AwaitSenderWaits(idle + 1);
  // Shutdown during a partial-batch wait does not post the five ordinary events.
  EXPECT_TRUE(shutDownPromptly());
  EXPECT_EQ(server.requestCount(), 0u);

  // Posting: a special event leaves at once and hangs; 5 ordinary and 2 special wait behind it.
  StartIngestOnly();
  Offer(13, 1, true);
  ASSERT_TRUE(test::Eventually([&] { return server.requestCount() == 1; }));
  // Queued while the first post hangs.
  Offer(6, 5);
  Offer(13, 2, true);
  EXPECT_TRUE(shutDownPromptly());
  // One more post follows during shutdown, carrying only the two special events; the five ordinary
  // events are not sent.
  ASSERT_TRUE(test::Eventually([&] { return server.requestCount() == 2; }));
  const auto requests = server.requests();
  const Json::Value last = test::ParseJson(requests[1].body)["events"];
  EXPECT_EQ(SubCategories(last), (std::vector<int>{13, 13}));
  server.stop();
}

}  // namespace
}  // namespace orvix::zyn::internal

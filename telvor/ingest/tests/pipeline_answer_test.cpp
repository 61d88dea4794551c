// What a pipeline does with the answers to its posts: a batch popped, retried on the retry
// schedule or handed back; the synchronous flush; single events posted at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pipeline_test_support.h"
#include "telvor/core/crypto/crypto.h"
#include "telvor/core/http/status.h"
#include "telvor/core/tests/manual_clock.h"
#include "telvor/core/transfer/transfer_engine.h"
#include "telvor/core/types/errors.h"

namespace telvor {
namespace {

using test::freshEvent;
using test::StatsCall;
using Item = debug::Item;
using Action = debug::Action;
using Reason = debug::Reason;

// Compares equal only to a code whose value is zero and whose category is the system category. A
// flush that is refused still returns this, so the tests tell refusal from success by the log
// lines.
const std::error_code kNoError(0, std::system_category());

// Holds one errorCallback call. storedAtCall is the pipeline's numEvents() at the moment of the
// call. It shows whether records were handed back before or after the batch left the store.
struct HandedBack {
  std::error_code error;
  std::vector<std::string> valid;
  std::vector<std::string> invalid;
  uint64_t storedAtCall = 0;
};

class PipelineAnswerTest : public test::PipelineTest {
 protected:
  // Records what the pipeline hands back (and how many events it still held then).
  void recordHandBack(Pipeline& pipeline) {
    // The callback can run on the pipeline's queue while the test thread reads handed, so every
    // push happens under handedMutex. The lambda holds the pipeline by reference, so it must not
    // outlive that pipeline.
    pipeline.errorCallback = [this, &pipeline](std::error_code error, std::vector<std::string> valid,
                                               std::vector<std::string> invalid) {
      std::lock_guard<std::mutex> lock(handedMutex);
      handed.push_back({error, std::move(valid), std::move(invalid), pipeline.numEvents()});
    };
  }
  // Returns a copy taken under the lock, so the caller can read it while later callbacks still
  // append.
  std::vector<HandedBack> handedBack() {
    std::lock_guard<std::mutex> lock(handedMutex);
    return handed;
  }
  // Waits until no batch is in progress any more.
  static bool settled(Pipeline& pipeline) {
    // Each poll first runs an empty task through inspectOnQueue, so work queued before it has
    // finished, and then reads the flag. The result is waitUntil's own, so a caller should ASSERT
    // on it.
    return test::waitUntil([&] {
      pipeline.inspectOnQueue([] {});
      return !pipeline.batchInProgress.load();
    });
  }
  static bool hasRequest(Pipeline& pipeline) {
    bool held = false;
    // requestHandle is read inside a queued task, so it reflects every task queued before this
    // call.
    pipeline.inspectOnQueue([&] { held = pipeline.requestHandle != nullptr; });
    return held;
  }
  // A pipeline in On with batch size 2 whose first batch of two events has been sent.
  std::unique_ptr<Pipeline> batchInFlight() {
    // The batch size is set before make, so the pipeline built here sees a size of 2. The two
    // batched submits then reach it and start the first batch.
    fixture.config.reserved.event.batchSize = 2;
    auto pipeline = make(PipelineKind::anon);
    pipeline->changeState(State::On);
    pipeline->submitEvent(freshEvent(1), true);
    pipeline->submitEvent(freshEvent(2), true);
    sent(1);
    return pipeline;
  }
  // This is the session-wide transfer engine, which the tests switch offline to make transfers
  // fail.
  static std::shared_ptr<transfer::TransferEngine> engine() { return Session::instance().getTransferEngine(); }

  std::mutex handedMutex;
  std::vector<HandedBack> handed;
};

// A linear search with StatsCall's equality, so the position of the call among the others does not
// matter. The whole-vector comparisons elsewhere do check order.
bool contains(const std::vector<StatsCall>& calls, const StatsCall& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// Batch answers --------------------------------------------------------------------------------

TEST_F(PipelineAnswerTest, SuccessStatusesPopTheBatchAndCountItsEventsAsSent) {
  fixture.config.reserved.event.batchSize = 2;
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  size_t n = 0;
  // The same pipeline is reused across rounds. Every listed status, including 302 and 600, must
  // pop both events and leave no retry state, so each counts as success.
  for (uint32_t status : {200u, 202u, 204u, 302u, 600u}) {
    SCOPED_TRACE(status);
    stats.clear();
    anon->submitEvent(freshEvent(1), true);
    anon->submitEvent(freshEvent(2), true);
    // n counts posts. Each round makes exactly one post, so round n answers post n with request id
    // rid-n, and that id must appear in its log line.
    ++n;
    answer(n, status, "", {{"X-Request-Id", "rid-" + std::to_string(n)}});
    ASSERT_TRUE(settled(*anon));
    EXPECT_EQ(anon->numEvents(), 0u);
    std::ostringstream line;
    // The status text comes from streaming http::Status, so the expected line follows that
    // formatter. For 200 it reads "200 Ok", as the last check shows.
    line << "Http response: name=" << anon->name() << " x-request-id=rid-" << n
         << " status=" << static_cast<http::Status>(status);
    EXPECT_TRUE(logged(line.str(), LogLevel::info)) << line.str();
    // stats.clear() at the top of the round keeps earlier rounds out. Each round gives exactly one
    // http request success and one sent entry counting both events.
    EXPECT_EQ(statsCalls(), (std::vector<StatsCall>{{PipelineKind::anon, Action::request, Reason::success, 1, Item::http},
                                                    {PipelineKind::anon, Action::sent, Reason::success, 2}}));
    EXPECT_FALSE(anon->retryInProgress.load());
  }
  EXPECT_TRUE(logged("status=200 Ok", LogLevel::info));
}

TEST_F(PipelineAnswerTest, SuccessHandsUnreadableRecordsBackFirstThenPopsTheWholeBatch) {
  fixture.config.reserved.event.batchSize = 3;
  auto auth = make(PipelineKind::auth);
  recordHandBack(*auth);
  // Unreadable: a ciphertext of JSON that is no object, and a record of no cipher block size.
  const std::string g1 = crypto::encrypt(crypto::sha256("test passphrase"), "[1,2]"), g2 = "not even base64";
  // push puts raw records into the store without encryption, ahead of the good event. The batch of
  // three therefore reads all of them.
  auth->push(g1);
  auth->push(g2);
  auth->changeState(State::On);
  const std::string good = freshEvent(3);
  auth->submitEvent(good, true);
  // Three records were read but the body holds one event, because unreadable records are filtered
  // out before posting.
  EXPECT_EQ(eventsIn(bodyOf(1)), 1u) << "only the readable event is posted";
  answer(1, 200);
  ASSERT_TRUE(settled(*auth));
  const std::vector<HandedBack> back = handedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].error, kNoError);
  EXPECT_TRUE(back[0].valid.empty());
  EXPECT_EQ(back[0].invalid, (std::vector<std::string>{g1, g2}));
  EXPECT_EQ(back[0].storedAtCall, 3u) << "handed back before the pop";
  EXPECT_EQ(auth->numEvents(), 0u);
  EXPECT_TRUE(contains(statsCalls(), {PipelineKind::auth, Action::sent, Reason::success, 1}));
}

TEST_F(PipelineAnswerTest, NonRetriableStatusesEndTheBatchAndHandItBackOnlyWhereThereIsACallback) {
  fixture.config.reserved.event.batchSize = 2;
  size_t n = 0;
  for (uint32_t status : {400u, 401u, 403u, 413u}) {
    SCOPED_TRACE(status);
    // Cleared on each status, so back.size() counts only this round's hand-backs.
    handed.clear();
    // auth: four events, so the end of the first batch starts the next one at once.
    auto auth = make(PipelineKind::auth);
    recordHandBack(*auth);
    auth->changeState(State::On);
    const std::vector<std::string> events = {freshEvent(1), freshEvent(2), freshEvent(3), freshEvent(4)};
    for (const std::string& e : events) auth->submitEvent(e, true);
    // With four events and a batch size of 2, post n is the first batch, events 1 and 2.
    answer(++n, status, "refused");
    const std::string tail = "error=http_error:" + std::to_string(status) + " body=refused";
    ASSERT_TRUE(waitLogged(tail));
    // The error line follows the answer's line on the pipeline's queue.
    const std::string errorLine = "name=" + auth->name() + " err=";
    ASSERT_TRUE(test::waitUntil([&] { return logged(errorLine, LogLevel::error); }));
    sent(++n);  // the next batch went out without waiting for the timer
    auth->inspectOnQueue([] {});
    // Events 1 and 2 were popped, and events 3 and 4 are still stored while their post is
    // unanswered.
    EXPECT_EQ(auth->numEvents(), 2u);
    const std::vector<HandedBack> back = handedBack();
    ASSERT_EQ(back.size(), 1u);
    // The error carries the HTTP status in the http error category, and the valid list is exactly
    // the refused batch.
    EXPECT_EQ(back[0].error, std::error_code(static_cast<int>(status), http::httpErrorCategory()));
    EXPECT_EQ(back[0].valid, (std::vector<std::string>{events[0], events[1]}));
    EXPECT_TRUE(back[0].invalid.empty());
    // SaveOnly comes before clearing and destruction, so no new batch starts meanwhile and the
    // next round's auth pipeline starts from an empty store.
    auth->changeState(State::SaveOnly);
    auth->store().clear();
    auth.reset();

    // meta: no callback, the batch is lost; the retry state stays until the next batch task.
    auto meta = make(PipelineKind::meta);
    meta->changeState(State::On);
    meta->submitEvent(freshEvent(5), true);
    meta->submitEvent(freshEvent(6), true);
    answer(++n, status);
    ASSERT_TRUE(settled(*meta));
    EXPECT_EQ(meta->numEvents(), 0u);
    EXPECT_TRUE(meta->retryInProgress.load());
    // Every post so far has been answered exactly once, so no post beyond n means the meta batch
    // was not retried.
    EXPECT_EQ(host.sent().size(), n) << "no retry";
    meta->changeState(State::SaveOnly);
  }
  // The check spans all four statuses and both kinds: none of them scheduled a retry.
  EXPECT_EQ(count("Will retry request after"), 0u);
}

TEST_F(PipelineAnswerTest, RetriableStatusesFollowTheScheduleWithTheSameRequestUntilSuccess) {
  // With the manual clock, timers fire only when the test advances it.
  test::ScopedManualClock clock;
  auto anon = batchInFlight();
  anon->submitEvent(freshEvent(3), true);  // waits behind the retrying batch
  // The first post's headers and body are kept to check that each retry resends the same request.
  host.pullHeaders(sent(1).context);
  const auto headers = host.pulledHeaders;
  const std::string body = bodyOf(1);

  size_t n = 1;
  size_t nineHundred = 0;
  // The last interval is used again once the schedule runs out, so 900000 appears twice.
  // nineHundred makes the second wait look for the second such log line.
  for (int64_t wait : {30000, 60000, 300000, 900000, 900000}) {
    SCOPED_TRACE(wait);
    answer(n, 503, "busy");
    const std::string line = "Will retry request after " + std::to_string(wait) + " milliseconds";
    ASSERT_TRUE(waitLogged(line, wait == 900000 ? ++nineHundred : 1));
    anon->inspectOnQueue([] {});
    EXPECT_TRUE(anon->retryInProgress.load());
    EXPECT_TRUE(anon->batchInProgress.load());
    // Advancing to one second short of the wait must not fire the retry. The sleep gives a timer
    // that fired too early time to post.
    clock.clock().advance(std::chrono::milliseconds(wait - 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(host.sent().size(), n) << "not before its time";
    // Steps through the last second until post n+1 appears. ASSERT fails if it never does.
    ASSERT_TRUE(clock.clock().advanceUntil(std::chrono::milliseconds(1000), [&] { return host.sent().size() == n + 1; }));
    ++n;
    EXPECT_EQ(bodyOf(n), body);
    host.pullHeaders(sent(n).context);
    EXPECT_EQ(host.pulledHeaders, headers);
    // Nothing leaves the store during retries: two events in the retried batch plus the one
    // waiting event.
    EXPECT_EQ(anon->numEvents(), 3u);
  }
  EXPECT_TRUE(logged("Begin Time to retry", LogLevel::trace));
  answer(n, 200);
  // Success pops the two batched events, and 1 is the event that waited.
  ASSERT_TRUE(test::waitUntil([&] { return anon->numEvents() == 1; }));
  ASSERT_TRUE(settled(*anon));
  EXPECT_FALSE(anon->retryInProgress.load());
  EXPECT_EQ(host.sent().size(), n) << "one event left: the timer starts the next batch";
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, RetryAfterCanOnlyLengthenTheWait) {
  fixture.config.reserved.event.batchSize = 1;
  struct Case {
    std::string retryAfter;
    int64_t wait;
    bool unreadable;
  };
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  size_t n = 0;
  // "120" seconds gives 120000 ms, longer than the first scheduled 30000, so it is used. "5" gives
  // 5000, shorter, so 30000 stands. A value that is not a number fails parsing, logs an error and
  // also keeps 30000.
  for (const Case& c : {Case{"120", 120000, false}, Case{"5", 30000, false}, Case{date, 30000, true}}) {
    SCOPED_TRACE(c.retryAfter);
    auto anon = make(PipelineKind::anon);
    anon->changeState(State::On);
    anon->submitEvent(freshEvent(1), true);
    // The second and third cases both log 30000, so the wait is for one line more than were
    // already there.
    const size_t before = count("Will retry request after " + std::to_string(c.wait) + " milliseconds");
    answer(++n, 429, "", {{"Retry-After", c.retryAfter}});
    ASSERT_TRUE(waitLogged("Will retry request after " + std::to_string(c.wait) + " milliseconds", before + 1));
    // Only the case whose value cannot be parsed adds the stoi error line. Earlier cases run
    // before it exists, so they expect false.
    EXPECT_EQ(logged("stoi failed: invalid str=" + date, LogLevel::error), c.unreadable);
    anon->changeState(State::SaveOnly);
    anon->store().clear();
  }
}

TEST_F(PipelineAnswerTest, OfflineTransfersAreRetriedUntilTheSessionIsOnline) {
  test::ScopedManualClock clock;
  fixture.config.reserved.event.batchSize = 1;
  auto anon = make(PipelineKind::anon);
  // Going offline before On makes the first batch's transfer fail before reaching the host. The
  // failure is logged with code 7 of telvor's http error category and treated as retriable.
  engine()->setOffline();
  anon->changeState(State::On);
  anon->submitEvent(freshEvent(1), true);
  ASSERT_TRUE(waitLogged("Will retry request after 30000 milliseconds"));
  // Nothing answered, so the response line has an empty request id, status 0 and an empty body.
  EXPECT_TRUE(logged("Http response: name=" + anon->name() + " x-request-id= status=0 None error=telvor_http_error:7 body=",
                     LogLevel::error));
  EXPECT_TRUE(logged("add retriable error=telvor_http_error:7", LogLevel::info));
  // The first retry after 30000 ms fails offline too and moves on to the next interval, 60000,
  // while the host still has no posts.
  ASSERT_TRUE(clock.clock().advanceUntil(std::chrono::milliseconds(30000),
                                         [&] { return count("Will retry request after 60000 milliseconds") == 1; }));
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(anon->numEvents(), 1u);

  // Only after the session is back online does the 60000 ms retry reach the host.
  ASSERT_EQ(telvor_online(), 0);
  ASSERT_TRUE(clock.clock().advanceUntil(std::chrono::milliseconds(60000), [&] { return host.sent().size() == 1; }));
  answer(1, 200);
  ASSERT_TRUE(test::waitUntil([&] { return anon->numEvents() == 0; }));
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, LeavingOnWhileARetryWaitsCancelsItAndTheNextBatchTaskStartsAfresh) {
  test::ScopedManualClock clock;
  auto anon = batchInFlight();
  answer(1, 503);
  ASSERT_TRUE(waitLogged("Will retry request after 30000 milliseconds"));
  // Leaving On while the 30000 ms retry waits: the clock then goes past it by 10 seconds, and the
  // sleep gives a stray timer time to act.
  anon->changeState(State::SaveOnly);
  clock.clock().advance(std::chrono::milliseconds(40000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.sent().size(), 1u) << "the retry timer never fired";
  EXPECT_EQ(count("Begin Time to retry"), 0u);
  EXPECT_EQ(anon->numEvents(), 2u);
  // The retry flag stays set while batchInProgress is cleared, so a later On can start a batch.
  EXPECT_TRUE(anon->retryInProgress.load());
  EXPECT_FALSE(anon->batchInProgress.load());

  // Entering On again starts a new batch at once as post 2, and its task clears the retry flag.
  anon->changeState(State::On);
  sent(2);
  anon->inspectOnQueue([] {});
  EXPECT_FALSE(anon->retryInProgress.load()) << "the new batch task reset the retry state";
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, AnAnswerArrivingInSaveOnlyBailsOutAndKeepsTheBatch) {
  auto anon = batchInFlight();
  // The answer to post 1 comes after the pipeline left On. The handler bails out, keeps both
  // events, drops the request handle and releases batchInProgress.
  anon->changeState(State::SaveOnly);
  answer(1, 200);
  ASSERT_TRUE(waitLogged("Bailing out"));
  anon->inspectOnQueue([] {});
  EXPECT_EQ(anon->numEvents(), 2u);
  EXPECT_FALSE(hasRequest(*anon));
  EXPECT_FALSE(anon->batchInProgress.load());
}

TEST_F(PipelineAnswerTest, WithoutRetryIntervalsARetriableFailureEndsTheBatch) {
  // With an empty schedule, a 503, though retriable, ends the batch as a cancelled wait. The batch
  // is handed back with the 503 and popped.
  setRetryIntervals({});
  auto anon = batchInFlight();
  recordHandBack(*anon);
  answer(1, 503, "busy");
  ASSERT_TRUE(settled(*anon));
  EXPECT_TRUE(logged("no retry interval configured; the batch is not retried", LogLevel::warn));
  EXPECT_TRUE(logged("Cancelled during wait before retry, erroring out", LogLevel::info));
  EXPECT_EQ(count("Will retry request after"), 0u);
  const std::vector<HandedBack> back = handedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].error, std::error_code(503, http::httpErrorCategory()));
  EXPECT_EQ(back[0].valid.size(), 2u);
  EXPECT_EQ(anon->numEvents(), 0u);
  // The sleep gives a late retry time to appear, and the host must still hold only the first post.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.sent().size(), 1u);
}

// Flush --------------------------------------------------------------------------------------

TEST_F(PipelineAnswerTest, FlushOfAnEmptyPipelineSucceedsInEveryState) {
  auto anon = make(PipelineKind::anon);
  // Counts are taken before each flush, so each flush of the empty store must add exactly one
  // iteration line and one success line, whatever the state.
  for (State state : {State::Off, State::SaveOnly, State::On}) {
    SCOPED_TRACE(static_cast<int>(state));
    anon->changeState(state);
    const size_t iterations = count("flush iteration: name=" + anon->name());
    const size_t successes = count("flush succeeded for name=" + anon->name());
    EXPECT_EQ(anon->flush().get(), kNoError);
    EXPECT_EQ(count("flush iteration: name=" + anon->name()), iterations + 1);
    EXPECT_EQ(count("flush succeeded for name=" + anon->name()), successes + 1);
    EXPECT_FALSE(anon->batchInProgress.load());
  }
  EXPECT_TRUE(host.sent().empty());
}

TEST_F(PipelineAnswerTest, FlushInSaveOnlyIsRefusedAndReleasesThePosting) {
  fixture.config.reserved.event.batchSize = 3;
  auto anon = make(PipelineKind::anon);
  // A new pipeline starts in SaveOnly, so the three events are only stored and flush is refused
  // with a log line, yet it returns kNoError.
  for (int i = 0; i < 3; ++i) anon->submitEvent(freshEvent(i), true);
  EXPECT_EQ(anon->flush().get(), kNoError);
  EXPECT_TRUE(logged("state is not on", LogLevel::error));
  EXPECT_EQ(count("flush succeeded"), 0u);
  EXPECT_EQ(anon->numEvents(), 3u);
  EXPECT_FALSE(anon->batchInProgress.load());
  // Three stored events with a batch size of 3 make entering On post all of them at once.
  anon->changeState(State::On);
  EXPECT_EQ(eventsIn(bodyOf(1)), 3u) << "a later On batches again";
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, FlushPostsTheWholeStoreInBatchesUntilAPostFails) {
  struct Case {
    const char* name;
    size_t failAt;  // 0: every post succeeds
    bool transferError;
  };
  for (const Case& c : {Case{"all posted", 0, false}, Case{"transfer error", 2, true}, Case{"status 500", 2, false}}) {
    SCOPED_TRACE(c.name);
    stats.clear();
    const size_t base = host.sent().size();
    // A batch size of 1000 keeps the 120 submits from batching. owned is reset so make builds from
    // the changed fixture.config.
    fixture.config.reserved.event.batchSize = 1000;  // nothing batches while the events go in
    fixture.owned.reset();
    auto anon = make(PipelineKind::anon);
    anon->changeState(State::On);
    for (int i = 0; i < 120; ++i) anon->submitEvent(freshEvent(i), true);
    // The size is lowered to 50 after the events are stored, so flush splits 120 into 50, 50 and
    // 20.
    service::config::ingest::Config smaller = fixture.owned->get();
    smaller.reserved.event.batchSize = 50;
    fixture.owned->updateConfig(std::move(smaller));

    // flush runs on another thread because its future completes only after all posts are answered,
    // which this thread does.
    auto flushed = std::async(std::launch::async, [&] { return anon->flush().get(); });
    std::vector<size_t> sizes;
    std::error_code failure;
    for (size_t i = 1; i <= 3; ++i) {
      sizes.push_back(eventsIn(bodyOf(base + i)));
      // failAt 2 stops at the second post. Only the first batch of 50 was popped, so 70 events
      // stay.
      if (i == c.failAt) {
        if (c.transferError) {
          // A transfer failure with code 5 reaches flush's result in telvor's http error category,
          // while a status 500 reaches it in the http category.
          fail(base + i, 5);
          failure = std::error_code(5, telvorHttpErrorCategory());
        } else {
          answer(base + i, 500, "oops");
          failure = std::error_code(500, http::httpErrorCategory());
        }
        break;
      }
      answer(base + i, 204);
    }
    ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::error_code result = flushed.get();
    if (c.failAt == 0) {
      EXPECT_EQ(result, kNoError);
      EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
      EXPECT_EQ(anon->numEvents(), 0u);
      EXPECT_EQ(statsCalls(), (std::vector<StatsCall>{{PipelineKind::anon, Action::sent, Reason::success, 50},
                                                      {PipelineKind::anon, Action::sent, Reason::success, 50},
                                                      {PipelineKind::anon, Action::sent, Reason::success, 20}}));
      EXPECT_TRUE(logged("flush succeeded for name=" + anon->name(), LogLevel::info));
    } else {
      EXPECT_EQ(result, failure);
      EXPECT_EQ(sizes, (std::vector<size_t>{50, 50}));
      EXPECT_EQ(anon->numEvents(), 70u);
      const std::string line = "flush failed for name=" + anon->name() + "with code=" + std::to_string(failure.value()) +
                               " error=" + failure.message();
      EXPECT_TRUE(logged(line, LogLevel::error)) << line;
      EXPECT_EQ(host.sent().size(), base + 2) << "no retry";
    }
    EXPECT_FALSE(anon->batchInProgress.load());
    anon->changeState(State::SaveOnly);
    anon->store().clear();
  }
}

TEST_F(PipelineAnswerTest, FlushWaitsForTheBatchInFlightThenPostsTheRest) {
  fixture.config.reserved.event.batchSize = 2;
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  // Three events with a batch size of 2: post 1 carries two, and one event waits in the store.
  for (int i = 0; i < 3; ++i) anon->submitEvent(freshEvent(i), true);
  sent(1);
  auto flushed = std::async(std::launch::async, [&] { return anon->flush().get(); });
  const std::string description = "in-process batch (name=" + anon->name() + ")";
  ASSERT_TRUE(waitLogged("waiting for " + description + " to be complete"));
  EXPECT_TRUE(logged("Begin wait for " + description + " to be complete", LogLevel::info));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // flush waits for the batch in flight, so the host gets no second post until post 1 is answered.
  EXPECT_EQ(host.sent().size(), 1u) << "nothing posted while the batch is in flight";
  answer(1, 200);
  // After the answer, flush posts the remaining single event as post 2.
  EXPECT_EQ(eventsIn(bodyOf(2)), 1u);
  answer(2, 200);
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(flushed.get(), kNoError);
  EXPECT_EQ(anon->numEvents(), 0u);
  EXPECT_TRUE(logged("End wait for " + description + " to be complete", LogLevel::info));
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, FlushWhileARetryWaitsIsRefusedAtOnce) {
  auto anon = batchInFlight();
  answer(1, 503);
  ASSERT_TRUE(waitLogged("Will retry request after 30000 milliseconds"));
  // The refusal comes at once, before any flush iteration. The 30000 ms retry is still pending, so
  // no post follows.
  EXPECT_EQ(anon->flush().get(), kNoError);
  EXPECT_TRUE(logged("retry is in progress", LogLevel::error));
  EXPECT_EQ(count("flush iteration"), 0u);
  EXPECT_TRUE(anon->batchInProgress.load()) << "the posting stays with the waiting batch";
  EXPECT_EQ(anon->numEvents(), 2u);
  EXPECT_EQ(host.sent().size(), 1u);
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, FlushOfAnAuthPipelineHandsUnreadableRecordsBack) {
  fixture.config.reserved.event.batchSize = 10;
  auto auth = make(PipelineKind::auth);
  recordHandBack(*auth);
  // Two records that cannot be read: a ciphertext whose plain text is not JSON, and a 47-character
  // filler record.
  const std::string g1 = crypto::encrypt(crypto::sha256("test passphrase"), "not json"), g2(47, 'Y');
  auth->push(g1);
  auth->push(g2);
  auth->submitEvent(freshEvent(1), true);
  auth->changeState(State::On);
  // flush posts the one readable event, hands back both unreadable records with no error, and
  // leaves the store empty.
  auto flushed = std::async(std::launch::async, [&] { return auth->flush().get(); });
  answer(1, 200);
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(flushed.get(), kNoError);
  const std::vector<HandedBack> back = handedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].error, kNoError);
  EXPECT_TRUE(back[0].valid.empty());
  EXPECT_EQ(back[0].invalid, (std::vector<std::string>{g1, g2}));
  EXPECT_EQ(auth->numEvents(), 0u);
  auth->changeState(State::SaveOnly);
}

// Direct posts --------------------------------------------------------------------------------

TEST_F(PipelineAnswerTest, DirectPostSendsTheOneEventBodyAndStoresNothing) {
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  const std::string event = freshEvent(1);
  anon->submitEvent(event, false);
  // A direct post's body holds this one event in the same events/data layout as a batch. Nothing
  // goes to the store, and no batch is marked in progress.
  EXPECT_EQ(bodyOf(1), "{\"events\":[\n{\"data\":" + event + "}\n]}");
  EXPECT_EQ(anon->numEvents(), 0u);
  EXPECT_FALSE(anon->batchInProgress.load());
  answer(1, 200);
  // Waits for both stats calls, the http request and one sent event, before comparing them in
  // order.
  ASSERT_TRUE(test::waitUntil([&] { return statsCalls().size() == 2; }));
  EXPECT_EQ(statsCalls(), (std::vector<StatsCall>{{PipelineKind::anon, Action::request, Reason::success, 1, Item::http},
                                                  {PipelineKind::anon, Action::sent, Reason::success, 1}}));
  EXPECT_EQ(anon->numEvents(), 0u);
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, DirectPostsAreNumberedAndEachCompletionRemovesItsOwnEntry) {
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  // Ten direct posts get the numbers 1 to 10 in directPosts, each entry held until its answer
  // arrives.
  for (int i = 0; i < 10; ++i) anon->submitEvent(freshEvent(i), false);
  sent(10);
  auto keys = [&] {
    std::vector<uint64_t> out;
    anon->inspectOnQueue([&] {
      for (const auto& [number, handle] : anon->directPosts) out.push_back(number);
    });
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Answered out of order: the seventh post is the first to end.
  answer(7, 200);
  ASSERT_TRUE(test::waitUntil([&] { return keys().size() == 9; }));
  EXPECT_EQ(keys(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 8, 9, 10}));
  for (size_t n : {1, 2, 3, 4, 5, 6, 8, 9, 10}) answer(n, 200);
  ASSERT_TRUE(test::waitUntil([&] { return keys().empty(); }));
  uint64_t last = 0;
  // The counter stays at 10 after every entry is gone, so the next direct post gets 11.
  anon->inspectOnQueue([&] { last = anon->directPostCount; });
  EXPECT_EQ(last, 10u);
  anon->submitEvent(freshEvent(11), false);
  sent(11);
  EXPECT_EQ(keys(), std::vector<uint64_t>{11}) << "numbers never repeat";
  EXPECT_EQ(anon->numEvents(), 0u);
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, FailedDirectPostIsStoredAndCanStartABatch) {
  // 400 with 49 events stored: the fallen-back event completes a batch at once.
  {
    auto anon = make(PipelineKind::anon);
    // The 49 events are stored while the pipeline saves only, one short of the batch size of 50,
    // so entering On posts nothing yet.
    for (int i = 0; i < 49; ++i) anon->submitEvent(freshEvent(i), true);
    anon->changeState(State::On);
    const std::string event = freshEvent(99);
    anon->submitEvent(event, false);
    // The failed direct post stores its event, which brings the store to 50, so batch post 2 goes
    // out with it inside.
    answer(1, 400, "bad");
    EXPECT_EQ(eventsIn(bodyOf(2)), 50u);
    EXPECT_NE(bodyOf(2).find(event), std::string::npos);
    EXPECT_TRUE(logged("error=http_error:400 body=bad", LogLevel::error));
    // The failure counts as a request error and a save, never as sent.
    EXPECT_TRUE(contains(statsCalls(), {PipelineKind::anon, Action::request, Reason::error, 1, Item::http}));
    EXPECT_TRUE(contains(statsCalls(), {PipelineKind::anon, Action::saved, Reason::success, 1}));
    EXPECT_FALSE(contains(statsCalls(), {PipelineKind::anon, Action::sent, Reason::success, 1}));
    anon->changeState(State::SaveOnly);
    anon->store().clear();
  }
  // Offline: stored with batch true, so it waits for a batch instead of a second direct post.
  stats.clear();
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  engine()->setOffline();
  // Offline, the direct post's transfer fails, and the event is stored to wait for a batch, giving
  // exactly a request error and one save.
  anon->submitEvent(freshEvent(1), false);
  ASSERT_TRUE(test::waitUntil([&] { return anon->numEvents() == 1; }));
  anon->inspectOnQueue([] {});
  EXPECT_TRUE(logged("error=telvor_http_error:7", LogLevel::error));
  EXPECT_EQ(statsCalls(), (std::vector<StatsCall>{{PipelineKind::anon, Action::request, Reason::error, 1, Item::http},
                                                  {PipelineKind::anon, Action::saved, Reason::success, 1}}));
  anon->changeState(State::SaveOnly);
}

TEST_F(PipelineAnswerTest, AfterOffAFailedDirectPostIsLostAndASuccessfulOneCounts) {
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  anon->submitEvent(freshEvent(1), false);
  anon->submitEvent(freshEvent(2), false);
  sent(2);
  // Off comes before the answers. The refused post 1 is then neither stored nor saved, and the
  // successful post 2 still counts one sent event.
  anon->changeState(State::Off);
  answer(1, 400);
  answer(2, 200);
  ASSERT_TRUE(test::waitUntil([&] {
    return contains(statsCalls(), {PipelineKind::anon, Action::sent, Reason::success, 1});
  }));
  anon->inspectOnQueue([] {});
  EXPECT_TRUE(logged("pipeline is in off state", LogLevel::error));
  EXPECT_EQ(anon->numEvents(), 0u);
  EXPECT_FALSE(contains(statsCalls(), {PipelineKind::anon, Action::saved, Reason::success, 1}));
}

TEST_F(PipelineAnswerTest, DirectPostInFlightWhenThePipelineGoesIsNeitherPostedNorStored) {
  {
    auto anon = make(PipelineKind::anon);
    anon->changeState(State::On);
    // Leaving the scope destroys the pipeline with direct post 1 still unanswered.
    anon->submitEvent(freshEvent(1), false);
    sent(1);
  }
  EXPECT_EQ(host.cancels().size(), 1u) << "releasing the handle cancels the request";
  answer(1, 400);  // the host answers anyway: nobody listens
  // The pipeline reopened on the same store finds nothing: the late answer reached no one, and no
  // stats were recorded.
  auto reopened = make(PipelineKind::anon);
  reopened->inspectOnQueue([] {});
  EXPECT_EQ(reopened->numEvents(), 0u);
  EXPECT_TRUE(statsCalls().empty());
}

}  // namespace
}  // namespace telvor

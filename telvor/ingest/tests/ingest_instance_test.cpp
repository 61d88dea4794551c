// The ingest instance: routing of events, meta events, flushing, the pipeline states it
// computes and its reactions to failed batches and purges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "instance_test_support.h"
#include "telvor/core/http/status.h"
#include "telvor/core/tests/manual_clock.h"
#include "telvor/core/types/errors.h"

namespace telvor {
namespace {

using test::freshEvent;
using Item = debug::Item;
using Action = debug::Action;
using Reason = debug::Reason;

// Wraps an HTTP status in the HTTP error category, so handleError and the line error handlers get
// the same kind of code a failed post carries; each test picks the status whose reaction it
// checks.
std::error_code httpError(int status) { return {status, http::httpErrorCategory()}; }

class IngestInstanceTest : public test::InstanceTest {
 protected:
  // With the host synchronous, each post is answered inside the call, so settle() already sees
  // every state change a post caused.
  IngestInstanceTest() { host.synchronous = true; }
};

TEST_F(IngestInstanceTest, RoutesEventsByAuthAndKeepsHostEventsOutOfMeta) {
  start();
  EXPECT_TRUE(logged("Initializing IngestInstanceImpl", LogLevel::always));
  // The init event waits in meta; nothing has been switched on before the first state task.
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 1u);
  // The third argument routes the event: true sends it to auth. False sends it to anon, whether
  // the common data is "{}" or empty.
  instance->submitEvent(freshEvent(1).c_str(), true, true, -1, "{}");
  instance->submitEvent(freshEvent(2).c_str(), true, false, -1, "{}");
  instance->submitEvent(freshEvent(3).c_str(), true, false, -1, "");
  EXPECT_EQ(line(PipelineKind::auth).numEvents(), 1u);
  EXPECT_EQ(line(PipelineKind::anon).numEvents(), 2u);
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 1u);
  // Statistics are counted under namespace "0" when an event is saved, so both anon events count
  // before any state task has run.
  EXPECT_EQ(statOf("0", PipelineKind::anon, Item::event, Action::saved, Reason::success), 2u);
  settle();
  // Before the host went online, anon and meta stay SaveOnly whatever the consent.
  EXPECT_EQ(line(PipelineKind::anon).state.load(), State::SaveOnly);
  EXPECT_EQ(line(PipelineKind::meta).state.load(), State::SaveOnly);
  // Auth is only checked against On, because its state comes from the session's own consent
  // decision here (authState stays -1).
  EXPECT_NE(line(PipelineKind::auth).state.load(), State::On);
}

TEST_F(IngestInstanceTest, RefusedEventIsCountedWithItsReason) {
  // With validation on, the first case fails as unparsable JSON and the second fails the format
  // check that validate 1 asks for.
  config.reserved.validation.flag = true;
  start();
  const struct {
    const char* json;
    int validate;
    telvor_error code;
  } cases[] = {
      {"not json", -1, telvor_error::invalid_json},
      {R"({"event.type":"bad type"})", 1, telvor_error::invalid_event_format},
  };
  // submitEvent must throw std::system_error for each case; reaching ADD_FAILURE means the event
  // was stored.
  for (const auto& c : cases) {
    try {
      instance->submitEvent(c.json, true, false, c.validate, "{}");
      ADD_FAILURE() << c.json << " was accepted";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(c.code)) << c.json;
    }
  }
  // Both refusals count under the validation reason, the parse error included, and neither reached
  // the anon store.
  EXPECT_EQ(statOf("0", PipelineKind::anon, Item::event, Action::rejected, Reason::validation), 2u);
  EXPECT_EQ(line(PipelineKind::anon).numEvents(), 0u);
}

TEST_F(IngestInstanceTest, DisabledMetaEventsStoreNothingNotEvenInitAndExit) {
  // With meta events off, logMetaEvent stores nothing, and neither does the init or exit of either
  // instance.
  config.reserved.event.metaEventEnabled = false;
  start();
  instance->logMetaEvent(std::string(R"({"event.type":"x"})"));
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 0u);
  instance.reset();
  // The next instance takes the same folder: nothing was left in meta.
  start();
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 0u);
}

TEST_F(IngestInstanceTest, WithoutFlushOnStopTheExitEventStaysStored) {
  start();
  ASSERT_EQ(line(PipelineKind::meta).numEvents(), 1u);  // init
  // Without flushOnStop the destructor leaves its events on disk, and the next instance opens the
  // same store.
  instance.reset();
  start();
  // init, last heartbeat and exit of the first instance, init of this one
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 4u);
}

TEST_F(IngestInstanceTest, FlushOnStopPostsTheExitEvent) {
  // flushOnStop makes the destructor post before closing; goOnline lets the transfer engine post,
  // and the synchronous host finishes those posts inside reset().
  config.reserved.event.flushOnStopEnabled = true;
  goOnline();
  start();
  settle();
  // A larger sent count after reset() shows that the destructor itself posted.
  const size_t before = host.sent().size();
  instance.reset();
  EXPECT_GT(host.sent().size(), before);
  // Every meta event went out: the second flush posted the exit event.
  start();
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 1u);  // only this instance's init
}

// Each case starts a new instance over the same folder. The state task runs during settle(), and
// reported().back() is the last code passed to recordReported.
TEST_F(IngestInstanceTest, ConsentDecidesTheAuthStateAndTheHostHearsIt) {
  const struct {
    Consent consent;
    State auth;
    int code;
  } cases[] = {
      {Consent::false_, State::Off, 26},
      {Consent::default_, State::SaveOnly, 27},
  };
  for (const auto& c : cases) {
    config.setup.ingest.consent = c.consent;
    start();
    settle();
    EXPECT_EQ(line(PipelineKind::auth).state.load(), c.auth);
    ASSERT_FALSE(test::reported().empty());
    EXPECT_EQ(test::reported().back(), c.code);
    // The instance is dropped before the next case, so two instances never hold the store at once.
    instance.reset();
  }
}

TEST_F(IngestInstanceTest, ServerErrorPausesPostingUntilThePauseIntervalHasPassed) {
  // Under the manual clock, the pause timer fires only when the test advances time.
  test::ScopedManualClock clock;
  goOnline();
  // Forcing the consent decision to 2 bypasses the session, and the auth line comes up On.
  front->authState = 2;
  start();
  settle();
  ASSERT_EQ(line(PipelineKind::auth).state.load(), State::On);
  ASSERT_EQ(test::reported().back(), 25);

  // A 404 leaves anon On, so not every HTTP error pauses posting.
  instance->handleError(httpError(404));
  settle();
  EXPECT_EQ(line(PipelineKind::anon).state.load(), State::On);

  // A 501 sends meta, auth and anon to SaveOnly together.
  instance->handleError(httpError(501));
  settle();
  for (PipelineKind kind : {PipelineKind::meta, PipelineKind::auth, PipelineKind::anon})
    EXPECT_EQ(line(kind).state.load(), State::SaveOnly) << pipelineKindToString(kind);
  // After 299 s of clock time and a short real wait for due timers, anon is still SaveOnly, so the
  // pause lasts longer than that.
  clock.clock().advance(std::chrono::milliseconds(299000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(line(PipelineKind::anon).state.load(), State::SaveOnly);
  // Stepping up to one more second brings anon and auth back On, so the pause ends between 299 s
  // and 300 s.
  EXPECT_TRUE(clock.clock().advanceUntil(std::chrono::milliseconds(1000), [&] {
    return line(PipelineKind::anon).state.load() == State::On && line(PipelineKind::auth).state.load() == State::On;
  }));
}

TEST_F(IngestInstanceTest, RefusedApiKeyStopsPostingUntilTheNextStateComputation) {
  goOnline();
  start();
  settle();
  ASSERT_EQ(line(PipelineKind::anon).state.load(), State::On);
  // A 403 logs an error and drops anon and meta to SaveOnly; the explicit updateState() recomputes
  // the states and brings anon back On.
  instance->handleError(httpError(403));
  settle();
  EXPECT_TRUE(logged("Invalid API key will stop the workers", LogLevel::error));
  EXPECT_EQ(line(PipelineKind::anon).state.load(), State::SaveOnly);
  EXPECT_EQ(line(PipelineKind::meta).state.load(), State::SaveOnly);
  instance->updateState();
  settle();
  EXPECT_EQ(line(PipelineKind::anon).state.load(), State::On);
}

TEST_F(IngestInstanceTest, FailedBatchGoesBackWithItsInvalidEventsSetApart) {
  start();
  const uint64_t metaBefore = line(PipelineKind::meta).numEvents();
  const std::vector<std::string> valid = {freshEvent(1), freshEvent(2), freshEvent(3)};
  const std::vector<std::string> invalid = {"garbage 1", "garbage 2"};
  // Valid events go back into auth and invalid ones into auth_invalid. One log line gives both
  // counts and the error message, and one meta warning is stored.
  instance->onErrorFromAuthLine(httpError(400), valid, invalid);
  EXPECT_EQ(line(PipelineKind::auth).numEvents(), 3u);
  EXPECT_EQ(line(PipelineKind::auth_invalid).numEvents(), 2u);
  EXPECT_EQ(count("Resubmitting 3 valid events and 2 invalid events at the back of auth(_invalid) queues: error=" +
                  httpError(400).message()),
            1u);
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), metaBefore + 1);
  EXPECT_EQ(statOf("0", PipelineKind::auth_invalid, Item::event, Action::saved, Reason::success), 2u);

  // With no invalid events, anon gets its three back and neither a warning nor an anon_invalid
  // save is recorded.
  instance->onErrorFromAnonLine(httpError(400), valid, {});
  EXPECT_EQ(line(PipelineKind::anon).numEvents(), 3u);
  EXPECT_EQ(line(PipelineKind::anon_invalid).numEvents(), 0u);
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), metaBefore + 1);  // no warning without invalid events
  EXPECT_EQ(statOf("0", PipelineKind::anon_invalid, Item::event, Action::saved, Reason::success), 0u);
}

TEST_F(IngestInstanceTest, PurgeIsCountedUnderTheKindItsStoreNameHolds) {
  start();
  // The store name picks the kind: a name holding anon_invalid counts there, and an unrecognised
  // name counts under meta. Both Overflow and Expire are counted under the filesize reason.
  instance->onQueuePurge("main.anon_invalid_events.0.v1.guid", "Overflow", 4, 100);
  instance->onQueuePurge("main.elsewhere", "Expire", 5, 100);
  EXPECT_EQ(statOf("0", PipelineKind::anon_invalid, Item::event, Action::discarded, Reason::filesize), 4u);
  EXPECT_EQ(statOf("0", PipelineKind::anon, Item::event, Action::discarded, Reason::filesize), 0u);
  EXPECT_EQ(statOf("0", PipelineKind::meta, Item::event, Action::discarded, Reason::filesize), 5u);
  settle();
  // Each purge also stores a meta warning once the queued tasks have run.
  EXPECT_EQ(line(PipelineKind::meta).numEvents(), 3u);  // init and the two disk warnings
}

TEST_F(IngestInstanceTest, RefusedLastHeartbeatDoesNotLeaveTheDestructor) {
  // A rule that only an attribute added later breaks: from then on every meta event is refused.
  config.reserved.validation.flag = true;
  // The rule only fails once x.check is set to something other than "ok"; addCommonAttribute puts
  // "bad" on every later event.
  service::config::ValidationRule rule;
  rule.pattern = boost::regex("^ok$");
  config.reserved.validation.rules["x.check"] = rule;
  config.reserved.heartbeat.enabled = true;
  start();
  instance->addCommonAttribute("x.check", "bad");
  // The refused heartbeat and exit event must be caught and logged inside the destructor; an
  // exception escaping a noexcept destructor would call std::terminate.
  instance.reset();  // the last heartbeat and the exit event are refused here
  EXPECT_TRUE(logged("exception invalid_event_format", LogLevel::error));
}

TEST_F(IngestInstanceTest, RefusedCommonDataLeavesTheSessionsSharedAttributesAsTheyWere) {
  // With the host source type, start() writes the common data into the session's shared
  // attributes.
  config.setup.ingest.sourceType = SourceType::host;
  const AttributeMap before{{"kept", "1"}};
  Session::instance().setSharedCommonAttributes(before);
  // Each string holds a JSON escape (backslash, quote, newline). start() must throw
  // invalid_argument and leave the shared map untouched.
  for (const char* data : {R"({"a":"back\\slash"})", R"({"a":"say \"hi\""})", R"({"a":"line\nfeed"})"}) {
    SCOPED_TRACE(data);
    try {
      start(data);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::error_code(telvor_error::invalid_argument));
    }
    EXPECT_EQ(Session::instance().getSharedCommonAttributes(), before);
  }
  start(R"({"b":"2"})");  // later starts are not poisoned
  // The accepted data is merged with the entry already there instead of replacing it.
  EXPECT_EQ(Session::instance().getSharedCommonAttributes(), (AttributeMap{{"b", "2"}, {"kept", "1"}}));
}

TEST_F(IngestInstanceTest, MetaAndAuthBatchesCarryTheSessionsSignInGroup) {
  // These attributes replace the session's own, so the inserted group is known.
  front->setSessionAttributes({{"zk", "zv"}});
  start();
  const std::string event = R"({"data":{"n":"1"}})";
  // With the flag true the attributes are inserted under entity.zyn; with false the event comes
  // back unchanged.
  EXPECT_NE(instance->addIdentityData(event, true).find(R"("entity.zyn":{"zk":"zv"})"), std::string::npos);
  EXPECT_EQ(instance->addIdentityData(event, false), event);
}

TEST_F(IngestInstanceTest, StatisticsStartFromTheEventsAlreadyOnDisk) {
  start();
  instance.reset();  // leaves init, last heartbeat and exit in meta
  start();
  // The three events left on disk plus this instance's init are seeded into the saved/success
  // count; anon starts at zero.
  ASSERT_EQ(line(PipelineKind::meta).numEvents(), 4u);
  // The three found on disk and this instance's init event.
  EXPECT_EQ(statOf("0", PipelineKind::meta, Item::event, Action::saved, Reason::success), 4u);
  EXPECT_EQ(statOf("0", PipelineKind::anon, Item::event, Action::saved, Reason::success), 0u);
}

// Flush results: the auth error wins over the anon one; a status error reaches the callback as 1.
class IngestInstanceFlushTest : public test::InstanceTest {};

TEST_F(IngestInstanceFlushTest, AuthErrorWinsAndStatusErrorsReachTheCallbackAsUnknown) {
  // With meta off only the two submitted events are posted, and batchSize 50 keeps each line's
  // event in one batch: one post per line.
  config.reserved.event.metaEventEnabled = false;
  config.reserved.event.batchSize = 50;
  goOnline();
  front->authState = 2;
  start();
  // The host is synchronous only while the state task runs. Afterwards posts wait, so the test can
  // answer each with its own status.
  host.synchronous = true;
  instance->updateState();
  settle();
  host.synchronous = false;
  ASSERT_EQ(line(PipelineKind::auth).state.load(), State::On);
  instance->submitEvent(test::eventAt(utils::nowIso8601Micros(), 1).c_str(), true, false, -1, "{}");
  instance->submitEvent(test::eventAt(utils::nowIso8601Micros(), 2).c_str(), true, true, -1, "{}");
  std::atomic<int> code{-1};
  // The lambda captures nothing, so it converts to the C function pointer; the context argument
  // carries the atomic.
  instance->flush([](telvor_ingest_handle, int c, void* context) { static_cast<std::atomic<int>*>(context)->store(c); },
                  &code);
  ASSERT_TRUE(test::waitUntil([&] { return host.sent().size() >= 2; }));
  for (const auto& s : host.sent()) {
    host.pullBody(s.context);
    const std::string body = test::gunzip(host.pulledBody);
    // The unzipped body tells which line posted: event 2 went to auth and gets 401, and the anon
    // batch gets 400.
    host.status = body.find("\"n\":2") != std::string::npos ? 401 : 400;  // auth 401, anon 400
    host.answer(s.context);
  }
  ASSERT_TRUE(test::waitUntil([&] { return code.load() != -1; }));
  // The callback gets 1, not the HTTP status, though both lines failed with status errors.
  EXPECT_EQ(code.load(), 1);
  EXPECT_TRUE(logged("flush task", LogLevel::info));

  // Without a callback the error is thrown; it is the auth one.
  instance->submitEvent(test::eventAt(utils::nowIso8601Micros(), 3).c_str(), true, false, -1, "{}");
  instance->submitEvent(test::eventAt(utils::nowIso8601Micros(), 4).c_str(), true, true, -1, "{}");
  // flush without a callback blocks until the results arrive, so the answers come from another
  // thread. Starting at index 2 skips the exchanges already answered.
  std::thread answering([&] {
    ASSERT_TRUE(test::waitUntil([&] { return host.sent().size() >= 4; }));
    const auto all = host.sent();
    for (size_t i = 2; i < all.size(); ++i) {
      host.pullBody(all[i].context);
      const std::string body = test::gunzip(host.pulledBody);
      host.status = body.find("\"n\":4") != std::string::npos ? 401 : 400;
      host.answer(all[i].context);
    }
  });
  try {
    instance->flush(nullptr, nullptr);
    ADD_FAILURE() << "flush reported success";
  } catch (const std::system_error& e) {
    // The thrown exception keeps the HTTP category code, unlike the value passed to the callback.
    EXPECT_EQ(e.code(), httpError(401));
  }
  // A failed ASSERT inside the thread only returns from its lambda, so the join still happens.
  answering.join();
}

}  // namespace
}  // namespace telvor

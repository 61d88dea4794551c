/*
 * Tests how a pipeline picks and locks its storage folder, names itself, and moves between Off,
 * SaveOnly and On. They also cover which events it stores, encrypts, filters or discards, and how
 * it posts a batch as gzip. Each test builds pipelines through the fixture's make, drives them
 * with submitEvent and changeState, and checks the fake host's posts, the logged lines and the
 * stats calls. inspectOnQueue runs a task on the pipeline's queue, so queued work has finished
 * before a check reads state. The last test covers the gzip helper's input limit and output step
 * by step.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "pipeline_test_support.h"
#include "telvor/core/crypto/crypto.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/tests/http_fake_host.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/time_utils.h"
#include "telvor/ingest/main/gzip.h"
#include "telvor/ingest/main/pipeline.h"
#include "telvor/service/api/telvor.h"
#include "telvor/service/session/session.h"

namespace telvor {
namespace {

using test::PipelineTest;
using test::StatsCall;
using test::eventAt;
using test::freshEvent;
using test::gunzip;
using test::kGuid;
namespace stdfs = std::filesystem;

// Folders -------------------------------------------------------------------------------------

TEST_F(PipelineTest, InstanceFoldersGoToTheFirstFreeNumberAndANewOneAboveTheHighest) {
  // Releasing the fixture's own folder lets numbering start at 0.
  instance.reset();
  const std::string version = home.dir().sub("Library/Application Support/com.orvix.telvor/") + kGuid + "/v1";
  auto first = StoragePaths::workPath(kGuid, true);
  // While 0 is held, a second caller gets 1.
  auto second = StoragePaths::workPath(kGuid, true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->toString(), version + "/0");
  EXPECT_EQ(second->toString(), version + "/1");
  first.reset();  // the first holder ended
  // Once 0 is free again it is reused, so the lowest free number wins.
  auto third = StoragePaths::workPath(kGuid, true);
  EXPECT_EQ(third->toString(), version + "/0");
  EXPECT_EQ(StoragePaths::workPath(kGuid, false), nullptr) << "every folder is held";
  third.reset();
  // Without create, a free folder comes back together with its lock file.
  auto free = StoragePaths::workPath(kGuid, false);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->hasLockFile());
}

TEST_F(PipelineTest, NonNumericEntryCountsAsMinusOne) {
  instance.reset();
  const std::string version = home.dir().sub("Library/Application Support/com.orvix.telvor/") + "other-guid/v1";
  stdfs::create_directories(version + "/abc");
  // A held folder named "abc" counts as -1, so the new folder becomes 0 rather than one above it.
  LockedPath held(Path(version + "/abc"));
  ASSERT_TRUE(held.hasLockFile());
  auto made = StoragePaths::workPath("other-guid", true);
  EXPECT_EQ(made->toString(), version + "/0");
}

TEST_F(PipelineTest, ConfigurationGuidMustBeOnePlainPathComponent) {
  // Empty, ".", "..", names with a slash and a name with an embedded NUL are all rejected with
  // invalid_argument, whether or not create is asked for.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("../x"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    for (bool create : {true, false}) {
      try {
        StoragePaths::workPath(bad, create);
        ADD_FAILURE() << "accepted";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(telvor_error::invalid_argument));
      }
    }
  }
  // No rejected guid may create anything under the application folder.
  EXPECT_FALSE(stdfs::exists(home.dir().sub("Library/Application Support/x")));
}

TEST_F(PipelineTest, PipelineNameRunsFromTheKindFolderUpToTheConfigurationGuid) {
  auto anon = make(PipelineKind::anon);
  // The name joins the kind folder, the instance number, the version and the guid with dots, and
  // statsName is the instance number alone.
  EXPECT_EQ(anon->name(), std::string("main.anon_events.0.v1.") + kGuid);
  EXPECT_EQ(anon->statsName(), "0");
  EXPECT_TRUE(logged("Open pipeline: num_events=0 name=main.anon_events.0.v1.", LogLevel::info));
}

// States --------------------------------------------------------------------------------------

TEST_F(PipelineTest, NewPipelineSavesOnlyAndPostsNothingEvenWithAFullStore) {
  {
    auto anon = make(PipelineKind::anon);
    for (int i = 0; i < 60; ++i) anon->submitEvent(freshEvent(i), true);
  }
  auto anon = make(PipelineKind::anon);
  // The 60 events stored by the first pipeline are counted when the second one opens. It still
  // starts in SaveOnly, posts nothing and arms no timer.
  EXPECT_TRUE(logged("Open pipeline: num_events=60 name=main.anon_events.0.v1.", LogLevel::info));
  EXPECT_EQ(anon->state.load(), State::SaveOnly);
  anon->inspectOnQueue([] {});
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(anon->timers().state().pendingTasks.load(), 0u);
}

TEST_F(PipelineTest, OnTwiceArmsOneTimerAndLeavingOnStopsIt) {
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  anon->changeState(State::On);
  // A second On does not add a timer, so exactly one task is pending.
  EXPECT_EQ(anon->timers().state().pendingTasks.load(), 1u);
  anon->changeState(State::SaveOnly);
  EXPECT_TRUE(anon->timers().state().stopped.load());
  EXPECT_EQ(anon->timers().state().pendingTasks.load(), 0u);
}

TEST_F(PipelineTest, OffDiscardsTheAuthKindsOnlyAndDestructionKeepsEvents) {
  for (PipelineKind kind : {PipelineKind::meta, PipelineKind::auth_invalid, PipelineKind::auth,
                            PipelineKind::anon_invalid, PipelineKind::anon}) {
    SCOPED_TRACE(pipelineKindToString(kind));
    stats.clear();
    // Only the auth and auth_invalid kinds drop their events on Off, reported once as opt_out with
    // the count of 3.
    const bool discards = kind == PipelineKind::auth || kind == PipelineKind::auth_invalid;
    const Path folder = *instance / kindFolderName(kind);
    {
      auto pipeline = make(kind);
      for (int i = 0; i < 3; ++i) pipeline->submitEvent(freshEvent(i), true);
      pipeline->changeState(State::Off);
      pipeline->inspectOnQueue([] {});
      EXPECT_EQ(pipeline->numEvents(), discards ? 0u : 3u);
      EXPECT_EQ(logged("Discard all events: reason=optout name=" + pipeline->name(), LogLevel::warn), discards);
      if (discards)
        EXPECT_EQ(statsCalls(), (std::vector<StatsCall>{{kind, debug::Action::discarded, debug::Reason::opt_out, 3}}));
      else
        EXPECT_TRUE(statsCalls().empty());
    }
    // After destruction the folder exists only where events were kept.
    EXPECT_EQ(folder.exists(), !discards) << "kept events stay on disk; an empty store leaves no folder";
    if (!discards) {
      auto reopened = make(kind);
      EXPECT_EQ(reopened->numEvents(), 3u);
      reopened->store().clear();
    }
  }
}

// Intake --------------------------------------------------------------------------------------

TEST_F(PipelineTest, EmptyEventIsSkippedInEveryStateAndOffRefusesTheRest) {
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::Off);
  // An empty event is skipped with a warning even in Off. Any other event throws opt_out in both
  // batch modes and is not stored.
  EXPECT_NO_THROW(anon->submitEvent("", true));
  EXPECT_TRUE(logged("Skip empty event: name=" + anon->name(), LogLevel::warn));
  for (bool batch : {true, false}) {
    try {
      anon->submitEvent(freshEvent(1), batch);
      ADD_FAILURE() << "stored in Off";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), make_error_code(telvor_error::opt_out));
      EXPECT_NE(std::string(e.what()).find("pipeline is in off state"), std::string::npos);
    }
  }
  EXPECT_EQ(anon->numEvents(), 0u);
}

TEST_F(PipelineTest, SaveOnlyStoresEverythingAndEnteringOnStartsOneBatch) {
  auto anon = make(PipelineKind::anon);
  // In SaveOnly both batched and direct submits are stored, 1000 in all, and none is posted.
  for (int i = 0; i < 1000; ++i) anon->submitEvent(freshEvent(i), i % 2 == 0);
  EXPECT_EQ(anon->numEvents(), 1000u);
  anon->inspectOnQueue([] {});
  EXPECT_TRUE(host.sent().empty());

  anon->changeState(State::On);
  ASSERT_TRUE(test::waitUntil([&] { return host.sent().size() == 1; }));
  anon->submitEvent(freshEvent(1000), true);  // a batch is in flight: no second one
  uint64_t batchSize = 0;
  anon->inspectOnQueue([&] { batchSize = anon->batchSize; });
  // Entering On reads only the oldest 50, the batch size here, into one post.
  EXPECT_EQ(batchSize, 50u) << "the oldest batchSize events are read";
  EXPECT_EQ(host.sent().size(), 1u);
  EXPECT_TRUE(anon->batchInProgress.load());
}

TEST_F(PipelineTest, InOnTheBatchSizeThEventStartsABatch) {
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  // With a batch size of 50, 49 events stay stored and the 50th starts a batch.
  for (int i = 0; i < 49; ++i) anon->submitEvent(freshEvent(i), true);
  anon->inspectOnQueue([] {});
  EXPECT_TRUE(host.sent().empty());
  anon->submitEvent(freshEvent(49), true);
  ASSERT_TRUE(test::waitUntil([&] { return host.sent().size() == 1; }));
  EXPECT_TRUE(logged("Http request: name=" + anon->name(), LogLevel::info));
}

TEST_F(PipelineTest, InvalidKindsStoreThePlainTextAndValidKindsTheCiphertext) {
  const std::string event = freshEvent(1);
  const std::string key = crypto::sha256("test passphrase");
  // The key comes from the passphrase. Only the invalid kinds store the event as given.
  for (auto [kind, encrypted] : {std::pair{PipelineKind::auth_invalid, false}, std::pair{PipelineKind::auth, true},
                                 std::pair{PipelineKind::anon_invalid, false}, std::pair{PipelineKind::meta, true}}) {
    SCOPED_TRACE(pipelineKindToString(kind));
    auto pipeline = make(kind);
    pipeline->submitEvent(event, true);
    const std::vector<std::string> stored = pipeline->store().peek(1);
    ASSERT_EQ(stored.size(), 1u);
    if (encrypted) {
      EXPECT_NE(stored[0], event);
      EXPECT_EQ(crypto::decrypt(key, stored[0]), event);
    } else {
      EXPECT_EQ(stored[0], event);
    }
    pipeline->store().clear();
  }
}

TEST_F(PipelineTest, EventLargerThanAPartIsRefusedAndTriggersNothing) {
  // With a 64-byte file rotation size, an event of more than 80 bytes throws event_too_big.
  // Nothing is stored, and no batch starts even with a batch size of 1.
  fixture.config.reserved.filerotation.eventFileRotationSize = 64;
  fixture.config.reserved.event.batchSize = 1;
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  try {
    anon->submitEvent(eventAt(std::string(80, '2'), 1), true);
    ADD_FAILURE() << "stored";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(telvor_error::event_too_big));
  }
  EXPECT_EQ(anon->numEvents(), 0u);
  anon->inspectOnQueue([] {});
  EXPECT_FALSE(anon->batchInProgress.load());
  EXPECT_TRUE(host.sent().empty());
}

TEST_F(PipelineTest, TimerWithAnEmptyStoreCallsOnEmptyAndRearms) {
  fixture.config.reserved.event.batchInterval = 5;
  auto anon = make(PipelineKind::anon);
  std::atomic<int> empties{0};
  // Reaching three onEmpty calls shows the timer rearms after each empty run.
  anon->onEmpty = [&] { ++empties; };
  anon->changeState(State::On);
  ASSERT_TRUE(test::waitUntil([&] { return empties.load() >= 3; }));
  anon->changeState(State::SaveOnly);
  EXPECT_TRUE(host.sent().empty());
  EXPECT_TRUE(logged("Begin onBatchTimeout", LogLevel::trace));
}

// Posting -------------------------------------------------------------------------------------

TEST_F(PipelineTest, BatchPostsTheGzipOfTheBodyWithItsHeaders) {
  fixture.config.reserved.event.batchSize = 2;
  auto anon = make(PipelineKind::anon);
  anon->changeState(State::On);
  const std::string e1 = freshEvent(1), e2 = freshEvent(2);
  anon->submitEvent(e1, true);
  anon->submitEvent(e2, true);
  ASSERT_TRUE(test::waitUntil([&] { return host.sent().size() == 1; }));
  const test::FakeHost::Sent sent = host.sent()[0];
  EXPECT_EQ(sent.verb, 1) << "POST";
  EXPECT_NE(sent.url.find("ingest"), std::string::npos);

  host.pullHeaders(sent.context);
  host.pullBody(sent.context);
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : host.pulledHeaders) headers[name] = value;
  EXPECT_EQ(headers["content-encoding"], "gzip");
  EXPECT_FALSE(headers["content-type"].empty());
  EXPECT_EQ(headers["x-api-key"], "test-api-key");
  // Events are joined by ",\n", each wrapped as {"data":...}, inside an events array. The host
  // receives this body gzip-compressed.
  EXPECT_EQ(gunzip(host.pulledBody), "{\"events\":[\n{\"data\":" + e1 + "},\n{\"data\":" + e2 + "}\n]}");

  host.answer(sent.context);
  ASSERT_TRUE(test::waitUntil([&] { return anon->numEvents() == 0; })) << "the answered batch left the store";
}

TEST_F(PipelineTest, FilterDropsExpiredAndTimelessEventsAndKeepsFutureOnes) {
  fixture.config.reserved.security.encryptionEnabled = false;
  // A period of 3600000 ms is one hour: the 61-minute-old event expires and the 59-minute-old one
  // stays. The event without a time and the one with a numeric time count as expired too, giving
  // 3.
  fixture.config.reserved.filerotation.eventFileRetentionPeriod = 3600000;
  auto anon = make(PipelineKind::anon);
  const auto now = std::chrono::system_clock::now();
  const std::string future = eventAt(utils::iso8601Micros(now + std::chrono::hours(2)), 1);
  const std::string fresh = eventAt(utils::iso8601Micros(now - std::chrono::minutes(59)), 2);
  const std::vector<std::string> events = {
      eventAt(utils::iso8601Micros(now - std::chrono::minutes(61)), 0), future, "{\"n\":3}",
      "{\"time\":1700000000,\"n\":4}", fresh};
  const std::vector<std::string> valid = anon->doFilterInvalidEvents(events, anon->doDecrypt(events));
  EXPECT_EQ(valid, (std::vector<std::string>{future, fresh}));
  EXPECT_TRUE(anon->invalidEvents.empty());
  EXPECT_TRUE(logged("Filter out events: invalid=0 expired=3 name=" + anon->name(), LogLevel::warn));
  // Expired events are reported under the filesize reason, and a decryption entry of 0 is still
  // reported beside it.
  EXPECT_EQ(statsCalls(), (std::vector<StatsCall>{{PipelineKind::anon, debug::Action::discarded, debug::Reason::filesize, 3},
                                                  {PipelineKind::anon, debug::Action::discarded, debug::Reason::decryption, 0}}));

  stats.clear();
  anon->doFilterInvalidEvents({fresh}, {fresh});
  EXPECT_TRUE(statsCalls().empty()) << "nothing dropped, nothing reported";
}

TEST_F(PipelineTest, UnreadableRecordsLandInInvalidEventsAsStored) {
  const std::string event = freshEvent(1);
  {
    auto auth = make(PipelineKind::auth);
    // 32 bytes that do not decrypt end up in invalidEvents exactly as stored.
    const std::string garbage(32, '\x5a');
    auth->submitEvent(event, true);
    std::vector<std::string> stored = auth->store().peek(1);
    stored.push_back(garbage);
    const std::vector<std::string> valid = auth->doFilterInvalidEvents(stored, auth->doDecrypt(stored));
    EXPECT_EQ(valid, std::vector<std::string>{event});
    EXPECT_EQ(auth->invalidEvents, std::vector<std::string>{garbage});
    auth->store().clear();
  }
  fixture.config.reserved.security.encryptionEnabled = false;
  fixture.owned.reset();
  auto anon = make(PipelineKind::anon);
  // With encryption off, a JSON array decrypts as itself but is no object, so it lands in
  // invalidEvents.
  const std::vector<std::string> array = {"[1,2]"};
  anon->doFilterInvalidEvents(array, anon->doDecrypt(array));
  EXPECT_EQ(anon->invalidEvents, array);
}

TEST_F(PipelineTest, OnlyValidKindsDecryptAndOnlyMetaAndAuthAskForIdentity) {
  for (auto [kind, decrypts, identity] :
       {std::tuple{PipelineKind::meta, true, true}, std::tuple{PipelineKind::auth_invalid, false, false},
        std::tuple{PipelineKind::auth, true, true}, std::tuple{PipelineKind::anon_invalid, false, false},
        std::tuple{PipelineKind::anon, true, false}}) {
    SCOPED_TRACE(pipelineKindToString(kind));
    auto pipeline = make(kind);
    const std::string cipher = crypto::encrypt(crypto::sha256("test passphrase"), "{\"a\":1}");
    // Only meta, auth and anon decrypt. The invalid kinds return the ciphertext untouched.
    EXPECT_EQ(pipeline->doDecrypt({cipher}), std::vector<std::string>{decrypts ? "{\"a\":1}" : cipher});
    std::vector<bool> flags;
    pipeline->payloadBuilder = [&](const std::string& event, bool flag) {
      flags.push_back(flag);
      return event;
    };
    pipeline->doBuildPayloads({"{}", "{}"});
    EXPECT_EQ(flags, (std::vector<bool>{identity, identity}));
  }
}

TEST_F(PipelineTest, BatchTaskBailsOutOnceThePipelineLeftOn) {
  auto anon = make(PipelineKind::anon);
  for (int i = 0; i < 3; ++i) anon->submitEvent(freshEvent(i), true);
  // The pipeline is still in SaveOnly, so the queued batch task bails out without running the
  // given work and releases batchInProgress.
  anon->batchInProgress = true;  // as kickStart leaves it when it queued the task
  bool ran = false;
  anon->enqueueTask([&] { ran = true; });
  anon->inspectOnQueue([] {});
  EXPECT_FALSE(ran);
  EXPECT_FALSE(anon->batchInProgress.load());
  EXPECT_TRUE(logged("Bailing out", LogLevel::info));
  EXPECT_EQ(anon->numEvents(), 3u);
  EXPECT_TRUE(host.sent().empty());
}

TEST_F(PipelineTest, FailedBatchTaskHandsTheBatchBackAndLeavesTheStore) {
  auto anon = make(PipelineKind::anon);
  std::vector<std::string> handedBack;
  std::error_code handedError;
  anon->errorCallback = [&](std::error_code error, std::vector<std::string> valid, std::vector<std::string>) {
    handedError = error;
    handedBack = std::move(valid);
  };
  for (int i = 0; i < 3; ++i) anon->submitEvent(freshEvent(i), true);
  anon->changeState(State::On);
  anon->inspectOnQueue([] {});
  anon->batchInProgress = true;
  // The task sets up a batch of 2 and then throws. errorCallback receives that error with the two
  // events, and the batch leaves the store, leaving 1 of 3.
  anon->enqueueTask([&] {
    anon->batchSize = 2;
    anon->validEvents = {"a", "b"};
    throw std::system_error(make_error_code(telvor_error::disk_full), "full");
  });
  anon->inspectOnQueue([] {});
  EXPECT_EQ(handedError, make_error_code(telvor_error::disk_full));
  EXPECT_EQ(handedBack, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(anon->batchInProgress.load());
  EXPECT_EQ(anon->numEvents(), 1u) << "the failed batch left the store";
}

TEST(GzipTest, LimitIsInclusiveAndOutputInflatesBack) {
  std::string out;
  try {
    // With a limit of 10, an input of 11 bytes throws and one of exactly 10 is accepted, so the
    // limit is inclusive.
    gzip({10, -1}, out, "01234567890", 11);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "size may use more memory than intended when decompressing");
  }
  gzip({10, -1}, out, "0123456789", 10);
  EXPECT_EQ(gunzip(out), "0123456789");

  // Incompressible input needs more than one output step.
  std::string big(300000, '\0');
  uint32_t x = 12345;
  // Pseudo-random bytes fill the buffer so that compressing it takes several output steps.
  for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  // The output starts as "stale" to show gzip replaces out rather than appending. Empty input also
  // round-trips.
  out = "stale";
  gzip({}, out, big.data(), big.size());
  EXPECT_EQ(gunzip(out), big);
  gzip({}, out, "", 0);
  EXPECT_EQ(gunzip(out), "");
}

}  // namespace
}  // namespace telvor

// The orphan instance: finds instance folders no live process holds, drains them under the
// owner's states and deletes them; searches again every 30 minutes when nothing is found.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "event_test_support.h"
#include "pipeline_test_support.h"
#include "telvor/core/filesystem/storage_paths.h"
#include "telvor/core/tests/manual_clock.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/orphan_instance.h"
#include "telvor/ingest/main/pipeline.h"

namespace telvor {
namespace {

namespace stdfs = std::filesystem;
using test::freshEvent;

constexpr const char* kConfigGuid = "cfg-guid";  // the fixture provider's GUID

class OrphanInstanceTest : public ::testing::Test {
 protected:
  OrphanInstanceTest() {
    setLogger(std::make_unique<test::TraceLogger>(sink));
    EXPECT_EQ(telvor_online(), 0);
    // Answers every request with 200, one at a time (the fake host's buffers are not shared
    // safely between concurrent exchanges).
    answerer = std::thread([this] {
      size_t answered = 0;
      while (!stopAnswering) {
        const auto all = host.sent();
        for (; answered < all.size(); ++answered) host.answer(all[answered].context);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    fixture.config.reserved.event.batchInterval = 3600000;
    fixture.config.reserved.event.batchSize = 1;  // a drain posts at once
    fixture.config.setup.ingest.apiKey = "test-api-key";
  }
  ~OrphanInstanceTest() override {
    // Prints the whole log when a test fails, since the work runs on other threads.
    if (HasFailure())
      for (const test::Record& r : sink->records()) std::cerr << r.module << ": " << r.function << ": " << r.message << "\n";
    // The orphan instance is dropped before answering stops, so posts made during its shutdown
    // still get replies.
    orphan.reset();
    stopAnswering = true;
    answerer.join();
    test::resetSession();
    resetLogger();
  }

  // Holds the numbered instance folders of the fixture configuration's GUID.
  stdfs::path versionFolder() { return stdfs::path(StoragePaths::dataRoot(true).toString()) / kConfigGuid / "v1"; }
  // An instance folder left behind with `n` events in each of the kinds.
  stdfs::path leave(std::initializer_list<PipelineKind> kinds, int n = 2) {
    provider();
    // Takes and locks a new instance folder and fills one store per kind. The local lock is
    // released when the function returns, so the folder is left for the search to find.
    auto held = StoragePaths::workPath(kConfigGuid, true);
    for (PipelineKind kind : kinds) {
      Pipeline p(fixture.owned.get(), *held / kindFolderName(kind), nullptr, "main", kind);
      for (int i = 0; i < n; ++i) p.submitEvent(freshEvent(i), true);
    }
    return held->toString();
  }
  IngestConfigProvider& provider() {
    if (!fixture.owned) fixture.provider();
    return *fixture.owned;
  }
  void make() {
    // Payloads pass through unchanged, and the statistics and submit callbacks ignore their input.
    orphan = std::make_unique<OrphanInstance>(
        provider(), nullptr, [](std::string payload, bool) { return payload; }, nullptr, nullptr,
        [](const std::string&, PipelineKind, debug::Item, debug::Action, debug::Reason, uint64_t) {},
        [](const char*, bool, bool, int, const char*) {});
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (const test::Record& r : sink->records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
  bool waitLogged(const std::string& text, size_t n = 1) {
    return test::waitUntil([&] { return count(text) >= n; });
  }
  // True when some holder keeps the folder locked (a lock attempt here fails).
  bool heldByOther(const stdfs::path& folder) {
    // The probe is destroyed on return, so the check itself keeps no lock.
    LockedPath probe(Path(folder.string()));
    return probe.isLocked();
  }

  test::ScopedHome home;
  test::FakeHost host;
  std::shared_ptr<test::Sink> sink = std::make_shared<test::Sink>();
  test::ConfigFixture fixture;
  std::unique_ptr<OrphanInstance> orphan;
  std::atomic<bool> stopAnswering{false};
  std::thread answerer;
};

TEST_F(OrphanInstanceTest, NothingFoundArmsTheThirtyMinuteSearch) {
  test::ScopedManualClock clock;
  provider();
  // Held for the whole test, so the search cannot lock it, logs "cannot lock" and leaves it in
  // place.
  auto own = StoragePaths::workPath(kConfigGuid, true);  // the owner's folder is never taken
  make();
  EXPECT_TRUE(waitLogged("Initializing OrphanInstance"));
  ASSERT_TRUE(waitLogged("Starting new orphan instance"));
  // The search tried the owner's folder and armed its timer right after.
  ASSERT_TRUE(waitLogged("cannot lock"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 1799 s is one second short of 30 minutes: no second search yet. Stepping up to one more second
  // starts it.
  clock.clock().advance(std::chrono::milliseconds(1799000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count("Starting new orphan instance"), 1u);
  EXPECT_TRUE(clock.clock().advanceUntil(std::chrono::milliseconds(1000),
                                         [&] { return count("Starting new orphan instance") >= 2; }));
  EXPECT_TRUE(stdfs::exists(own->toString()));
}

TEST_F(OrphanInstanceTest, FoldersWithoutQueuesAndPlainFilesAreDeletedAtOnce) {
  const stdfs::path v1 = versionFolder();
  // A folder with no queues, one holding only the multi-part folder, and a plain file: all three
  // are deleted even with both states SaveOnly.
  stdfs::create_directories(v1 / "0");
  stdfs::create_directories(v1 / "1" / "multi_part_events");
  std::ofstream(v1 / "2") << "stray";
  make();  // both states SaveOnly
  ASSERT_TRUE(waitLogged("Delete: path=", 3));
  EXPECT_TRUE(test::waitUntil([&] { return stdfs::is_empty(v1); }));
}

TEST_F(OrphanInstanceTest, FolderFoundInSaveOnlyIsHeldUntilOnThenDrainedAndDeleted) {
  const stdfs::path folder = leave({PipelineKind::meta, PipelineKind::anon});
  make();
  // Opening the anon store shows the folder was taken. In SaveOnly nothing is posted and the lock
  // is kept.
  ASSERT_TRUE(waitLogged("name=orphan.anon_events", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(heldByOther(folder));
  EXPECT_EQ(host.sent().size(), 0u);
  // Auth first, anon second: both On drains every kind, then deletes the folder.
  orphan->updateState(State::On, State::On);
  EXPECT_TRUE(waitLogged("anon is empty"));
  EXPECT_TRUE(waitLogged("meta is empty"));
  ASSERT_TRUE(waitLogged("Delete: path=" + Path(folder.string()).toString()));
  EXPECT_TRUE(test::waitUntil([&] { return !stdfs::exists(folder); }));
  EXPECT_GE(host.sent().size(), 2u);
}

TEST_F(OrphanInstanceTest, AnonOnWithAuthSaveOnlyDrainsOnlyTheAnonKinds) {
  const stdfs::path folder =
      leave({PipelineKind::meta, PipelineKind::auth, PipelineKind::anon_invalid, PipelineKind::anon});
  make();
  ASSERT_TRUE(waitLogged("name=orphan.anon_events", 1));
  // With auth SaveOnly and anon On, meta drains along with the anon kinds. Auth keeps its events,
  // so the folder stays locked and is not deleted.
  orphan->updateState(State::SaveOnly, State::On);
  EXPECT_TRUE(waitLogged("meta is empty"));
  EXPECT_TRUE(waitLogged("anon invalid is empty"));
  EXPECT_TRUE(waitLogged("anon is empty"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("auth is empty"), 0u);
  EXPECT_EQ(count("Delete: path="), 0u);
  EXPECT_TRUE(stdfs::exists(folder / "auth_events"));
  EXPECT_TRUE(heldByOther(folder));
}

TEST_F(OrphanInstanceTest, DisabledSearchArmsNoTimer) {
  test::ScopedManualClock clock;
  fixture.config.reserved.event.orphanInstanceEnabled = false;
  make();
  ASSERT_TRUE(waitLogged("Orphan instance is disabled"));
  // Two full 30-minute periods pass with no search, and the disabled message appears only once.
  clock.clock().advance(std::chrono::milliseconds(1800000 * 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count("Starting new orphan instance"), 0u);
  EXPECT_EQ(count("Orphan instance is disabled"), 1u);
}

}  // namespace
}  // namespace telvor

/*
 * Tests the session and ingest configuration providers against a manual clock: the single fetch at
 * construction, arming, periodic refresh and re-arming, a stopped engine, a throwing fetch, and
 * destruction while a refresh is pending. Counters in the fixture record fetches and update calls,
 * a capturing sink counts log lines, and ApplyRecordingLogger records what adoption hands to the
 * logger. Refreshes run on the task engine's thread, so the tests wait with advanceUntil or a
 * short sleep before asserting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "telvor/core/tests/manual_clock.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/session/session_config_provider.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using IngestConfig = service::config::ingest::Config;
using SessionConfig = service::config::session::Config;

// A capture logger that records what the provider applies instead of obeying it, so every
// trace line stays visible.
class ApplyRecordingLogger : public test::CaptureLogger {
 public:
  // Shared with the test through a shared_ptr and guarded by its mutex, because refreshes write it
  // from the engine's thread while the test reads it.
  struct Applied {
    std::mutex mutex;
    int level = -1;
    int levelCalls = 0;
    FileParams params;
  };
  ApplyRecordingLogger(std::shared_ptr<test::Sink> sink, std::shared_ptr<Applied> applied)
      : CaptureLogger(std::move(sink), LogLevel::trace), applied(std::move(applied)) {}
  void setLevel(int level) override {
    std::lock_guard<std::mutex> lock(applied->mutex);
    applied->level = level;
    // Counts the calls so tests can tell how many adoptions happened: one at construction plus one
    // per refresh.
    ++applied->levelCalls;
  }
  void setLogFileParams(const FileParams& params) override {
    std::lock_guard<std::mutex> lock(applied->mutex);
    applied->params = params;
  }

 private:
  std::shared_ptr<Applied> applied;
};

class ConfigProviderTest : public ::testing::Test {
 protected:
  // Installed before any provider exists, so the adoption done inside a provider's constructor is
  // recorded.
  ConfigProviderTest() { setLogger(std::make_unique<ApplyRecordingLogger>(sink, applied)); }
  ~ConfigProviderTest() override { resetLogger(); }

  // Counts the records whose message equals the text exactly, not those that merely contain it.
  size_t lines(const std::string& text) const {
    size_t n = 0;
    for (const auto& r : sink->records()) n += r.message == text;
    return n;
  }
  uint64_t pending(TaskEngine& engine) const { return engine.state().pendingTasks.load(); }

  test::ScopedManualClock clock;
  std::shared_ptr<test::Sink> sink = std::make_shared<test::Sink>();
  std::shared_ptr<ApplyRecordingLogger::Applied> applied = std::make_shared<ApplyRecordingLogger::Applied>();
  std::atomic<int> fetches{0};
  std::atomic<int> updates{0};
};

// Moves the ttl, log level, prefix and file sizes away from the defaults so adoption can be
// checked value by value.
SessionConfig sessionConfig(uint64_t ttl, const char* prefix = "p") {
  SessionConfig c = service::config::session::defaultConfig();
  c.reserved.config.ttl = ttl;
  c.reserved.log.level = LogLevel::debug;
  c.reserved.log.prefix = prefix;
  c.reserved.filerotation.logFileRotationSize = 11;
  c.reserved.filerotation.logFolderSize = 22;
  c.reserved.filerotation.logFileRetentionPeriod = 33;
  return c;
}

TEST_F(ConfigProviderTest, SessionConstructionFetchesOnceAppliesLogSettingsAndArmsNothing) {
  SessionConfigProvider provider(
      [&] {
        ++fetches;
        return sessionConfig(86400000);
      },
      [&] { ++updates; });
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(updates, 0);
  // Construction arms nothing: no task is pending until scheduleNextUpdate is called.
  EXPECT_EQ(pending(provider.taskEngine()), 0u);
  EXPECT_EQ(provider.get().reserved.log.prefix, "p");
  {
    std::lock_guard<std::mutex> lock(applied->mutex);
    // LogLevel::debug as the integer the provider passes to setLevel.
    EXPECT_EQ(applied->level, 5);
    EXPECT_EQ(applied->params.prefix, "p");
    EXPECT_EQ(applied->params.rotationSize, 11u);
    EXPECT_EQ(applied->params.folderSize, 22u);
    EXPECT_EQ(applied->params.retentionPeriod, 33u);
  }
  EXPECT_EQ(lines("Update session config"), 1u);

  provider.scheduleNextUpdate();
  test::Record line;
  ASSERT_TRUE(sink->find("Schedule update for session config after 86400000 ms", &line));
  EXPECT_EQ(line.module, "session.configprovider");
  EXPECT_EQ(line.function, "scheduleNextUpdate");
  EXPECT_EQ(pending(provider.taskEngine()), 1u);
  // One second short of the 86400000 ms ttl, so the armed refresh must not be due yet.
  clock.clock().advance(86399s);
  // Gives the engine thread time to run anything that had become due.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fetches, 1);
}

TEST_F(ConfigProviderTest, SessionPeriodicRefreshFetchesUpdatesAndRearms) {
  SessionConfigProvider provider(
      [&] {
        const int n = ++fetches;
        return sessionConfig(1000, n == 1 ? "first" : "later");
      },
      [&] { ++updates; });
  provider.scheduleNextUpdate();
  // A refresh calls the update callback before it re-arms and logs the next schedule, so wait for
  // the schedule line too.
  ASSERT_TRUE(clock.clock().advanceUntil(1s, [&] {
    std::lock_guard<std::mutex> lock(applied->mutex);
    // Construction adopts once and the explicit scheduleNextUpdate logs one schedule line; each
    // refresh then adopts, updates and re-arms, so three updates come with four schedule lines and
    // four level calls.
    return updates >= 3 && lines("Schedule update for session config after 1000 ms") >= 4u &&
           applied->levelCalls >= 4;
  }));
  EXPECT_GE(fetches, 4);
  // Only the first fetch returned "first", so "later" proves a refresh was adopted.
  EXPECT_EQ(provider.get().reserved.log.prefix, "later");
  EXPECT_GE(lines("Schedule update for session config after 1000 ms"), 4u);
  std::lock_guard<std::mutex> lock(applied->mutex);
  EXPECT_EQ(applied->params.prefix, "later");
  EXPECT_GE(applied->levelCalls, 4);
}

TEST_F(ConfigProviderTest, StoppedEngineMakesADueRefreshDoNothing) {
  SessionConfigProvider provider(
      [&] {
        ++fetches;
        return sessionConfig(1000);
      },
      [&] { ++updates; });
  provider.scheduleNextUpdate();
  // Stopped after arming, so the pending refresh must not run once the clock passes its ttl.
  provider.taskEngine().stop();
  clock.clock().advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(updates, 0);
  provider.scheduleNextUpdate();  // refused by the stopped engine
  EXPECT_TRUE(sink->find("engine stopped; skip schedule this="));
  // Still the constructor's value, since no refresh ran.
  EXPECT_EQ(provider.get().reserved.log.prefix, "p");
}

TEST_F(ConfigProviderTest, ThrowingFetchKeepsTheConfigurationAndEndsTheChain) {
  SessionConfigProvider provider(
      [&]() -> SessionConfig {
        // Only the construction fetch succeeds; the first periodic fetch throws.
        if (++fetches > 1) throw std::runtime_error("fetch broke");
        return sessionConfig(1000, "kept");
      },
      [&] { ++updates; });
  provider.scheduleNextUpdate();
  ASSERT_TRUE(clock.clock().advanceUntil(1s, [&] { return sink->find("exception fetch broke"); }));
  test::Record line;
  ASSERT_TRUE(sink->find("exception fetch broke", &line, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(line.module, "utils");
  clock.clock().advance(10s);
  std::this_thread::sleep_for(50ms);
  // Exactly one failed attempt: a throwing fetch does not re-arm, so nothing is pending and only
  // the first schedule line exists.
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(pending(provider.taskEngine()), 0u);
  EXPECT_EQ(provider.get().reserved.log.prefix, "kept");
  EXPECT_EQ(lines("Schedule update for session config after 1000 ms"), 1u);
}

TEST_F(ConfigProviderTest, ConstructionFailsWithTheFetch) {
  // A null FetchCallback throws std::bad_function_call when the constructor's first fetch calls
  // it.
  EXPECT_THROW(SessionConfigProvider(nullptr, nullptr), std::bad_function_call);
  EXPECT_THROW(IngestConfigProvider("g", [](const std::string&) -> IngestConfig { throw std::runtime_error("no"); },
                                    nullptr),
               std::runtime_error);
}

TEST_F(ConfigProviderTest, IngestRefreshesEveryTtlWithTheGuid) {
  const std::string guid = "0b5c3f0e-2a8d-4c61-9f7e-1d2c3b4a5e6f";
  std::mutex seenMutex;
  std::string seenGuid;
  auto provider = std::make_unique<IngestConfigProvider>(
      guid,
      [&](const std::string& g) {
        {
          std::lock_guard<std::mutex> lock(seenMutex);
          seenGuid = g;
        }
        IngestConfig c = service::config::ingest::defaultConfig();
        c.reserved.config.ttl = 1000;
        // batchSize doubles as the fetch count, so its value shows how many fetches have been
        // adopted.
        c.reserved.event.batchSize = static_cast<uint64_t>(++fetches);
        return c;
      },
      [&] { ++updates; });
  // 1 comes from the single fetch made during construction.
  EXPECT_EQ(provider->read([](const IngestConfig& c) { return c.reserved.event.batchSize; }), 1u);
  EXPECT_EQ(pending(provider->taskEngine()), 0u);
  EXPECT_EQ(lines("Update config for configGuid=" + guid), 1u);

  provider->scheduleNextUpdate();
  const std::string schedule = "Schedule update for configGuid=" + guid + " after 1000 ms";
  ASSERT_TRUE(clock.clock().advanceUntil(1s, [&] { return lines(schedule) >= 4; }));
  EXPECT_GE(updates, 3);
  EXPECT_GE(provider->read([](const IngestConfig& c) { return c.reserved.event.batchSize; }), 4u);
  {
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(seenGuid, guid);
  }
  test::Record line;
  ASSERT_TRUE(sink->find(schedule, &line, static_cast<int>(LogLevel::trace)));
  EXPECT_EQ(line.module, "configprovider");

  // Destroyed while a refresh is armed: it comes due and does nothing.
  const int fetched = fetches;
  provider.reset();
  EXPECT_TRUE(sink->has("In ~IngestConfigProvider", LogLevel::info));
  clock.clock().advance(5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fetches, fetched);
}

TEST(ConfigProviderNoLogger, AdoptsWithoutALogger) {
  resetLogger();
  // With no logger installed, adopted returns early, and construction still fetches and keeps the
  // configuration.
  SessionConfigProvider provider([] { return sessionConfig(5, "alone"); }, nullptr);
  EXPECT_EQ(provider.get().reserved.log.prefix, "alone");
}

}  // namespace
}  // namespace telvor

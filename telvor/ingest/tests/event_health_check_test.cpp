/*
 * Drives HealthCheck on a manual clock and checks the heartbeats it hands to its sink. Received
 * gathers sink calls behind a mutex because the check delivers them from its own thread, while the
 * test thread reads them. Probes counts sampler reads, which shows whether sampling runs. Each
 * test builds the check from the fixture's config, the shared DebugStatistics and the probes, then
 * sets the sink. It calls start before moving the clock, and stop at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_test_support.h"
#include "telvor/core/tests/manual_clock.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/ingest/event/debug_statistics.h"
#include "telvor/ingest/event/health_check.h"

namespace telvor {
namespace {

using namespace std::chrono_literals;
using test::parseJson;

// Five zero starting counts, so each DebugStatistics begins with nothing stored.
constexpr uint64_t kNone[5] = {};
// The heartbeat period, in milliseconds, at which the first test expects heartbeats under the
// fixture's config.
constexpr auto kInterval = std::chrono::milliseconds(43200000);

// What the sink received, readable from the test thread.
struct Received {
  std::mutex mutex;
  std::vector<std::string> events;
  std::atomic<int> calls{0};
  std::atomic<int> throwFirst{0};  // calls that throw instead of recording

  HealthCheck::Sink sink() {
    return [this](MetaEvent event) {
      // calls counts every delivery, thrown or not. With throwFirst = 1 the first call throws and
      // the second records, so calls can run ahead of events.size().
      if (calls++ < throwFirst) throw std::runtime_error("sink refused");
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event.text);
    };
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  std::string at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return events.at(i);
  }
};

// Sampler readings the test can count.
struct Probes {
  std::atomic<int> reads{0};
  Sampler::Probes make() {
    // Both probes bump one shared counter and return its new value, so a reading of either probe
    // makes reads nonzero.
    return {[this] { return static_cast<double>(++reads); }, [this] { return static_cast<double>(++reads); }};
  }
};

std::string rejectedAuthCount(const std::string& heartbeat) {
  const rapidjson::Document doc = parseJson(heartbeat);
  const rapidjson::Value& own = doc["entity.debug"]["cache"]["own"];
  // "none" means the heartbeat carried no auth counts at all, because zero counts are left out of
  // the debug entity.
  if (!own.HasMember("auth")) return "none";
  return std::to_string(own["auth"]["event"]["rejected"]["validation"].GetUint64());
}

class HealthCheckTest : public ::testing::Test {
 protected:
  void countRejected(uint64_t n) {
    stats.add("own", PipelineKind::auth, debug::Item::event, debug::Action::rejected, debug::Reason::validation, n);
  }

  test::ScopedCapture capture;
  test::ScopedManualClock manual;
  test::ConfigFixture fixture;
  DebugStatistics stats{"own", kNone};
  Received received;
  Probes probes;
};

TEST_F(HealthCheckTest, FirstHeartbeatComesAfterTheIntervalAndTakesTheStatistics) {
  HealthCheck check(fixture.provider(), stats, probes.make());
  check.setSink(received.sink());
  countRejected(3);
  check.start();
  EXPECT_GT(probes.reads.load(), 0);  // the sampler runs

  manual.clock().advance(kInterval - 1ms);
  // Gives the timer thread time to act on the advance before asserting that one millisecond short
  // of the interval sends nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received.size(), 0u);
  manual.clock().advance(1ms);
  ASSERT_TRUE(test::waitUntil([&] { return received.size() == 1; }));
  const rapidjson::Document first = parseJson(received.at(0));
  EXPECT_STREQ(first["event.type"].GetString(), "heartbeat");
  EXPECT_TRUE(first["entity.perf"].IsObject());
  EXPECT_EQ(rejectedAuthCount(received.at(0)), "3");
  EXPECT_EQ(stats.copy().at("own").at(2).at(0).at(0).at(0), 0u);  // reset to the fresh period

  // Nothing gathered since: a heartbeat still goes out, without counts.
  ASSERT_TRUE(manual.clock().advanceUntil(kInterval, [&] { return received.size() == 2; }));
  EXPECT_EQ(rejectedAuthCount(received.at(1)), "none");

  countRejected(1);
  check.stop();  // one last heartbeat with what came since
  // stop delivers its final heartbeat before it returns, so the count is checked without waiting.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(rejectedAuthCount(received.at(2)), "1");
  manual.clock().advance(kInterval * 2);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(received.size(), 3u);  // no timer after stop
  EXPECT_TRUE(capture->has("Initializing healthcheck", LogLevel::always));
}

TEST_F(HealthCheckTest, DisabledRunsNoTimerNoSamplerAndSendsNothingOnStop) {
  // Changed before the check is built, so this check sees heartbeats disabled.
  fixture.config.reserved.heartbeat.enabled = false;
  HealthCheck check(fixture.provider(), stats, probes.make());
  check.setSink(received.sink());
  check.start();
  manual.clock().advance(kInterval * 3);
  std::this_thread::sleep_for(100ms);
  check.stop();
  EXPECT_EQ(received.calls.load(), 0);
  // No reads at all means the sampler never ran while disabled.
  EXPECT_EQ(probes.reads.load(), 0);
}

TEST_F(HealthCheckTest, AFailingHeartbeatStillArmsTheNextOne) {
  fixture.config.reserved.heartbeat.interval = 1000;
  HealthCheck check(fixture.provider(), stats, probes.make());
  // Only the first sink call throws.
  received.throwFirst = 1;
  check.setSink(received.sink());
  check.start();
  ASSERT_TRUE(manual.clock().advanceUntil(1000ms, [&] { return received.size() == 1; }));
  // At least two calls with one recorded event show that the timer was armed again after the
  // failed heartbeat. The refusal text also reaches the log.
  EXPECT_GE(received.calls.load(), 2);
  EXPECT_TRUE(capture->find("sink refused"));
  check.stop();
}

}  // namespace
}  // namespace telvor

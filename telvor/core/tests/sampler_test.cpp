/*
 * Tests the profiler's Sampler, which reads CPU and memory through injected probes, keeps a
 * bounded list of recent samples for each kind and empties both lists on each snapshot. Tests that
 * call start run it on a manual clock, so sampling intervals and sample durations follow only the
 * test's clock.advance calls. The tests check the sample values, the timestamps a snapshot
 * reports, the sample that stop adds, and the JSON that fillPerfEntity writes.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "compat/platform/clock.h"
#include "manual_clock.h"
#include "telvor/core/json/writer.h"
#include "telvor/core/profiler/sampler.h"
#include "telvor/core/utils/time_utils.h"
#include "test_support.h"

namespace telvor {
namespace {

using std::chrono::milliseconds;
using test::ScopedCapture;
using test::waitUntil;

// One hour in milliseconds, used both as a sampling interval and as a clock step.
constexpr int64_t kHour = 3600000;

// Readings the test controls: CPU seconds as set, memory as the running number of the reading.
struct Readings {
  std::atomic<double> cpu{0};
  std::atomic<int> cpuReads{0};
  std::atomic<int> memoryReads{0};
  // The memory probe returns how many times it has been read, so the nth memory sample's usage is
  // n; this is how the tests tell which readings survived trimming.
  Sampler::Probes probes() {
    return {[this] {
              ++cpuReads;
              return cpu.load();
            },
            [this] { return static_cast<double>(++memoryReads); }};
  }
};

// Only the usage values, so a whole sample list can be compared in one expectation.
std::vector<double> usages(const Sampler::SampleSet& set) {
  std::vector<double> out;
  for (const Sampler::Sample& s : set.samples) out.push_back(s.usage);
  return out;
}

TEST(Sampler, KeepsTheLatestSamplesAndSnapshotsEmptyTheLists) {
  ScopedCapture capture;
  test::ScopedManualClock manual;
  test::ManualClock& clock = manual.clock();
  Readings readings;
  Sampler sampler(kHour, 12, kHour, 12, readings.probes());
  const auto first = clock.wallNow() + milliseconds(kHour);
  for (int hour = 1; hour <= 20; ++hour) {
    clock.advance(milliseconds(kHour));
    sampler.sampleMemory();
  }
  Sampler::Snapshot snap = sampler.snapshot();
  // Twenty hourly samples with room for twelve leave readings 9 to 20; the oldest are dropped
  // first.
  EXPECT_EQ(usages(snap.memory), (std::vector<double>{9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(snap.memory.interval, kHour);
  // first is the time of the first sample, one hour after the clock's start, not the time of the
  // first sample still kept.
  EXPECT_EQ(snap.memory.dtsStart, first);  // the first sample since the last snapshot
  EXPECT_EQ(snap.memory.dtsEnd, clock.wallNow());
  EXPECT_DOUBLE_EQ(snap.memory.samples.back().duration, 3600.0);
  EXPECT_TRUE(snap.cpu.samples.empty());

  // With no new samples, the snapshot is empty but still reports the previous span.
  const Sampler::Snapshot again = sampler.snapshot();
  EXPECT_TRUE(again.memory.samples.empty());
  EXPECT_EQ(again.memory.dtsStart, snap.memory.dtsStart);
  EXPECT_EQ(again.memory.dtsEnd, snap.memory.dtsEnd);

  clock.advance(milliseconds(5));
  sampler.sampleMemory();
  snap = sampler.snapshot();
  // After a snapshot, the next sample starts a new span at its own time.
  EXPECT_EQ(snap.memory.dtsStart, clock.wallNow());
  EXPECT_TRUE(capture->has("Initializing Sampler", LogLevel::info));
}

TEST(Sampler, CpuUsageIsTheTimeSinceTheLastSampleAndNeverNegative) {
  test::ScopedManualClock manual;
  Readings readings;
  readings.cpu = 10;
  Sampler sampler(kHour, 12, kHour, 12, readings.probes());
  // start takes the baseline CPU reading of 10 and adds no sample.
  sampler.start();
  readings.cpu = 12.5;
  sampler.sampleCpu();
  readings.cpu = 5;  // the platform's clock went back
  sampler.sampleCpu();
  readings.cpu = 7;
  sampler.sampleCpu();
  sampler.stop();
  // Each usage is the reading minus the previous one: 12.5-10=2.5, then 5-12.5 is negative and
  // becomes 0, 7-5=2, and stop adds 7-7=0.
  EXPECT_EQ(usages(sampler.snapshot().cpu), (std::vector<double>{2.5, 0, 2, 0}));
}

TEST(Sampler, CountsBelowOneKeepOneSample) {
  Readings readings;
  // A count of 0 still keeps one sample; memory keeps its third reading.
  Sampler sampler(kHour, 0, kHour, 0, readings.probes());
  for (int i = 0; i < 3; ++i) {
    sampler.sampleCpu();
    sampler.sampleMemory();
  }
  const Sampler::Snapshot snap = sampler.snapshot();
  EXPECT_EQ(snap.cpu.samples.size(), 1u);
  EXPECT_EQ(usages(snap.memory), std::vector<double>{3});
}

TEST(Sampler, SamplesEachKindEveryInterval) {
  ScopedCapture capture;
  test::ScopedManualClock manual;
  test::ManualClock& clock = manual.clock();
  Readings readings;
  Sampler sampler(1000, 12, 2000, 12, readings.probes());
  const auto started = clock.now();
  sampler.start();
  EXPECT_TRUE(capture->has("Started Sampler", LogLevel::info));
  // The clock moves in 500 ms steps until the sampler has read CPU at least five times and memory
  // at least twice.
  ASSERT_TRUE(clock.advanceUntil(milliseconds(500), [&] { return readings.cpuReads >= 5 && readings.memoryReads >= 2; }));
  sampler.stop();
  const Sampler::Snapshot snap = sampler.snapshot();
  // Every sample covers the time since the one before, the last one (from stop) included.
  const auto sum = [](const Sampler::SampleSet& set) {
    double total = 0;
    for (const auto& s : set.samples) total += s.duration;
    return total;
  };
  const double elapsed = std::chrono::duration<double>(clock.now() - started).count();
  EXPECT_DOUBLE_EQ(sum(snap.cpu), elapsed);
  EXPECT_DOUBLE_EQ(sum(snap.memory), elapsed);
  ASSERT_GE(snap.cpu.samples.size(), 5u);
  ASSERT_GE(snap.memory.samples.size(), 3u);
  // Every sample except the last spans at least its interval (1 s for CPU, 2 s for memory); the
  // last sample, taken by stop, may be shorter.
  for (size_t i = 0; i + 1 < snap.cpu.samples.size(); ++i) EXPECT_GE(snap.cpu.samples[i].duration, 1.0);
  for (size_t i = 0; i + 1 < snap.memory.samples.size(); ++i) EXPECT_GE(snap.memory.samples[i].duration, 2.0);
}

TEST(Sampler, StopAddsOneSampleOfEachKind) {
  ScopedCapture capture;
  test::ScopedManualClock manual;
  test::ManualClock& clock = manual.clock();
  Readings readings;
  Sampler sampler(kHour, 12, kHour, 12, readings.probes());
  sampler.start();
  clock.advance(milliseconds(5300));
  sampler.stop();
  EXPECT_TRUE(capture->has("Stopped Sampler", LogLevel::info));
  const Sampler::Snapshot snap = sampler.snapshot();
  ASSERT_EQ(snap.cpu.samples.size(), 1u);
  ASSERT_EQ(snap.memory.samples.size(), 1u);
  // Durations are in seconds: 5300 ms becomes 5.3.
  EXPECT_DOUBLE_EQ(snap.cpu.samples[0].duration, 5.3);
  EXPECT_DOUBLE_EQ(snap.memory.samples[0].duration, 5.3);
  EXPECT_EQ(snap.cpu.dtsEnd, clock.wallNow());
}

TEST(Sampler, PerfEntity) {
  Readings readings;
  Sampler sampler(kHour, 12, 60000, 12, readings.probes());
  std::string out;
  auto writer = json::makeStringWriter(out, 6, false);
  Sampler::fillPerfEntity(*writer, sampler.snapshot());
  writer->flush();
  // An empty sampler reports both spans at the epoch.
  const std::string epoch = R"("dts_start":"1970-01-01T00:00:00.000000Z","dts_end":"1970-01-01T00:00:00.000000Z")";
  EXPECT_EQ(out, R"({"entity.perf":{"cpu_sampling":{"interval":3600000,)" + epoch +
                     R"(,"usage":[],"duration":[]},"memory_sampling":{"interval":60000,)" + epoch +
                     R"(,"usage":[],"duration":[]}}})");

  sampler.sampleMemory();
  sampler.sampleMemory();
  const Sampler::Snapshot snap = sampler.snapshot();
  // The writer appends to text that already holds a member, and the result must parse as one
  // object that has both event.guid and entity.perf.
  std::string event = R"({"event.guid":"g"})";
  writer = json::makeStringWriter(event, 6, false);
  Sampler::fillPerfEntity(*writer, snap);
  writer->flush();
  rapidjson::Document doc;
  doc.Parse(event.c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_TRUE(doc.HasMember("event.guid"));
  const auto& memory = doc["entity.perf"]["memory_sampling"];
  EXPECT_EQ(memory["usage"].Size(), 2u);
  // The second memory reading is 2, because the memory probe counts its reads.
  EXPECT_DOUBLE_EQ(memory["usage"][1].GetDouble(), 2.0);
  EXPECT_EQ(memory["duration"].Size(), 2u);
  EXPECT_EQ(std::string(memory["dts_end"].GetString()), utils::iso8601Micros(snap.memory.dtsEnd));
}

}  // namespace
}  // namespace telvor

/*
 * Samples the process's CPU time and memory footprint on two timer chains run by engine_, and
 * keeps each kind in a bounded SampleSet guarded by mutex_. Each sample is measured against the
 * previous one of its kind. start() must run first, because it sets those baselines. snapshot()
 * moves the samples out under the same lock, and fillPerfEntity writes a snapshot as JSON.
 */
#include "telvor/core/profiler/sampler.h"

#include <algorithm>
#include <utility>

#include "compat/platform/clock.h"
#include "telvor/core/json/writer.h"
#include "telvor/core/logging/log.h"
#include "telvor/core/sysinfo/sysinfo.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/utils/time_utils.h"

namespace telvor {
namespace {

constexpr const char* kModule = "sampler";

// Works in whole nanoseconds and then scales: 1.5 s becomes 1500000000 ns, which divides to 1.5.
double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

// Appends a sample, keeping at most `count`.
void add(Sampler::SampleSet& set, uint64_t count, std::chrono::system_clock::time_point when,
         const Sampler::Sample& sample) {
  set.dtsEnd = when;
  // dtsStart moves only when the set is empty, so after snapshot() cleared it, dtsStart marks the
  // first new sample.
  if (set.samples.empty()) set.dtsStart = when;
  while (set.samples.size() >= count) set.samples.pop_front();
  // The loop above leaves room because the constructor keeps count at 1 or more. With count 3 and
  // three samples held, the oldest is dropped and the set ends with three again.
  set.samples.push_back(sample);
}

// The "usage" and "duration" arrays run in parallel: index i of each comes from the same sample.
void writeSet(JsonWriter& writer, const char* name, const Sampler::SampleSet& set) {
  writer.startObject(name);
  writer.writeInt("interval", set.interval);
  writer.writeString("dts_start", utils::iso8601Micros(set.dtsStart));
  writer.writeString("dts_end", utils::iso8601Micros(set.dtsEnd));
  writer.startArray("usage");
  for (const Sampler::Sample& s : set.samples) writer.appendDouble(s.usage);
  writer.endArray(true);
  writer.startArray("duration");
  for (const Sampler::Sample& s : set.samples) writer.appendDouble(s.duration);
  writer.endArray(true);
  writer.endObject(true);
}

}  // namespace

Sampler::Probes Sampler::platformProbes() { return {sysinfo::getProcessCpuTime, sysinfo::getMemoryFootprintKB}; }

Sampler::Sampler(int64_t cpuInterval, uint64_t cpuCount, int64_t memoryInterval, uint64_t memoryCount, Probes probes)
    : cpuInterval_(cpuInterval),
      // A set must hold the sample it just took.
      cpuCount_(std::max<uint64_t>(cpuCount, 1)),
      memoryInterval_(memoryInterval),
      memoryCount_(std::max<uint64_t>(memoryCount, 1)),
      probes_(std::move(probes)) {
  cpu_.interval = cpuInterval;
  memory_.interval = memoryInterval;
  TELVOR_LOG(info, kModule, "Initializing Sampler");
}

Sampler::~Sampler() { engine_.stop(); }

void Sampler::start() {
  lastCpuTime_ = probes_.cpuTime();
  // These baselines make the first sample of each kind measure from start() rather than from zero.
  lastCpuSample_ = lastMemorySample_ = compat::steadyNow();
  engine_.start();
  if (sysinfo::isCpuSamplingSupported()) scheduleCpu();
  if (sysinfo::isMemorySamplingSupported()) scheduleMemory();
  TELVOR_LOG(info, kModule, "Started Sampler");
}

void Sampler::stop() {
  engine_.stop();
  // The final samples come after engine_.stop(), so they cover the time up to the stop. The
  // baseline fields they update are not under mutex_.
  if (sysinfo::isCpuSamplingSupported()) sampleCpu();
  if (sysinfo::isMemorySamplingSupported()) sampleMemory();
  TELVOR_LOG(info, kModule, "Stopped Sampler");
}

void Sampler::scheduleCpu() {
  // Each run schedules the next one after sampling, so the chain goes on until the engine is
  // stopped.
  engine_.schedule<Timer>(std::chrono::milliseconds(cpuInterval_), [this] {
    exceptionSafeWrapper([this] { sampleCpu(); });
    scheduleCpu();
  });
}

void Sampler::scheduleMemory() {
  engine_.schedule<Timer>(std::chrono::milliseconds(memoryInterval_), [this] {
    exceptionSafeWrapper([this] { sampleMemory(); });
    scheduleMemory();
  });
}

void Sampler::sampleCpu() {
  const auto when = compat::clock().wallNow();
  const double cpuTime = probes_.cpuTime();
  const auto now = compat::steadyNow();
  // Clamping means a reading below the previous one gives 0 rather than a negative usage. For
  // example, 2.0 after 2.5 gives 0, not -0.5.
  const Sample sample{std::max(0.0, cpuTime - lastCpuTime_), secondsBetween(lastCpuSample_, now)};
  lastCpuTime_ = cpuTime;
  lastCpuSample_ = now;
  // Only the append is locked. The baselines above are touched by the sampling path alone.
  std::lock_guard<std::mutex> lock(mutex_);
  add(cpu_, cpuCount_, when, sample);
}

void Sampler::sampleMemory() {
  const auto when = compat::clock().wallNow();
  const double footprint = probes_.footprintKB();
  const auto now = compat::steadyNow();
  // A memory sample holds the footprint itself, not a change since the previous reading.
  const Sample sample{footprint, secondsBetween(lastMemorySample_, now)};
  lastMemorySample_ = now;
  std::lock_guard<std::mutex> lock(mutex_);
  add(memory_, memoryCount_, when, sample);
}

Sampler::Snapshot Sampler::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the samples are cleared. interval and the two timestamps stay, and the next add() resets
  // dtsStart.
  Snapshot out{cpu_, memory_};
  cpu_.samples.clear();
  memory_.samples.clear();
  return out;
}

void Sampler::fillPerfEntity(JsonWriter& writer, const Snapshot& snapshot) {
  writer.startObject("entity.perf");
  writeSet(writer, "cpu_sampling", snapshot.cpu);
  writeSet(writer, "memory_sampling", snapshot.memory);
  writer.endObject(true);
}

}  // namespace telvor

// Samples the process's CPU use and memory footprint at fixed intervals and keeps the most
// recent samples of each kind, for the heartbeat and exit events' "entity.perf" group.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "telvor/core/task/task_engine.h"

namespace telvor {

class JsonWriter;

class Sampler {
 public:
  struct Sample {
    double usage = 0;     // CPU seconds since the previous sample, or resident KiB
    double duration = 0;  // wall seconds since the previous sample of the kind
  };

  struct SampleSet {
    int64_t interval = 0;  // ms
    std::chrono::system_clock::time_point dtsStart{};  // first sample since the last snapshot
    std::chrono::system_clock::time_point dtsEnd{};    // latest sample
    std::deque<Sample> samples;                        // oldest first
  };

  struct Snapshot {
    SampleSet cpu;
    SampleSet memory;
  };

  // Where the readings come from: the platform probes unless a test gives others.
  struct Probes {
    std::function<double()> cpuTime;      // process CPU seconds
    std::function<double()> footprintKB;  // resident KiB
  };
  static Probes platformProbes();

  // Counts below 1 are taken as 1.
  Sampler(int64_t cpuInterval, uint64_t cpuCount, int64_t memoryInterval, uint64_t memoryCount,
          Probes probes = platformProbes());
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // Begins sampling each kind once per its interval.
  void start();
  // Ends the sampling tasks, then takes a last sample of each kind.
  void stop();

  // Both sets with their samples moved out; the sampler keeps the dts values.
  Snapshot snapshot();

  // Writes the "entity.perf" object into the object the writer is writing.
  static void fillPerfEntity(JsonWriter& writer, const Snapshot& snapshot);

  void sampleCpu();
  void sampleMemory();

 private:
  void scheduleCpu();
  void scheduleMemory();

  const int64_t cpuInterval_;
  const uint64_t cpuCount_;
  const int64_t memoryInterval_;
  const uint64_t memoryCount_;
  const Probes probes_;
  std::chrono::steady_clock::time_point lastMemorySample_{};
  std::chrono::steady_clock::time_point lastCpuSample_{};
  double lastCpuTime_ = 0;
  std::mutex mutex_;  // guards the two sets
  SampleSet cpu_;
  SampleSet memory_;
  TaskEngine engine_;  // last, so its tasks are stopped before anything they use goes
};

}  // namespace telvor

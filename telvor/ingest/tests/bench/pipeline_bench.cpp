// gzip of batch bodies against `gzip -6` on the same bytes, and the latency of storing one
// event with encryption on.
//
// BM_GzipBodies compresses 400 bodies of 50 events of 1 KiB each, one call per body as the
// pipeline does; BM_GzipTool runs `gzip -6` once over the same bodies written end to end.
// Compare their bytes_per_second (goal: BM_GzipBodies at no less than 0.9 x BM_GzipTool).
// BM_SubmitEventEncrypted reports the p50 and p99 of single submitEvent calls in microseconds.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "telvor/core/utils/time_utils.h"
#include "telvor/ingest/event/event_preset.h"
#include "telvor/ingest/main/gzip.h"
#include "telvor/ingest/main/ingest_config_provider.h"
#include "telvor/ingest/main/pipeline.h"

namespace {

constexpr int kBodies = 400;
constexpr int kEventsPerBody = 50;

// An event of about 1 KiB shaped like the installer's: string members, a time, a GUID-ish id.
std::string makeEvent(int n) {
  std::string event = "{\"data\":{\"event.workflow\":\"Install\",\"event.subcategory\":\"Workflow\",\"event.type\":"
                      "\"success\",\"event.guid\":\"" +
                      std::to_string(100000000 + n * 7919) + "-4c3d-8e9f-0a1b2c3d4e5f\",\"event.dts_start\":\"" +
                      telvor::utils::nowIso8601Micros() + "\",\"event.count\":\"" + std::to_string(n) + "\"";
  for (int i = 0; event.size() < 1000; ++i)
    event += ",\"context.field" + std::to_string(i) + "\":\"value " + std::to_string((n * 31 + i * 17) % 9973) + "\"";
  return event + "}}";
}

struct Bodies {
  std::string folder;
  std::string path;
  std::vector<std::string> bodies;
  uint64_t total = 0;

  Bodies() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "telvor-gzip-bench-XXXXXX").string();
    folder = ::mkdtemp(tmpl.data());
    path = folder + "/bodies";
    std::ofstream out(path, std::ios::binary);
    for (int b = 0; b < kBodies; ++b) {
      std::vector<std::string> events;
      for (int e = 0; e < kEventsPerBody; ++e) events.push_back(makeEvent(b * kEventsPerBody + e));
      bodies.push_back(telvor::makeBatchBody(events));
      out << bodies.back();
      total += bodies.back().size();
    }
  }
  ~Bodies() { std::filesystem::remove_all(folder); }
};

Bodies& bodies() {
  static Bodies b;
  return b;
}

void BM_GzipBodies(benchmark::State& state) {
  bodies();  // made before the timing starts
  std::string out;
  for (auto _ : state)
    for (const std::string& body : bodies().bodies) {
      telvor::gzip(telvor::GzipParams{}, out, body.data(), body.size());
      benchmark::DoNotOptimize(out.data());
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodies().total));
}

void BM_GzipTool(benchmark::State& state) {
  bodies();  // made before the timing starts
  const std::string command = "gzip -6 -c '" + bodies().path + "' > /dev/null";
  for (auto _ : state)
    if (std::system(command.c_str()) != 0) std::abort();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodies().total));
}

void BM_SubmitEventEncrypted(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "telvor-submit-bench-XXXXXX").string();
  const std::string folder = ::mkdtemp(tmpl.data());
  auto config = telvor::service::config::ingest::defaultConfig();
  config.reserved.security.encryptionEnabled = true;
  config.reserved.security.encryptionPassphrase = "bench passphrase";
  telvor::IngestConfigProvider provider("bench-guid", [config](const std::string&) { return config; }, nullptr);
  std::vector<double> micros;
  {
    telvor::Pipeline pipeline(&provider, telvor::Path(folder + "/0/anon_events"), nullptr, "main",
                              telvor::PipelineKind::anon);
    const std::string event = makeEvent(1);
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      pipeline.submitEvent(event, true);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (pipeline.numEvents() >= 5000) {
        state.PauseTiming();
        pipeline.store().clear();
        state.ResumeTiming();
      }
    }
    pipeline.store().clear();
  }
  std::filesystem::remove_all(folder);
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_GzipBodies)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time: the work happens in a child process, outside this process's CPU time.
BENCHMARK(BM_GzipTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubmitEventEncrypted)->Unit(benchmark::kMicrosecond);

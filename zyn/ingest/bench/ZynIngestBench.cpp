// The telemetry's per-event costs: the block-rule check (default rules) against building the same
// four key texts and looking them up in a plain std::unordered_set<std::string>, and the success
// counter, each from 1 and 8 threads. Run with COMPAT_HOME_ROOT pointing at a scratch folder: the
// running telemetry service writes the SDK log there.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <unordered_set>

#include "zyn/ingest/IngestBlockRules.h"
#include "zyn/ingest/ZynIngestEvent.h"
#include "zyn/ingest/ZynIngestManager.h"

namespace {

using namespace orvix::zyn::internal;

// Sub-categories that no default rule blocks, so every check makes all four lookups.
constexpr int32_t kSubCategories[8] = {410, 101, 446, 800, 5, 12, 603, 463};
constexpr int32_t kStatus = 241;
const std::string kOsCode = "-34018";

std::unordered_set<std::string> PlainDefaultKeys() {
  const IngestBlockLists lists = LoadIngestBlockRules();
  std::unordered_set<std::string> keys(lists.osErrorCodes.begin(), lists.osErrorCodes.end());
  for (int32_t id : lists.subCategories) keys.insert("sub_" + std::to_string(id));
  for (const auto& [id, status] : lists.subCategoryStatuses)
    keys.insert("sub_" + std::to_string(id) + "|zyn_stat_" + std::to_string(status));
  for (const auto& [id, code] : lists.subCategoryOsCodes) keys.insert("sub_" + std::to_string(id) + "|os_err_" + code);
  return keys;
}

void BM_IsIngestEventAllowed(benchmark::State& state) {
  const IngestBlockRuleSet& rules = GetIngestBlockRules();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(IsIngestEventAllowed(rules, kSubCategories[i++ & 7], kStatus, kOsCode));
  }
}
BENCHMARK(BM_IsIngestEventAllowed)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainKeyTextLookup(benchmark::State& state) {
  static const std::unordered_set<std::string> keys = PlainDefaultKeys();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const std::string sub = "sub_" + std::to_string(kSubCategories[i++ & 7]);
    const std::string withStatus = sub + "|zyn_stat_" + std::to_string(kStatus);
    const std::string withOsCode = sub + "|os_err_" + kOsCode;
    const bool blocked =
        keys.count(kOsCode) != 0 || keys.count(sub) != 0 || keys.count(withStatus) != 0 || keys.count(withOsCode) != 0;
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_PlainKeyTextLookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_CountIngestSuccess(benchmark::State& state) {
  if (!IsIngestServiceRunning()) state.SkipWithError("the telemetry service is not running");
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) CountIngestSuccess(kSubCategories[i++ & 7], kIngestCategoryStorage);
}
BENCHMARK(BM_CountIngestSuccess)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The success counter counts only while the service runs.
  InitIngestService();
  for (int i = 0; i < 500 && !IsIngestServiceRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  benchmark::RunSpecifiedBenchmarks();
  ShutdownIngestService();
  benchmark::Shutdown();
  return 0;
}

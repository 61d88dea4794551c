// Log lines per second into one file: the SDK's log calls (logging lock, logger fetch, file target
// with its size check and a flushed line per record) against spdlog's file sink flushing every
// line, from 1 and from 8 threads, in the same run and on the same disk.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "compat/platform/settings.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace {

// The SDK's folders in a temporary home, so the run never touches the real one.
struct BenchHome {
  BenchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zynbenchXXXXXX").string();
    path = ::mkdtemp(pattern.data());
    auto& settings = compat::Settings::instance();
    settings.setHomeRoot(path);
    settings.setConsoleUser(compat::ConsoleUser{"bench", ::geteuid(), ::getegid(), path});
  }
  ~BenchHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

BenchHome& Home() {
  static BenchHome home;
  return home;
}

void BM_ZynLog(benchmark::State& state) {
  Home();
  int64_t line = 0;
  for (auto _ : state) {
    orvix::zyn::ZynLog("DataStorage", orvix::zyn::kLogInfo, nullptr, "stored item %lld of service %s",
                       static_cast<long long>(++line), "com.orvix.bench");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZynLog)->Threads(1)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> SpdLogger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto made = spdlog::basic_logger_mt("bench", Home().path + "/spdlog.log");
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return logger;
}

void BM_Spdlog(benchmark::State& state) {
  std::shared_ptr<spdlog::logger> logger = SpdLogger();
  int64_t line = 0;
  for (auto _ : state) logger->info("stored item {} of service {}", ++line, "com.orvix.bench");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

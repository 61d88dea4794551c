// Lines per second through the installer's log file target with its cross-process lock,
// from one process and from two processes appending to one file.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "compat/platform/settings.h"
#include "foundation/log/log_levels.h"
#include "foundation/log/log_target_default.h"

namespace {

class BenchFolder {
 public:
  BenchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuvu-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
    std::filesystem::create_directories(path_ + "/home");
    compat::Settings::instance().setHomeRoot(path_ + "/home");
  }
  ~BenchFolder() {
    compat::Settings::instance().reset();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeLine(zuvu::LogTargetDefault& t, const char* format, ...) {
  va_list args;
  va_start(args, format);
  t.write(zuvu::LOG_LEVEL_INFO, "", "Admin", "QevB", "WorkflowManager", "", "QevB", format, &args, 0, true);
  va_end(args);
}

size_t countLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void BM_LogTargetOneProcess(benchmark::State& state) {
  BenchFolder folder;
  zuvu::LogTargetDefault target("bench");
  target.setLogLocation("Qev.log", folder.path().c_str());
  target.open();
  int64_t i = 0;
  for (auto _ : state) writeLine(target, "Step %lld of the workflow finished with state %d", static_cast<long long>(++i), 7);
  target.close();
  state.SetItemsProcessed(state.iterations());
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogTargetOneProcess)->UseRealTime();

void BM_LogTargetTwoProcesses(benchmark::State& state) {
  BenchFolder folder;
  const std::string path = folder.path() + "/Qev.log";
  int ready[2];
  // Shared with the child, which writes until told to stop and then closes cleanly.
  void* shared = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (pipe(ready) != 0 || shared == MAP_FAILED) {
    state.SkipWithError("pipe or shared memory failed");
    return;
  }
  auto* stop = new (shared) std::atomic<bool>(false);
  const pid_t child = fork();
  if (child == 0) {
    ::close(ready[0]);
    {
      zuvu::LogTargetDefault target("bench-child");
      target.setLogLocation("Qev.log", folder.path().c_str());
      target.open();
      char go = 1;
      if (::write(ready[1], &go, 1) != 1) _exit(1);
      for (long long i = 0; !stop->load(std::memory_order_relaxed); ++i)
        writeLine(target, "Child step %lld of the workflow finished with state %d", i, 7);
    }
    _exit(0);
  }
  ::close(ready[1]);
  char go = 0;
  if (::read(ready[0], &go, 1) != 1) state.SkipWithError("child did not start");
  ::close(ready[0]);

  zuvu::LogTargetDefault target("bench");
  target.setLogLocation("Qev.log", folder.path().c_str());
  target.open();
  int64_t i = 0;
  for (auto _ : state) writeLine(target, "Step %lld of the workflow finished with state %d", static_cast<long long>(++i), 7);
  stop->store(true);
  waitpid(child, nullptr, 0);
  munmap(shared, sizeof(std::atomic<bool>));
  target.close();
  const double total = static_cast<double>(countLines(path));
  state.SetItemsProcessed(state.iterations());
  state.counters["this process lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["both processes lines/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogTargetTwoProcesses)->UseRealTime();

}  // namespace

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "telvor/core/task/serial_queue.h"
#include "telvor/core/task/timer.h"
#include "telvor/core/types/errors.h"
#include "telvor/core/utils/string_utils.h"
#include "test_support.h"

namespace telvor {
namespace {

using std::chrono::milliseconds;
using test::ScopedCapture;
using test::waitUntil;

// A task that holds its queue until the test lets it go.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
  std::atomic<bool> finished{false};
  auto task() {
    return [this] {
      entered = true;
      while (!open) std::this_thread::yield();
      finished = true;
    };
  }
};

// Runs engine.stop() on its own thread once the gate's task runs, and opens the gate only
// after stop has begun, so stop meets a running task.
void stopWhileGated(TaskEngine& engine, Gate& gate) {
  ASSERT_TRUE(waitUntil([&] { return gate.entered.load(); }));
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    engine.stop();
    EXPECT_TRUE(gate.finished.load());  // stop came back only after the running task ended
    returned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return engine.state().stopped.load(); }));
  EXPECT_FALSE(returned.load());
  gate.open = true;
  stopper.join();
}

TEST(TaskEngine, FreshQueueRunsTasksInOrderWithoutOverlap) {
  ScopedCapture capture;
  SerialQueue queue;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  for (int i = 0; i < 200; ++i) {
    queue.schedule<SerialQueue>(0, [&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      std::this_thread::yield();
      inside.fetch_sub(1);
    });
  }
  auto done = queue.schedule<SerialQueue>(false, [] { return true; });
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(overlapped.load());
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);

  const std::string self = test::addressText(&queue);
  EXPECT_TRUE(capture->find("creating this=" + self));
  EXPECT_TRUE(capture->find("schedule task this=" + self));
  test::Record perform;
  ASSERT_TRUE(capture->find("perform task this=" + self, &perform));
  EXPECT_EQ(perform.function, "operator()");
  EXPECT_EQ(perform.module, "taskengine");
}

TEST(TaskEngine, StopWaitsAndRestartSkipsOlderTasks) {
  ScopedCapture capture;
  SerialQueue queue;
  Gate gate;
  std::atomic<bool> olderRan{false};
  queue.schedule<SerialQueue>(0, gate.task());
  queue.schedule<SerialQueue>(0, [&] { olderRan = true; });
  stopWhileGated(queue, gate);
  const std::string self = test::addressText(&queue);
  EXPECT_TRUE(capture->find("stopped this=" + self + " index=0ignored 1 pending tasks"));
  EXPECT_TRUE(capture->find("Begin wait for active tasks (this=" + self + ") to be complete"));

  queue.start();
  EXPECT_TRUE(capture->find("started this=" + self + " index=1"));
  auto newer = queue.schedule<SerialQueue>(false, [] { return true; });
  EXPECT_TRUE(newer.get());
  EXPECT_FALSE(olderRan.load());
}

TEST(TaskEngine, StoppedEngineRefusesAndResultFormsFallBack) {
  ScopedCapture capture;
  SerialQueue queue;
  queue.stop();
  std::atomic<bool> ran{false};
  queue.schedule<SerialQueue>(0, [&] { ran = true; });
  EXPECT_TRUE(capture->find("engine stopped; skip schedule this=" + test::addressText(&queue)));
  EXPECT_EQ(queue.state().pendingTasks.load(), 0u);

  // Refused at schedule time: a ready future with the given fallback.
  auto refused = queue.schedule<SerialQueue>(std::error_code(telvor_error::timeout), [] { return std::error_code(); });
  ASSERT_TRUE(refused.is_ready());
  EXPECT_EQ(refused.get(), std::error_code(telvor_error::timeout));

  // Skipped at run time: a value-initialised result.
  queue.start();
  Gate gate;
  queue.schedule<SerialQueue>(0, gate.task());
  auto skipped = queue.schedule<SerialQueue>(std::error_code(telvor_error::timeout),
                                             [] { return std::error_code(telvor_error::unknown); });
  stopWhileGated(queue, gate);
  const std::error_code result = skipped.get();
  EXPECT_EQ(result.value(), 0);
  EXPECT_EQ(&result.category(), &std::system_category());
  EXPECT_FALSE(ran.load());
}

TEST(TaskEngine, QueuedTasksNeverTouchADestroyedOwner) {
  struct Owner {
    SerialQueue queue;  // first: stopped before the members below go
    std::vector<int> values;
  };
  auto owner = std::make_unique<Owner>();
  Gate gate;
  owner->queue.schedule<SerialQueue>(0, gate.task());
  auto token = std::make_shared<int>(0);
  Owner* raw = owner.get();
  for (int i = 0; i < 20; ++i) owner->queue.schedule<SerialQueue>(0, [raw, token, i] { raw->values.push_back(i); });
  stopWhileGated(owner->queue, gate);
  owner.reset();
  // Every queued task comes up (as a no-op) and lets go of its closure.
  EXPECT_TRUE(waitUntil([&] { return token.use_count() == 1; }));
}

TEST(TaskEngine, ExceptionsAreLoggedAndTheQueueGoesOn) {
  ScopedCapture capture;
  SerialQueue queue;
  queue.schedule<SerialQueue>(0, [] { throw std::runtime_error("boom"); });
  queue.schedule<SerialQueue>(0, [] { throw std::bad_alloc(); });
  queue.schedule<SerialQueue>(0, [] { throw std::system_error(telvor_error::disk_full, "write"); });
  queue.schedule<SerialQueue>(0, [] { throw 7; });
  auto after = queue.schedule<SerialQueue>(false, [] { return true; });
  EXPECT_TRUE(after.get());
  queue.stop();

  std::vector<std::string> errors;
  for (const auto& r : capture->records()) {
    if (r.level != static_cast<int>(LogLevel::error)) continue;
    EXPECT_EQ(r.module, "utils");
    EXPECT_EQ(r.function, "exceptionSafeWrapper");
    errors.push_back(r.message);
  }
  const std::vector<std::string> expected = {"exception boom", "exception write: disk_full telvor_error:6",
                                             "unknown exception"};
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(queue.state().activeTasks.load(), 0u);
  EXPECT_EQ(queue.state().pendingTasks.load(), 0u);
}

TEST(TaskEngine, TimerRunsAfterItsDelayOnTheInjectableClock) {
  compat::FakeClock fake;
  compat::ScopedClock scoped(&fake);
  TaskEngine engine;
  const auto start = compat::steadyNow();
  std::atomic<int64_t> firedAfterMs{-1};
  engine.schedule<Timer>(milliseconds(30000), [&] {
    firedAfterMs = std::chrono::duration_cast<milliseconds>(compat::steadyNow() - start).count();
  });
  ASSERT_TRUE(waitUntil([&] { return firedAfterMs.load() >= 0; }));
  EXPECT_GE(firedAfterMs.load(), 30000);
  engine.stop();
}

TEST(TaskEngine, TimerOfAStoppedEngineDoesNotRun) {
  TaskEngine engine;
  std::atomic<bool> ran{false};
  auto token = std::make_shared<int>(0);
  engine.schedule<Timer>(milliseconds(20), [&ran, token] { ran = true; });
  engine.stop();
  ASSERT_TRUE(waitUntil([&] { return token.use_count() == 1; }));  // the timer came up and was dropped
  EXPECT_FALSE(ran.load());
}

// A folder that a death test's child shares with the parent: the child runs the test again
// from the start in a fresh process and finds the parent's folder in the environment.
constexpr const char* kChildFolderVariable = "TELVOR_EXIT_TEST_DIR";

std::string folderSharedWithChild(std::optional<test::ScratchDir>& owned) {
  std::string folder;
  if (!utils::getEnv(kChildFolderVariable, folder)) {
    folder = owned.emplace().path();
    setenv(kChildFolderVariable, folder.c_str(), 1);
  }
  return folder;
}

// Process exit waits for dispatched serial-queue jobs and not for pending timers.
TEST(TaskEngineDeathTest, ExitWaitsForSerialJobsOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<test::ScratchDir> dir;
  const std::string folder = folderSharedWithChild(dir);
  const std::string serialMark = folder + "/serial";
  const std::string timerMark = folder + "/timer";
  EXPECT_EXIT(
      {
        static SerialQueue* queue = new SerialQueue;  // outlives main, as a component's queue would
        queue->schedule<Timer>(milliseconds(3600000), [timerMark] { std::ofstream(timerMark) << "x"; });
        queue->schedule<SerialQueue>(0, [serialMark] {
          std::this_thread::sleep_for(milliseconds(200));
          std::ofstream(serialMark) << "x";
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(test::readFile(serialMark), "x");
  EXPECT_FALSE(std::filesystem::exists(timerMark));
  unsetenv(kChildFolderVariable);
}

}  // namespace
}  // namespace telvor

#if defined(__SANITIZE_ADDRESS__)
// The leak check of a death test's child may run while one of its pool threads is still ending
// and cannot be suspended; that thread is not scanned, and the serial queue's drain job it holds
// is reported as lost. Only those children (they find the shared folder in their environment)
// leave that frame out; everywhere else a lost drain job is a leak.
extern "C" const char* __lsan_default_suppressions() {
  return std::getenv(telvor::kChildFolderVariable) != nullptr
             ? "leak:quillo::v1::detail::serial_instance_t::submitDrain"
             : "";
}
#endif

namespace telvor {
namespace {

// Whether every thread of this process but the calling one is parked in a blocking call (the
// pool's idle wait on a futex, a read, the timer's sleep): none of them then holds a lock that a forked child
// could inherit held (a thread still starting up holds some of the allocator's).
bool othersParked() {
  const std::string self = std::to_string(::gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (entry.path().filename() == self) continue;
    std::ifstream in(entry.path() / "syscall");
    std::string call;
    in >> call;
    bool parked = false;
    for (long blocking : {SYS_futex, SYS_read, SYS_clock_nanosleep, SYS_nanosleep})
      parked = parked || call == std::to_string(blocking);
    if (!parked) return false;
  }
  return true;
}

// A child forked while the parent's pool runs has none of its threads: it starts a pool of its
// own, its queues run and its exit still waits for them. The death test's process (started from a
// fresh exec, the thread-safe style) forks while a pool thread runs a job that waits on a pipe
// until the fork is done, and exits with its child's exit code. A child whose pool does not start
// would wait for ever: its alarm ends it, and the test fails instead of hanging.
TEST(TaskEngineDeathTest, ForkedChildStartsItsOwnPool) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork that starts a thread";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<test::ScratchDir> dir;
  const std::string mark = folderSharedWithChild(dir) + "/child";
  EXPECT_EXIT(
      {
        static SerialQueue* parentQueue = new SerialQueue;
        int gate[2];
        if (::pipe(gate) != 0) std::exit(2);
        static std::atomic<bool> running{false};
        parentQueue->schedule<SerialQueue>(0, [gate] {
          running.store(true);
          char byte;
          (void)!::read(gate[0], &byte, 1);
        });
        while (!running.load() || !othersParked()) std::this_thread::yield();
        const pid_t child = ::fork();
        if (child != 0) (void)!::write(gate[1], "x", 1);
        if (child == 0) {
          ::alarm(30);
          static SerialQueue* queue = new SerialQueue;
          queue->schedule<SerialQueue>(0, [mark] { std::ofstream(mark) << "x"; });
          std::exit(0);
        }
        int status = 0;
        const bool exited = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
        std::exit(exited ? WEXITSTATUS(status) : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(test::readFile(mark), "x");
  unsetenv(kChildFolderVariable);
}

}  // namespace
}  // namespace telvor

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "compat/platform/clock.h"
#include "zyn/platform/threads/ClockWait.h"

namespace orvix::zyn {
namespace {

using namespace std::chrono_literals;

// An idle wait under the real clock sleeps to its deadline instead of looking every few
// milliseconds (an idle SDK has several such waits).
TEST(ClockWaitTest, AnIdleWaitWakesOnlyAtItsDeadline) {
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  int looks = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitWithClock(condition, lock, 300ms, [&] {
    ++looks;
    return false;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_LE(looks, 3);  // before, at the deadline, and room for one spurious wake-up
}

TEST(ClockWaitTest, ANotifyEndsTheWait) {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    condition.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(WaitWithClock(condition, lock, 600s, [&] { return done; }));
  lock.unlock();
  notifier.join();
}

// The clock moves on at the wait's second look, once it has waited a slice; a wait that missed it
// would look again every slice, so its 50th look ends it as a failure instead of an hour's hang.
TEST(ClockWaitTest, ATestClockMovingOnEndsTheWait) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  int looks = 0;
  EXPECT_FALSE(WaitWithClock(condition, lock, 3600s, [&] {
    if (++looks == 2) clock.advance(3600s);
    return looks >= 50;
  }));
  EXPECT_EQ(looks, 2);
}

// A loop reckons its deadline from one reading of the clock and waits a little later; a test
// clock that passed that deadline in between ends the wait at once (a span counted again from
// the later reading would have waited it out in real time).
TEST(ClockWaitTest, ADeadlineTheTestClockPassedBeforeTheWaitEndsItAtOnce) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  const auto deadline = compat::steadyNow() + 1800s;
  clock.advance(7h);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitUntilWithClock(condition, lock, deadline, [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orvix::zyn

// The adaptive thread count against a scripted download: speeds are fed through the bytes
// received and the fake clock, so every decision can be followed step by step.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "compat/platform/clock.h"
#include "download/engine/manager/adaptive_thread_count.h"
#include "download/engine/records/download_events.h"

namespace zure {
namespace {

class ScriptedDownload : public AdaptiveTarget {
 public:
  int32_t activeThreadCount() override { return active; }
  int32_t allowedThreadCount() override { return allowed; }
  bool adaptiveThreadCount() override { return adaptive; }
  int32_t waitingWrites() override { return waiting; }
  uint64_t bytesReceived() override { return bytes; }
  void activateNextThread() override {
    ++active;
    changes.push_back(+1);
  }
  void deactivateLastThread() override {
    --active;
    changes.push_back(-1);
  }
  void reportAdaptiveStatistics(AdaptiveStatistics& statistics) override { reports.push_back(statistics); }

  int32_t active = 4;
  int32_t allowed = 8;
  bool adaptive = true;
  int32_t waiting = 0;
  uint64_t bytes = 0;
  std::vector<int> changes;
  std::vector<AdaptiveStatistics> reports;
};

class AdaptiveThreadCountTest : public ::testing::Test {
 protected:
  // One step one second after the previous one, with `kbPerSecond` received in that second.
  void step(uint64_t kbPerSecond) {
    clock_.advance(std::chrono::seconds(1));
    target_.bytes += kbPerSecond * 1000;
    adaptive_.adjustThreadCount();
  }
  // Steps at a steady speed until the next change of the thread count; returns the step count.
  int stepsToNextChange(uint64_t kbPerSecond, int limit = 40) {
    const size_t before = target_.changes.size();
    for (int i = 1; i <= limit; ++i) {
      step(kbPerSecond);
      if (target_.changes.size() != before) return i;
    }
    return -1;
  }

  compat::FakeClock clock_;
  compat::ScopedClock scoped_{&clock_};
  ScriptedDownload target_;
  AdaptiveThreadCount adaptive_{target_};
};

TEST_F(AdaptiveThreadCountTest, SteadySpeedHoldsThenProbesAlternately) {
  // From EXCITE the first steady comparison (against a reference of 0) adds a thread, once the
  // averages are steady; equal
  // speeds then settle in NOP without a change.
  ASSERT_EQ(stepsToNextChange(5000), 12);
  EXPECT_EQ(target_.changes.back(), +1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_EXCITE);
  // The second equal comparison in a row while holding starts a probe: first one thread fewer.
  ASSERT_GT(stepsToNextChange(5000), 0);
  EXPECT_EQ(target_.changes.back(), -1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_PROBE_DAMP);
  EXPECT_EQ(target_.reports.back().divergence, "Equal Divergence");
  // Holding speed without that thread damps further, down to one thread, then holds again and
  // the next probe goes the other way.
  std::vector<int32_t> statesAtChanges;
  for (int i = 0; i < 200 && statesAtChanges.size() < 10; ++i)
    if (stepsToNextChange(5000) > 0) statesAtChanges.push_back(adaptive_.state());
  ASSERT_FALSE(statesAtChanges.empty());
  EXPECT_EQ(target_.active, 2);
  EXPECT_EQ(statesAtChanges.back(), ADAPTIVE_PROBE_EXCITE);
}

TEST_F(AdaptiveThreadCountTest, ProbeDampThatLosesSpeedAddsTheThreadBack) {
  ASSERT_GT(stepsToNextChange(5000), 0);
  ASSERT_GT(stepsToNextChange(5000), 0);
  ASSERT_EQ(adaptive_.state(), ADAPTIVE_PROBE_DAMP);
  // A drop of more than 5 % in PROBE_DAMP: one more thread and back to NOP.
  ASSERT_GT(stepsToNextChange(4000), 0);
  EXPECT_EQ(target_.changes.back(), +1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_NOP);
  EXPECT_EQ(target_.reports.back().divergence, "Equal Divergence");  // reported before the decision
  // The next probe goes the other way.
  ASSERT_GT(stepsToNextChange(4000), 0);
  EXPECT_EQ(target_.changes.back(), +1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_PROBE_EXCITE);
}

TEST_F(AdaptiveThreadCountTest, FallingSpeedWhileHoldingDamps) {
  ASSERT_GT(stepsToNextChange(5000), 0);
  for (int i = 0; i < 20 && adaptive_.state() != ADAPTIVE_NOP; ++i) step(5000);
  ASSERT_EQ(adaptive_.state(), ADAPTIVE_NOP);
  const size_t before = target_.changes.size();
  // Slower by far more than 10 %: one thread fewer and DAMP.
  ASSERT_GT(stepsToNextChange(3000), 0);
  EXPECT_EQ(target_.changes.size(), before + 1);
  EXPECT_EQ(target_.changes.back(), -1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_DAMP);
}

TEST_F(AdaptiveThreadCountTest, WriteBacklogRemovesOneThreadPerDecisionDownToOne) {
  target_.waiting = 501;
  for (int i = 0; i < 60 && target_.active > 1; ++i) step(5000);
  EXPECT_EQ(target_.active, 1);
  for (int change : target_.changes) EXPECT_EQ(change, -1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_DAMP);
  step(5000);
  EXPECT_EQ(target_.reports.back().writeQueueCheck, "DAMP");
  // At one thread nothing can be removed: the state falls back to NOP.
  for (int i = 0; i < 6; ++i) step(5000);
  EXPECT_EQ(target_.active, 1);
  EXPECT_EQ(adaptive_.state(), ADAPTIVE_NOP);
}

TEST_F(AdaptiveThreadCountTest, EarliestDecisionWithFourThreadsIsTheSixthStep) {
  target_.waiting = 501;
  EXPECT_EQ(stepsToNextChange(5000), 6);
  target_.active = 4;
  EXPECT_EQ(stepsToNextChange(5000), 6);
}

TEST_F(AdaptiveThreadCountTest, OnlyTheFirstSampleOfASecondMeasures) {
  target_.adaptive = false;
  step(1000);  // first sample: no earlier time, speed 0
  step(1000);
  EXPECT_EQ(adaptive_.meanSpeed(), 500u);  // (0 + 1000) / 2
  target_.bytes += 3000000;
  adaptive_.adjustThreadCount();
  adaptive_.adjustThreadCount();
  EXPECT_EQ(adaptive_.meanSpeed(), 250u);  // (0 + 1000 + 0 + 0) / 4
  EXPECT_TRUE(target_.changes.empty());
  EXPECT_EQ(target_.reports.size(), 4u);
}

}  // namespace
}  // namespace zure

/*
 * Tests NetworkMonitor's shared logic through FakeMonitor, whose reachability flags the test sets
 * and whose platform watch starts or fails on demand, plus the Linux mapping from interface facts
 * to flags. Reports collects the states passed to the callback, which fires only when the state
 * changes. When the watch fails, start leaves the monitor stopped and a poller reads the state
 * each poll interval until the network is online; ScopedManualClock lets the test step that timer
 * exactly. Counted log lines confirm how many times starts, stops and scheduled polls happened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "manual_clock.h"
#include "telvor/core/network/linux/networkmonitor_linux.h"
#include "telvor/core/network/networkmonitor.h"
#include "capture_counts.h"
#include "test_support.h"

namespace telvor {
namespace {

using namespace reachability;
using std::chrono::milliseconds;
using test::ScopedCapture;
using test::waitUntil;

// A monitor whose flags the test sets; its platform watch starts or fails as told.
class FakeMonitor : public NetworkMonitor {
 public:
  explicit FakeMonitor(bool watchStarts) : watchStarts(watchStarts) {}
  // The poller calls back into getCurrentState, so it is destroyed here while this object's
  // members still exist.
  ~FakeMonitor() override { destroyPoller(); }

  NetworkState getCurrentState() override {
    std::lock_guard<std::mutex> lock(mutex);
    // Each read records its time, so tests can count polls and check the gaps between them.
    polls.push_back(compat::steadyNow());
    return stateFromFlags(flags);
  }
  void setFlags(uint32_t f) {
    std::lock_guard<std::mutex> lock(mutex);
    flags = f;
  }
  size_t pollCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return polls.size();
  }
  std::vector<std::chrono::steady_clock::time_point> pollTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    return polls;
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 protected:
  // Counts watch starts and returns watchStarts; false makes the monitor fall back to polling.
  bool startImpl() override {
    ++starts;
    return watchStarts;
  }
  void stopImpl() override { ++stops; }

 private:
  const bool watchStarts;
  std::mutex mutex;
  uint32_t flags = 0;
  std::vector<std::chrono::steady_clock::time_point> polls;
};

// Collects the states reported to the callback.
struct Reports {
  std::mutex mutex;
  std::vector<NetworkState> states;
  std::function<void(NetworkState)> callback() {
    return [this](NetworkState s) {
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(s);
    };
  }
  std::vector<NetworkState> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
};

using test::countLines;
using test::scheduledTasks;

TEST(NetworkMonitor, FlagRule) {
  struct Case {
    uint32_t flags;
    NetworkState state;
  };
  // Reachable alone means online; ConnectionRequired makes it offline unless ConnectionOnDemand or
  // ConnectionOnTraffic is also set, InterventionRequired makes it offline again, and without
  // Reachable the result is offline.
  const Case cases[] = {
      {0, NetworkState::offline},
      {Reachable, NetworkState::online},
      {Reachable | ConnectionRequired, NetworkState::offline},
      {Reachable | ConnectionRequired | ConnectionOnDemand, NetworkState::online},
      {Reachable | ConnectionRequired | ConnectionOnTraffic, NetworkState::online},
      {Reachable | ConnectionRequired | ConnectionOnDemand | InterventionRequired, NetworkState::offline},
      {ConnectionOnDemand | IsDirect, NetworkState::offline},
  };
  for (const Case& c : cases) EXPECT_EQ(stateFromFlags(c.flags), c.state) << c.flags;

  // Set flags are listed by their platform names joined by |, in a fixed order rather than the
  // order given.
  EXPECT_EQ(flagsToString(IsDirect | Reachable | TransientConnection),
            "kSCNetworkReachabilityFlagsTransientConnection|kSCNetworkReachabilityFlagsReachable|"
            "kSCNetworkReachabilityFlagsIsDirect");
  std::ostringstream s;
  s << NetworkState::offline << " " << NetworkState::online << " " << static_cast<NetworkState>(7);
  // A value outside the enum prints as (unknown).
  EXPECT_EQ(s.str(), "offline online (unknown)");
}

TEST(NetworkMonitor, ReportsChangesOnlyAndStartsAndStopsOnce) {
  ScopedCapture capture;
  {
    FakeMonitor offline(true);
    Reports reports;
    offline.setCallback(reports.callback());
    offline.start();
    // A second start while running does not restart the watch; the same holds for a second stop at
    // 790.
    offline.start();
    EXPECT_EQ(offline.starts.load(), 1);
    EXPECT_FALSE(offline.isStopped());
    EXPECT_TRUE(reports.get().empty());  // the state starts offline
    offline.stop();
    offline.stop();
    EXPECT_EQ(offline.stops.load(), 1);
    EXPECT_EQ(countLines(*capture, "Starting network monitor"), 1u);
    EXPECT_EQ(countLines(*capture, "Stopping network monitor"), 1u);
    offline.start();  // starts again after a stop
    EXPECT_EQ(offline.starts.load(), 2);
  }
  FakeMonitor online(true);
  Reports reports;
  online.setCallback(reports.callback());
  online.setFlags(Reachable);
  online.start();
  // With Reachable set, start's own read moves the state online and reports it.
  EXPECT_EQ(reports.get(), std::vector<NetworkState>{NetworkState::online});
  // Reporting the current state again is ignored; only the switch to offline is reported.
  online.updateNetworkState(NetworkState::online);
  online.updateNetworkState(NetworkState::offline);
  EXPECT_EQ(reports.get(), (std::vector<NetworkState>{NetworkState::online, NetworkState::offline}));
  EXPECT_EQ(countLines(*capture, "network is online"), 1u);
  EXPECT_EQ(countLines(*capture, "network is offline"), 1u);
}

TEST(NetworkMonitor, PollerRepeatsWhileOfflineAndEndsOnceOnline) {
  ScopedCapture capture;
  test::ScopedManualClock manual;
  test::ManualClock& clock = manual.clock();
  FakeMonitor monitor(false);
  Reports reports;
  monitor.setCallback(reports.callback());
  // The default poll interval is 30000 ms.
  EXPECT_EQ(monitor.getPollInterval(), 30000);

  monitor.start();
  EXPECT_TRUE(monitor.isStopped());  // a failed watch leaves the monitor stopped
  EXPECT_EQ(monitor.pollCount(), 2u);  // the start's own read and the poller's first poll
  EXPECT_TRUE(capture->has("Starting network poller", LogLevel::info));

  for (size_t expected = 3; expected <= 4; ++expected)
    ASSERT_TRUE(clock.advanceUntil(milliseconds(10000), [&] { return monitor.pollCount() == expected; }));
  const auto times = monitor.pollTimes();
  // Gaps from the second poll on are at least 30000 ms of manual time.
  for (size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], milliseconds(30000));

  // Three scheduled-task lines mean the poll after the fourth is armed, so startPoller finds the
  // timer running and does not poll.
  ASSERT_TRUE(waitUntil([&] { return scheduledTasks(*capture) == 3; }));  // the next poll is armed
  monitor.startPoller();
  EXPECT_TRUE(capture->has("Network poller timer is already running", LogLevel::trace));
  EXPECT_EQ(monitor.pollCount(), 4u);

  monitor.setFlags(Reachable);
  // Once the flags say Reachable, the next poll moves the state online and reports it.
  ASSERT_TRUE(clock.advanceUntil(milliseconds(10000), [&] { return reports.get().size() == 1; }));
  EXPECT_EQ(reports.get().front(), NetworkState::online);
  ASSERT_TRUE(waitUntil([&] { return capture->has("network is online", LogLevel::trace); }));

  // Online: no poll is pending, so a later request polls at once.
  const size_t polls = monitor.pollCount();
  monitor.startPoller();
  EXPECT_EQ(monitor.pollCount(), polls + 1);
  EXPECT_EQ(countLines(*capture, "Starting network poller"), 2u);
}

TEST(NetworkMonitor, PollerStopsInsideALogScope) {
  ScopedCapture capture;
  test::ScopedManualClock manual;
  {
    FakeMonitor monitor(false);
    // A short interval keeps a poll pending when the monitor is destroyed.
    monitor.setPollInterval(1000);
    monitor.start();
  }
  // Destruction stops the poller inside a log scope, which writes both a Begin and an End line.
  EXPECT_TRUE(capture->has("Begin Stopping network poller", LogLevel::info));
  EXPECT_TRUE(capture->has("End Stopping network poller", LogLevel::info));
}

TEST(NetworkMonitor, OnlineFlagIsFalseUntilSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever earlier tests set
  // In a fresh process isNetworkOnline answers with online false before anything sets it, and true
  // after setNetworkOnline(true).
  EXPECT_EXIT(
      {
        bool online = true;
        const bool answered = isNetworkOnline(online);
        setNetworkOnline(true);
        bool after = false;
        isNetworkOnline(after);
        std::exit(answered && !online && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LinuxNetworkMonitor, InterfaceFactsMapToReachable) {
  struct Case {
    std::vector<InterfaceFact> interfaces;
    bool defaultRoute;
    uint32_t flags;
  };
  const InterfaceFact lo{"lo", true, true, true, true};
  const InterfaceFact eth{"eth0", true, true, false, true};
  const InterfaceFact down{"eth1", false, false, false, true};
  const InterfaceFact noCarrier{"eth2", true, false, false, true};
  const InterfaceFact noAddress{"eth3", true, true, false, false};
  // lo alone gives no flags without a default route but Reachable with one, eth0 beside lo is
  // enough, and eth1, eth2 and eth3 are not.
  const Case cases[] = {
      {{}, false, 0},
      {{lo}, false, 0},
      {{lo, eth}, false, Reachable},
      {{down, noCarrier, noAddress}, false, 0},
      {{lo}, true, Reachable},
  };
  for (const Case& c : cases) EXPECT_EQ(flagsFromInterfaces(c.interfaces, c.defaultRoute), c.flags);
}

TEST(LinuxNetworkMonitor, WatchesAndStopsCleanly) {
  ScopedCapture capture;
  std::unique_ptr<NetworkMonitor> monitor = NetworkMonitor::create();
  Reports reports;
  monitor->setCallback(reports.callback());
  monitor->start();
  const NetworkState now = monitor->getCurrentState();
  EXPECT_EQ(monitor->state(), now);
  // The state after start matches a fresh read, and the callback fired only if that state is
  // online, since the monitor starts offline.
  EXPECT_EQ(reports.get().size(), now == NetworkState::online ? 1u : 0u);
  if (capture->has("Failed to create network monitor", LogLevel::error)) {
    EXPECT_TRUE(monitor->isStopped());  // no route socket here: the poller took over
  } else {
    EXPECT_FALSE(monitor->isStopped());
  }
  monitor->stop();
  monitor->stop();
  // A second stop writes no second line.
  EXPECT_EQ(countLines(*capture, "Stopping network monitor"), 1u);
  monitor->start();
  // The monitor started again is destroyed while running.
  monitor.reset();
}

}  // namespace
}  // namespace telvor

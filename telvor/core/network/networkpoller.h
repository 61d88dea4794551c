// The fallback of a monitor whose change notifications could not be set up: reads the
// current state now and again every poll interval for as long as it is offline.
#pragma once

#include <atomic>

#include "telvor/core/task/task_engine.h"

namespace telvor {

class NetworkMonitor;

class NetworkPoller {
 public:
  // Starts polling at once, on the calling thread.
  explicit NetworkPoller(NetworkMonitor* monitor);
  // Stops, waiting for a poll that runs.
  ~NetworkPoller();
  NetworkPoller(const NetworkPoller&) = delete;
  NetworkPoller& operator=(const NetworkPoller&) = delete;

  // Polls at once unless a poll timer is pending.
  void start();
  // Drops the pending poll and waits for a running one.
  void stop();
  // True while a poll timer is pending.
  bool isRunning() const { return running_; }

 private:
  void onPollTimeout();

  std::atomic<bool> running_{false};
  NetworkMonitor* monitor_;  // the owner
  TaskEngine engine_;
};

}  // namespace telvor

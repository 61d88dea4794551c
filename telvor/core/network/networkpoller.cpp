/*
 * Polls a NetworkMonitor on a TaskEngine timer, for monitors that fell back from change
 * notifications. Each poll reads the current state and records it on the monitor. While the result
 * is offline, it schedules the next poll after the monitor's poll interval. running_ is true
 * exactly while such a timer is pending, which lets start tell a pending timer from an idle
 * poller. stop stops the engine and clears the flag.
 */
#include "telvor/core/network/networkpoller.h"

#include <chrono>

#include "telvor/core/logging/log.h"
#include "telvor/core/logging/log_scope.h"
#include "telvor/core/network/networkmonitor.h"
#include "telvor/core/task/timer.h"

namespace telvor {
namespace {
constexpr const char* kModule = "netpoll";
}  // namespace

// Polling starts during construction, so the monitor must be able to answer getCurrentState by
// then.
NetworkPoller::NetworkPoller(NetworkMonitor* monitor) : monitor_(monitor) { start(); }

NetworkPoller::~NetworkPoller() { stop(); }

void NetworkPoller::start() {
  if (running_) {
    TELVOR_LOG(trace, kModule, "Network poller timer is already running");
    return;
  }
  TELVOR_LOG(info, kModule, "Starting network poller");
  // The engine is started again on each start, since stop stopped it; the first poll then runs on
  // the caller's thread.
  engine_.start();
  onPollTimeout();
}

void NetworkPoller::onPollTimeout() {
  const NetworkState state = monitor_->getCurrentState();
  monitor_->updateNetworkState(state);
  TELVOR_SLOG(trace, kModule, "network is " << state);
  // Once online, no timer is scheduled and running_ stays false, so a later startPoller polls
  // again.
  if (state != NetworkState::offline) return;
  // Marked before scheduling so a poll that comes due at once cannot be overtaken.
  running_ = true;
  // The interval is read on each poll, so setPollInterval takes effect from the next timer.
  engine_.schedule<Timer>(std::chrono::milliseconds(monitor_->getPollInterval()), [this] {
    running_ = false;
    onPollTimeout();
  });
}

void NetworkPoller::stop() {
  TELVOR_LOG_SCOPE(scope, info, kModule);
  scope << "Stopping network poller";
  scope.begin();
  engine_.stop();
  running_ = false;
}

}  // namespace telvor

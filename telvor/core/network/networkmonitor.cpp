/*
 * Shared machinery behind every platform monitor: state printing, mapping reachability bits to a
 * state, and the start/stop and poller logic of NetworkMonitor. start tries the platform watch; if
 * that fails, it installs a NetworkPoller, whose constructor polls at once. State changes arrive
 * from the watcher, the poller or start, and all go through updateNetworkState, which uses an
 * atomic exchange so each change is logged and reported once. pollerMutex_ guards only the poller
 * pointer, and the poller is started or stopped from a local copy outside the lock. A separate
 * process-wide flag holds the online value that events report, apart from any monitor's state.
 */
#include "telvor/core/network/networkmonitor.h"

#include <ostream>
#include <utility>

#include "telvor/core/logging/log.h"
#include "telvor/core/network/networkpoller.h"

namespace telvor {
namespace {

constexpr const char* kModule = "netmon";

// Independent of every monitor; only setNetworkOnline changes it.
std::atomic<bool> gOnline{false};

// Flag names in the order the change log lists them.
constexpr std::pair<uint32_t, const char*> kFlagNames[] = {
    {reachability::TransientConnection, "kSCNetworkReachabilityFlagsTransientConnection"},
    {reachability::Reachable, "kSCNetworkReachabilityFlagsReachable"},
    {reachability::ConnectionRequired, "kSCNetworkReachabilityFlagsConnectionRequired"},
    {reachability::ConnectionOnTraffic, "kSCNetworkReachabilityFlagsConnectionOnTraffic"},
    {reachability::InterventionRequired, "kSCNetworkReachabilityFlagsInterventionRequired"},
    {reachability::ConnectionOnDemand, "kSCNetworkReachabilityFlagsConnectionOnDemand"},
    {reachability::IsLocalAddress, "kSCNetworkReachabilityFlagsIsLocalAddress"},
    {reachability::IsDirect, "kSCNetworkReachabilityFlagsIsDirect"},
};

}  // namespace

std::ostream& operator<<(std::ostream& out, NetworkState state) {
  switch (state) {
    case NetworkState::offline:
      return out << "offline";
    case NetworkState::online:
      return out << "online";
  }
  return out << "(unknown)";
}

namespace reachability {

// For example, Reachable|ConnectionRequired|ConnectionOnDemand (0x26) is online; adding
// InterventionRequired (0x36) makes it offline, and any value without Reachable is offline.
NetworkState stateFromFlags(uint32_t flags) {
  if (!(flags & Reachable)) return NetworkState::offline;
  if (!(flags & ConnectionRequired)) return NetworkState::online;
  if ((flags & (ConnectionOnTraffic | ConnectionOnDemand)) && !(flags & InterventionRequired))
    return NetworkState::online;
  return NetworkState::offline;
}

std::string flagsToString(uint32_t flags) {
  std::string text;
  // Names follow the table's order, not bit order; flags 0 gives an empty string, and bits outside
  // the table are dropped.
  for (const auto& [bit, name] : kFlagNames) {
    if (!(flags & bit)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text;
}

}  // namespace reachability

NetworkMonitor::NetworkMonitor() = default;

NetworkMonitor::~NetworkMonitor() { destroyPoller(); }

void NetworkMonitor::setCallback(std::function<void(NetworkState)> callback) { callback_ = std::move(callback); }

void NetworkMonitor::start() {
  // exchange returns the previous value, so only a call that finds the monitor stopped goes on.
  if (!stopped_.exchange(false)) return;
  TELVOR_LOG(info, kModule, "Starting network monitor");
  const bool ok = startImpl();
  // After a failed platform start the monitor counts as stopped again, so stop will not call
  // stopImpl and a later start tries again.
  stopped_ = !ok;
  // state_ starts offline, so reading online here triggers the first callback.
  updateNetworkState(getCurrentState());
  if (ok) return;
  auto poller = std::make_shared<NetworkPoller>(this);
  std::shared_ptr<NetworkPoller> previous;
  {
    std::lock_guard<std::mutex> lock(pollerMutex_);
    previous = std::exchange(poller_, std::move(poller));
  }
  // `previous` stops here, outside the lock, waiting for a poll it may be running.
}

void NetworkMonitor::stop() {
  // Only the call that moves the monitor from running to stopped reaches stopImpl.
  if (stopped_.exchange(true)) return;
  TELVOR_LOG(info, kModule, "Stopping network monitor");
  stopImpl();
}

void NetworkMonitor::updateNetworkState(NetworkState state) {
  // exchange returns the old state, so when several threads race only the first to store a new
  // value reports it.
  if (state_.exchange(state) == state) return;
  TELVOR_SLOG(info, kModule, "network is " << state);
  if (callback_) callback_(state);
}

void NetworkMonitor::startPoller() {
  std::shared_ptr<NetworkPoller> poller;
  {
    std::lock_guard<std::mutex> lock(pollerMutex_);
    // The copy keeps the poller alive while it polls, even if destroyPoller swaps it out
    // meanwhile.
    poller = poller_;
  }
  if (poller) poller->start();
}

void NetworkMonitor::destroyPoller() {
  std::shared_ptr<NetworkPoller> poller;
  {
    std::lock_guard<std::mutex> lock(pollerMutex_);
    poller.swap(poller_);
  }
  // Stopping outside the lock lets a running poll, which calls back into this monitor, finish.
  if (poller) poller->stop();
}

void setNetworkOnline(bool online) { gOnline.exchange(online); }

bool isNetworkOnline(bool& out) {
  out = gOnline.load();
  return true;
}

}  // namespace telvor

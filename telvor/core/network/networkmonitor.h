// Whether the machine is online: the monitor holds the last known state, reports each change
// to one callback, and falls back to polling (NetworkPoller) when the platform's change
// notifications cannot be set up. The process-wide online flag is what events report.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace telvor {

enum class NetworkState : int { offline = 0, online = 1 };

// "offline", "online", or "(unknown)" for any other value.
std::ostream& operator<<(std::ostream& out, NetworkState state);

// Reachability facts of the default route, as bits.
namespace reachability {
enum Flag : uint32_t {
  TransientConnection = 1u << 0,
  Reachable = 1u << 1,
  ConnectionRequired = 1u << 2,
  ConnectionOnTraffic = 1u << 3,
  InterventionRequired = 1u << 4,
  ConnectionOnDemand = 1u << 5,
  IsLocalAddress = 1u << 6,
  IsDirect = 1u << 7,
};

// Online when reachable without a connection to set up first, or when that connection comes
// up by itself (on traffic or on demand) with no user intervention; else offline.
NetworkState stateFromFlags(uint32_t flags);

// The names of the set flags joined by "|".
std::string flagsToString(uint32_t flags);
}  // namespace reachability

class NetworkPoller;

class NetworkMonitor {
 public:
  // The monitor of this platform.
  static std::unique_ptr<NetworkMonitor> create();

  NetworkMonitor();
  // Destroys the poller (stopping it) and the callback.
  virtual ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Set before `start`; called on whichever thread saw the change, without a lock.
  void setCallback(std::function<void(NetworkState)> callback);
  void setPollInterval(int64_t milliseconds) { pollInterval_ = milliseconds; }
  int64_t getPollInterval() const { return pollInterval_; }

  // Starts watching (once while running). When the platform watch cannot start the monitor
  // stays stopped and a fallback poller polls at once and then while offline.
  void start();
  // Stops watching; the poller is left as it is.
  void stop();
  bool isStopped() const { return stopped_; }

  // Records a state; a change is logged and reported to the callback exactly once.
  void updateNetworkState(NetworkState state);
  NetworkState state() const { return state_; }

  // Polls again through the fallback poller, if there is one (after a transfer error).
  void startPoller();

  virtual NetworkState getCurrentState() = 0;

 protected:
  virtual bool startImpl() = 0;
  virtual void stopImpl() = 0;
  // Stops and destroys the poller. A derived destructor calls it first, so no poll reaches
  // getCurrentState while the derived part is being torn down.
  void destroyPoller();

 private:
  std::atomic<bool> stopped_{true};
  std::atomic<NetworkState> state_{NetworkState::offline};
  std::function<void(NetworkState)> callback_;
  std::atomic<int64_t> pollInterval_{30000};
  mutable std::mutex pollerMutex_;  // guards the pointer only, never held while polling
  std::shared_ptr<NetworkPoller> poller_;
};

// Sets the process-wide online flag (false at process start).
void setNetworkOnline(bool online);
// Writes the online flag to `out`; always true.
bool isNetworkOnline(bool& out);

}  // namespace telvor

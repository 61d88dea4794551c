// The monitor on Linux: reachability comes from the interfaces and the routing table, and
// changes from a netlink route socket, watched on one thread of the monitor's own (there is
// no main run loop to schedule it on).
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "telvor/core/network/networkmonitor.h"

namespace telvor {

// What the reachability rule needs to know of one interface.
struct InterfaceFact {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool hasAddress = false;  // an IPv4 or IPv6 address is assigned
};

// Reachable when an up, running, non-loopback interface has an address, or a default route
// exists; Linux knows no connection to set up first, so the other flags stay clear.
uint32_t flagsFromInterfaces(const std::vector<InterfaceFact>& interfaces, bool hasDefaultRoute);

class LinuxNetworkMonitor : public NetworkMonitor {
 public:
  // Opens the route socket; without one the monitor still answers states, and `start` falls
  // back to the poller.
  LinuxNetworkMonitor();
  ~LinuxNetworkMonitor() override;

  // Online when the facts cannot be read, so the SDK keeps sending.
  NetworkState getCurrentState() override;

 protected:
  bool startImpl() override;
  void stopImpl() override;

 private:
  // False when the interfaces cannot be listed.
  static bool readFlags(uint32_t& flags);
  void watch();
  void onReachabilityChange();

  int socket_ = -1;  // netlink route socket, owned
  int wake_ = -1;    // eventfd that ends the watch, owned
  std::thread watcher_;
};

}  // namespace telvor

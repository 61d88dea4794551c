/*
 * Reports Linux reachability from the interface list and the kernel routing tables, and pushes
 * changes through a netlink route socket. The constructor opens and binds the socket. startImpl
 * adds an eventfd and a watcher thread that blocks in poll on both descriptors. Each burst of
 * netlink messages leads to one fresh read of the interfaces and routes, and that result goes to
 * updateNetworkState. stopImpl signals the eventfd and joins the thread. The destructor stops the
 * base-class poller before stopping the watcher, so no poll reaches this object while it is being
 * torn down.
 */
#include "telvor/core/network/linux/networkmonitor_linux.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "telvor/core/logging/log.h"
#include "telvor/core/utils/exception_utils.h"

namespace telvor {
namespace {

constexpr const char* kModule = "netmon";

// True when a routing table of /proc/net lists a default route on a non-loopback interface.
bool hasDefaultRoute() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  // Only the IPv4 table starts with a column header, so only here is the first line dropped.
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway;
    unsigned flags = 0;
    // Columns are interface, destination, gateway and flags, all in hex; for a line "eth0 00000000
    // … 0003", flags 3 has bit 0 set, so a default route exists.
    fields >> iface >> destination >> gateway >> std::hex >> flags;
    if (iface != "lo" && destination == "00000000" && (flags & 0x1)) return true;  // RTF_UP
  }
  // The IPv6 table has no header; its first two columns are the 32-digit destination and the
  // prefix length in hex.
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, field, iface;
    fields >> destination >> prefix;
    // The counter grows only when a field is read, so a short line stops early and leaves `iface`
    // empty.
    for (int i = 0; i < 7 && fields >> field;) ++i;  // source, next hop, metric, counters, flags
    fields >> iface;
    if (iface != "lo" && prefix == "00" && destination == std::string(32, '0')) return true;
  }
  return false;
}

}  // namespace

uint32_t flagsFromInterfaces(const std::vector<InterfaceFact>& interfaces, bool defaultRoute) {
  // A default route alone makes the result Reachable, and so does any single qualifying interface;
  // otherwise 0, which stateFromFlags maps to offline.
  bool reachable = defaultRoute;
  for (const InterfaceFact& i : interfaces)
    if (i.up && i.running && !i.loopback && i.hasAddress) reachable = true;
  return reachable ? static_cast<uint32_t>(reachability::Reachable) : 0u;
}

std::unique_ptr<NetworkMonitor> NetworkMonitor::create() { return std::make_unique<LinuxNetworkMonitor>(); }

LinuxNetworkMonitor::LinuxNetworkMonitor() {
  // Non-blocking, so the drain loop in watch ends with recv failing once the burst is read,
  // instead of blocking.
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Link, address and route changes of both families all wake the watcher.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  // A socket that cannot bind is closed and marked -1, so startImpl refuses to start and the base
  // class falls back to its poller.
  if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket_);
    socket_ = -1;
  }
  if (socket_ < 0) TELVOR_LOG_FN(error, kModule, "LinuxNetworkMonitor", "Failed to create network monitor");
}

LinuxNetworkMonitor::~LinuxNetworkMonitor() {
  // The poller goes first, because its polls call getCurrentState on this object; then the watcher
  // thread is joined.
  destroyPoller();
  stopImpl();
  if (socket_ >= 0) ::close(socket_);
}

bool LinuxNetworkMonitor::readFlags(uint32_t& flags) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  std::vector<InterfaceFact> interfaces;
  // An interface may appear once per address, so it can yield several facts; this is harmless
  // because a single qualifying fact decides.
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    InterfaceFact fact;
    fact.name = a->ifa_name ? a->ifa_name : "";
    fact.up = a->ifa_flags & IFF_UP;
    fact.running = a->ifa_flags & IFF_RUNNING;
    fact.loopback = a->ifa_flags & IFF_LOOPBACK;
    fact.hasAddress = a->ifa_addr && (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6);
    interfaces.push_back(std::move(fact));
  }
  ::freeifaddrs(list);
  flags = flagsFromInterfaces(interfaces, hasDefaultRoute());
  return true;
}

NetworkState LinuxNetworkMonitor::getCurrentState() {
  uint32_t flags = 0;
  if (!readFlags(flags)) return NetworkState::online;
  return reachability::stateFromFlags(flags);
}

bool LinuxNetworkMonitor::startImpl() {
  if (socket_ < 0) {
    TELVOR_LOG(error, kModule, "Failed to start network monitor");
    return false;
  }
  // The eventfd exists only for the lifetime of a watch, and stopImpl uses it as the sign that one
  // is running.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    TELVOR_LOG(error, kModule, "Failed to set network monitor callback");
    return false;
  }
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    ::close(wake_);
    wake_ = -1;
    TELVOR_LOG(error, kModule, "Failed to schedule network monitor");
    return false;
  }
  return true;
}

void LinuxNetworkMonitor::stopImpl() {
  // Not started or already stopped: no-op, which lets the destructor call it after stop.
  if (wake_ < 0) return;
  const uint64_t one = 1;
  // Adding 1 to the counter makes the eventfd readable, so poll in watch returns and the thread
  // exits.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  ::close(wake_);
  wake_ = -1;
}

void LinuxNetworkMonitor::watch() {
  pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
  char buffer[8192];
  for (;;) {
    // Waits with no timeout; a signal restarts the wait, while any other poll error ends the
    // thread without a report.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor is checked first, so a stop wins over changes waiting on the socket.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Drain the burst of messages one change brings, then look at the facts once.
    while (::recv(socket_, buffer, sizeof buffer, 0) > 0) {
    }
    onReachabilityChange();
  }
}

void LinuxNetworkMonitor::onReachabilityChange() {
  // A failed read leaves the recorded state unchanged; updateNetworkState reports only an actual
  // change.
  exceptionSafeWrapper([this] {
    uint32_t flags = 0;
    if (!readFlags(flags)) return;
    TELVOR_LOG(debug, kModule, "flags=%s", reachability::flagsToString(flags).c_str());
    updateNetworkState(reachability::stateFromFlags(flags));
  });
}

}  // namespace telvor

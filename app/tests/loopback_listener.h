// A listening socket on 127.0.0.1 at a free port, for tests: connections to it complete (the
// kernel's backlog takes them) and get nothing but what a test sends on the ones it accepts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/system/unique_fd.h"

namespace apptest {

struct LoopbackListener {
  // Binds and listens; false when that fails.
  bool open() {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd.get(), 64) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return false;
    port = ntohs(address.sin_port);
    return true;
  }

  zuvu::UniqueFd fd;
  int port = 0;
};

}  // namespace apptest

// The privileged helper tool itself: a root service on a Unix socket that runs "createProcess"
// actions. It trusts no word of the request about who asks: the kernel names the peer, and the
// program to run must be that peer's own executable or the installed family installer, and
// must carry the maker's code signature.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "compat/xpc/xpc.h"

namespace install::helper_tool {

class Service {
 public:
  Service();
  // Listens at socketPath; false when it cannot.
  bool listenAt(const std::string& socketPath);
  // Serves connections, one thread each, until a shutdown action or until idleMs pass with no
  // connection open (-1: no idle end).
  void run(int idleMs);
  // The reply to one action from peer.
  std::string handleAction(const std::string& actionXml, const compat::xpc::PeerCredentials& peer);

  // The program a requester may have run: its own executable or the family installer.
  std::string familyInstaller;
  // True when the file carries the maker's signature; tests replace it.
  std::function<bool(const std::string& path)> signatureCheck;

 private:
  void serveConnection(int fd);
  compat::xpc::Listener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
};

// Copies a file or a folder tree to destination; refuses links anywhere in the source and an
// existing link at the destination. False on any failure.
bool copyRefusingLinks(const std::string& source, const std::string& destination);

// The tool's entry: "--install" installs this executable as the privileged helper tool and
// starts it; "--serve [--idle-ms=N]" serves.
int toolMain(int argc, char** argv);

}  // namespace install::helper_tool

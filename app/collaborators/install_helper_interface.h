// Starts the install helper and performs its handshake on an owned named-pipe channel.
// The real one lives above this library and is installed through CollaboratorFactories; the
// plain one launches nothing.
#pragma once

#include <memory>
#include <string>

class CommBridge;

class InstallHelperInterface {
 public:
  virtual ~InstallHelperInterface() = default;
  // Launches the install helper with "--pipename=" and pipeName and performs the handshake on
  // channel (made here when empty); true when both succeeded.
  virtual bool launchInstallHelper(std::unique_ptr<CommBridge>& /*channel*/, const std::string& /*pipeName*/) {
    return false;
  }
  // Waits for the helper's SYNC message, sends AUTH and checks AUTH_RESP; true on success.
  virtual bool performHandshake(std::unique_ptr<CommBridge>& /*channel*/, const std::string& /*pipeName*/) {
    return false;
  }
};

// The channel between the non-elevated parent and the elevated child, as the application
// context drives it. The real gateway lives above this library and is installed through
// CollaboratorFactories.
#pragma once

#include <cstdint>
#include <string>

class CommandLineParser;

class MessageGateway {
 public:
  virtual ~MessageGateway() = default;
  // In the parent, starts the elevated child and the channel thread; in the child, connects
  // to the parent named by the options `pipename` and `pid`. True when the channel runs.
  virtual bool InitMessageGateway(const CommandLineParser& commandLine) = 0;
  // Installs the privileged helper tool; failures are logged, not returned.
  virtual void blessHelperTool() = 0;
  // Returns when the parent has ended the channel (joins the channel thread).
  virtual void waitForIpcChannelToTerminate() {}
  // In the child sends the log collector's manifest address to the parent; in every process
  // stores it as the feature data's lctManifestUrl.
  virtual void sendLctManifestUrl(const std::string& /*url*/) {}

  // 0 inactive (never started, failed or closed), 1 starting (waits for the other process),
  // 2 connected.
  virtual int32_t connectionState() const { return 0; }
  // The gateway's last error text; empty when there was none.
  virtual std::string lastErrorText() const { return {}; }
  // Sends one packet of the given type to the other process; -4 when the gateway was never
  // initialised or does not connect, 0 in a root parent without a child, else the channel's
  // write result.
  virtual int32_t sendPacket(int32_t /*packetType*/, const std::string& /*payload*/) { return -4; }
  // Sends the context's proxy user name, password and remember flag to the other process.
  virtual void sendProxyData() {}
  // The parent's init message with the session's values for the child.
  virtual void sendInitMessage() {}
  // Stores the version in the context's selfUpdateVersion and sends it to the other process.
  virtual int32_t sendSelfUpdateVersion(const std::string& /*version*/) { return 0; }
  // In the child asks the parent to start the log collector; in the parent starts it.
  virtual void sendStartLct() {}
  // Relays a message to the other process's view mediator: with fromView its page-message
  // handler runs it, otherwise it goes to that mediator's page.
  virtual void sendMessageToOtherViewMediator(const std::string& /*name*/, const std::string& /*data*/,
                                              bool /*fromView*/) {}
};

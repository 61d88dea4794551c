// The channel between the non-elevated parent and the elevated child: the parent starts the
// child and serves one end of a named-pipe pair, the child the other; over it go the init
// message, the workflow and progress records, proxy credentials, view-mediator messages, the
// self-update version and the log collector's requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/collaborators/message_gateway.h"
#include "foundation/ipc/comm_bridge.h"

namespace install {

class MessageGateway : public ::MessageGateway {
 public:
  MessageGateway();
  // Waits for the IPC thread (which ends when the context shuts down or the channel ends).
  ~MessageGateway() override;

  bool InitMessageGateway(const CommandLineParser& commandLine) override;
  void blessHelperTool() override;
  void waitForIpcChannelToTerminate() override;
  void sendLctManifestUrl(const std::string& url) override;
  int32_t connectionState() const override { return connectionState_; }
  std::string lastErrorText() const override;
  int32_t sendPacket(int32_t packetType, const std::string& payload) override;
  void sendProxyData() override;
  void sendInitMessage() override;
  int32_t sendSelfUpdateVersion(const std::string& version) override;
  void sendStartLct() override;
  void sendMessageToOtherViewMediator(const std::string& name, const std::string& data, bool fromView) override;

  // The init message of this parent (an XML declaration and the elements on one line).
  std::string buildInitMessage();
  // Handles one received packet; false ends the connection.
  bool handlePacket(const CommBridgePacket& packet);
  void handleInitMessage(const std::string& payload);
  void handleViewMediatorMessage(const std::string& payload, bool fromView);

  std::string pipeName() const;
  void setPipeName(const std::string& name);

  // How the parent starts the child (the elevated launch unless a test sets another).
  std::function<bool(MessageGateway&)> launchChild;
  // How long the IPC thread waits for the other process's end of the pipes.
  int connectTimeoutMs = 60000;
  // Test seam: runs on the starting thread right after the IPC thread has started, so a test
  // can let that thread run to its end before the start goes on.
  std::function<void()> workerStarted;

 private:
  bool startWorkerThread();
  void IPCCommunications();
  void setErrorText(const std::string& text);
  bool validateParent();

  std::atomic<int32_t> connectionState_{0};
  mutable std::mutex textMutex_;  // guards errorText_ and pipeName_
  std::string errorText_;
  std::string pipeName_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> launching_{false};
  std::atomic<bool> stopping_{false};
  CommBridge bridge_;
  std::thread ipcThread_;
};

}  // namespace install

// The channel between the installer that holds the installer lock and a second installer
// started meanwhile: the first listens on a fixed pipe name and tells whoever connects what it
// installs; the second quits for the same product (the first comes to the front) and fails
// with the installer-running error for another.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/collaborators/other_installer_handler.h"
#include "compat/platform/no_links.h"
#include "foundation/ipc/comm_bridge.h"

namespace install {

class OtherInstallerHandler : public ::OtherInstallerHandler {
 public:
  // The channel's fixed name.
  static constexpr const char* kPipeName = "{FF13E221-4279-40E1-BC6C-325B1A34EB3D}";
  static constexpr int32_t kRoleFirst = 0;
  static constexpr int32_t kRoleSecond = 1;
  static constexpr int32_t kRoleNotStarted = 2;

  OtherInstallerHandler();
  ~OtherInstallerHandler() override;

  bool start(int role) override;
  // installerWaitTime (seconds) × 1000, at most 600000.
  int64_t getListenTimeMs() const;
  bool startIpcReaderThread();
  void listenThreadProc();
  void IPCCommunications();
  int sendPacket(int32_t type, const std::string& payload);
  void sendActiveMessage();
  bool handlePacket(const CommBridgePacket& packet);
  void handleOtherInstallerActiveMessage(const std::string& payload);
  void handleFocusMessage();
  void sendInstallerRunningEvent(const std::string& description, const std::string& subCode);
  bool waitForIpcChannelToTerminate();

  // The user's own folder (0700, below the home root) in which the channel's files lie, so no
  // other user can take the fixed name first.
  static std::string channelFolderPath();
  // That folder, made when missing and held open once checked private; not valid when it cannot
  // be made private.
  static compat::nolinks::PrivateFolder channelFolder();

  // The names of the running applications (a test seam).
  std::function<std::vector<std::string>()> runningApplications;
  // How long a second installer waits for the first one's end of the channel.
  int64_t secondConnectTimeoutMs = 8000;
  int32_t role() const { return role_; }
  bool readerRunning() const { return readerRunning_; }

 private:
  // Opens the channel, waiting for the peer up to timeoutMs in short steps so a stop request
  // is seen; a CommBridge status.
  int openChannel(int side, int64_t timeoutMs);
  // The names of the running installers, gathered on a thread of its own: they come from other
  // programs' files, and a quit never waits on a read there. Empty when a stop came first.
  std::string runningApplicationList();
  void reportEvent(const std::string& value, const std::map<std::string, std::string>& extra);

  std::atomic<bool> readerRunning_{false};
  std::atomic<int32_t> role_{kRoleNotStarted};
  std::atomic<int64_t> listenTimeMs_{600000};
  std::atomic<int64_t> remainingMs_{600000};
  const int64_t createdAtMs_;
  CommBridge bridge_;
  std::atomic<bool> stopRequested_{false};
  std::mutex threadMutex_;  // guards readerThread_ between the listening thread and the owner
  std::thread readerThread_;
  std::thread listenThread_;
  // The wait of runningApplicationList in progress, which the destructor ends.
  struct ListWait;
  std::mutex listWaitMutex_;
  std::shared_ptr<ListWait> listWait_;
};

}  // namespace install

// A two-way packet channel between two processes of one machine over a pair of FIFOs in a
// private folder; a reader thread queues what arrives, and failures arrive as error packets.
// The queue is bounded: while it holds kCommBridgeQueueLimit packets the reader reads no more,
// so a peer that writes faster than its packets are taken is held by the full FIFO.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "foundation/ipc/comm_bridge_packet.h"
#include "compat/platform/owned_fd.h"

namespace compat::nolinks {
class PrivateFolder;
}

namespace ZUVUUtils {
class Mutex;
class Thread;
}  // namespace ZUVUUtils

// The most packets a channel holds unread (at most 3.2 MiB of payload).
inline constexpr size_t kCommBridgeQueueLimit = 8;

// Status codes of the channel's operations.
enum CommBridgeStatus : int {
  kCBOk = 0,               // done
  kCBNoPacket = 1,         // readPacket: the queue is empty and the channel is open
  kCBTooLarge = 2,         // writePacket: payload over the limit; nothing written
  kCBWriteTimedOut = 3,    // writePacket: the header found no room in time; channel stays open
  kCBPeerMissing = 4,      // initCommBridge: the peer never opened its read end
  kCBAlreadyOpen = 5,      // initCommBridge: the channel was open already
  kCBFailed = -1,          // writePacket: no descriptor, or a write failed and closed the channel
  kCBJoinFailed = -3,      // closeBridge: the reader thread could not be joined
  kCBNotOpen = -4,         // write/read on a closed channel; initCommBridge: unsafe FIFO path
  kCBSystemError = -6,     // initCommBridge: a FIFO or the thread could not be made or opened
  kCBInvalidArgument = -7, // initCommBridge: empty or unusable name, or context outside 1-4
};

class CommBridge {
 public:
  using NotifyFunction = void (*)(void* userData);

  CommBridge();
  // Frees the queue only; owners call closeBridge first.
  ~CommBridge();
  CommBridge(const CommBridge&) = delete;
  CommBridge& operator=(const CommBridge&) = delete;

  // Creates or reuses the FIFO pair of the channel name, opens both ends (waiting up to
  // timeoutMs for the peer with waitForPeer, else one try) and starts the reader thread.
  // Contexts 1/2 read "_IN" and write "_OUT"; 3/4 the other way round. A CommBridgeStatus.
  int initCommBridge(int context, const std::string& name, bool waitForPeer, int timeoutMs, NotifyFunction notify,
                     void* userData);
  // Stops the channel: closes both descriptors and joins the reader thread without waiting
  // for the peer. 0, or -3 when the join fails. The queue and the FIFO files stay.
  int closeBridge();
  // Closes both descriptors and marks the channel closed. Always true.
  bool closePipes();
  // Removes the channel's folder with its FIFOs, links removed and never followed: for the
  // side that named the channel, once the peer is done with it or gone (a peer's open ends
  // keep working). True when nothing of it is left (also when it was never made).
  bool removeChannelFiles();
  // Sends one packet whole (never interleaved with another writer's). A CommBridgeStatus.
  int writePacket(const CommBridgePacket& packet);
  // Never blocks: 0 and the oldest queued packet; 1 and the no-packet packet when the queue
  // is empty and the channel open; -4 (packet untouched) when empty and closed.
  int readPacket(CommBridgePacket& packet);

  // Options, set before initCommBridge. The folder in which each channel's private folder is
  // made ("/tmp" unless set); it must exist and be the caller's to choose. An elevated process
  // makes and uses the channel's folder there as the channel's other user (whose unprivileged
  // peer makes and opens the FIFOs too), never as root, and changes no owner.
  void setFolder(const std::string& folder);
  // The same with the folder at that path held open (checked once by the caller): each channel's
  // folder is made through its descriptor, never through the path again, with the held folder's
  // identity, and only a channel folder of that owner is accepted there.
  void setFolder(const std::string& folder, compat::nolinks::PrivateFolder held);
  // The one other user whose channel files are trusted and as whom an elevated side works in
  // the channel's folder (the console user unless set; uid 0: a channel between root processes).
  void setPeerUid(uid_t uid) { peerUid_ = uid; }
  // While set, the owner opens the channel again and again, waiting for a peer that may never
  // come: that expected wait (the FIFOs found, no peer yet) is logged by the first attempt, the
  // missing peer at info rather than as an error, and at trace by every later one. Setting it
  // starts a new wait.
  void setPolledOpen(bool polled) {
    polledOpen_ = polled;
    waitLogged_ = false;
  }

  // True from a successful initCommBridge until the pipes are closed.
  bool pipesOpen() const { return pipesOpen_; }
  // The packets received and not yet read: never more than kCommBridgeQueueLimit, and one
  // error packet besides.
  size_t queuedPackets() const;

  // "<private folder>/<name>"; the FIFOs are this path followed by "_IN" and "_OUT".
  const std::string& basePath() const { return basePath_; }
  // A channel name no other user can guess, for a new pair of peers to share.
  static std::string makeChannelName();

 private:
  static void* readerThreadEntry(void* self);
  void readerThreadProc();
  int writeToPipe(const char* bytes, size_t length);
  void postPacket(CommBridgePacket packet);
  void postErrorPacket(const std::string& text);
  void pushMessage(CommBridgePacket packet);
  bool popMessage(CommBridgePacket& packet);
  void clearMessages();
  // Waits until the read end is readable, hung up or woken; false when woken or failed.
  bool waitReadable(int timeoutMs);
  // Waits until the queue has room for one more packet; false when the channel closed first.
  bool waitForRoom();
  // Wakes a reader waiting for room.
  void wakeRoomWaiter();
  void closeWakePipe();

  std::string basePath_;
  std::string folder_ = "/tmp";
  std::unique_ptr<compat::nolinks::PrivateFolder> heldFolder_;
  std::optional<uid_t> peerUid_;
  bool polledOpen_ = false;
  bool waitLogged_ = false;  // this polled wait has been logged once
  std::unique_ptr<ZUVUUtils::Thread> readerThread_;
  std::string syncKey_;
  std::atomic<bool> running_{false};
  std::atomic<bool> pipesOpen_{false};
  NotifyFunction notify_ = nullptr;
  void* userData_ = nullptr;
  std::deque<CommBridgePacket> queue_;
  std::mutex roomMutex_;  // with room_: the reader waits for the queue to have room
  std::condition_variable room_;
  int inFd_ = -1;
  int outFd_ = -1;

  std::unique_ptr<ZUVUUtils::Mutex> writeLock_;  // named syncKey_: re-entrant
  std::mutex fdMutex_;                           // guards each use of inFd_/outFd_ against closing
  compat::OwnedFd wakeRead_;                     // self-pipe that ends the reader's waits
  compat::OwnedFd wakeWrite_;
};

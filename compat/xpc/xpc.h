// Connections to a privileged service: a Unix stream socket carrying length-prefixed frames
// (a 4-byte little-endian length, then that many bytes). The service learns who connected
// from the kernel (SO_PEERCRED), never from what the peer says.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace compat::xpc {

// Largest frame body either side accepts.
inline constexpr uint32_t kMaxFrame = 1u << 20;

// The socket path of a service label: "<system root>/private/var/run/<label>.sock".
std::string servicePath(const std::string& label);

// Connects to the socket at path; -1 when nobody listens there.
int connectTo(const std::string& path);

// Writes one frame whole; false when the connection failed or the body is too large.
bool sendFrame(int fd, const std::string& body);

// Results of receiveFrame.
enum class Receive { kFrame, kTimedOut, kClosed };

// Reads one frame. timeoutMs bounds the wait for the frame's first byte (-1: no bound); once a
// frame has begun, frameMs bounds the wait for the rest of it (-1: no bound). kClosed also for
// a broken, oversized or unfinished frame.
Receive receiveFrame(int fd, std::string& body, int timeoutMs, int frameMs = -1);

// Who is at the other end of a connected socket, as the kernel recorded at connect time.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool peerCredentials(int fd, PeerCredentials& out);

// A listening socket. The socket file is made 0666 so every local user can ask; what a peer
// may have done is decided from its credentials.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds path (a stale socket file there is replaced; anything else there refuses) and
  // listens. Its missing folders are made (0755) through compat::nolinks::openFolder, and the
  // socket file is reached through that folder's descriptor from then on. False when the
  // folder or the socket cannot be made.
  bool listenAt(const std::string& path);
  // Waits up to timeoutMs (-1: no bound) for a connection; its descriptor, or -1.
  int accept(int timeoutMs);
  // Stops listening and removes the socket file from the folder it was made in.
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int folder_ = -1;   // the socket's folder, as the walk that made it opened it
  std::string name_;  // the socket's name in it, once bound
};

}  // namespace compat::xpc

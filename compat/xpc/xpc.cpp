/*
 * Carries length-prefixed frames over Unix stream sockets: sendFrame writes a 4-byte little-endian
 * length and the body, and receiveFrame waits for input, then reads the header and body under an
 * optional deadline for the whole frame, refusing lengths above kMaxFrame before allocating.
 * Listener opens the socket's folder with nolinks::openFolder, making missing folders 0755, and
 * keeps that descriptor, so the socket name is checked, opened up and finally unlinked relative to
 * that one folder. Descriptors from connectTo and Listener::accept belong to the caller.
 */
#include "compat/xpc/xpc.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "compat/platform/no_links.h"
#include "compat/platform/paths.h"

namespace compat::xpc {
namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Room is kept for the terminating NUL, which the memcpy copies along with the path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into a failed call instead of a SIGPIPE.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits for input; true when there is some (or the peer hung up, which the read then sees).
bool waitInput(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // An interrupted poll starts again with the full timeout; a negative timeoutMs waits without
    // limit.
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up also counts as input; the following recv then returns 0 and the read fails.
    return r > 0;
  }
}

// Reads n bytes; false when the connection fails or the deadline passes first.
bool readAll(int fd, char* p, size_t n, const Deadline& deadline = std::nullopt) {
  while (n > 0) {
    if (deadline) {
      // The time left is worked out again before every chunk, so trickling cannot stretch a frame:
      // with frameMs 100 and 3 of 10 body bytes sent, the wait for the rest ends within 100 ms and
      // the read fails.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !waitInput(fd, static_cast<int>(left.count()))) return false;
    }
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string servicePath(const std::string& label) { return compat::paths::machine("/private/var/run/" + label + ".sock"); }

int connectTo(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendFrame(int fd, const std::string& body) {
  // An oversized body is refused before any byte is sent, so the peer never gets a header it would
  // reject.
  if (fd < 0 || body.size() > kMaxFrame) return false;
  const uint32_t n = static_cast<uint32_t>(body.size());
  // Least significant byte first: 200000 (0x00030D40) goes out as 40 0D 03 00.
  const unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                   static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return writeAll(fd, reinterpret_cast<const char*>(header), sizeof header) && writeAll(fd, body.data(), body.size());
}

Receive receiveFrame(int fd, std::string& body, int timeoutMs, int frameMs) {
  if (fd < 0) return Receive::kClosed;
  // timeoutMs bounds only the wait for the frame's first byte; a time-out leaves the stream
  // unread.
  if (!waitInput(fd, timeoutMs)) return Receive::kTimedOut;
  Deadline deadline;
  if (frameMs >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frameMs);
  unsigned char header[4];
  if (!readAll(fd, reinterpret_cast<char*>(header), sizeof header, deadline)) return Receive::kClosed;
  // The top byte is widened before its shift so a value of 128 or more does not overflow int; ff
  // ff ff 7f gives 0x7fffffff.
  const uint32_t n = header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  // The stream is then left mid-frame, so the caller can only end the exchange.
  if (n > kMaxFrame) return Receive::kClosed;
  body.assign(n, '\0');
  return readAll(fd, body.data(), n, deadline) ? Receive::kFrame : Receive::kClosed;
}

bool peerCredentials(int fd, PeerCredentials& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

Listener::~Listener() { close(); }

bool Listener::listenAt(const std::string& path) {
  // Closing first unlinks this listener's own earlier socket, so listening again at the same path
  // succeeds.
  close();
  sockaddr_un addr;
  if (!fillAddress(path, addr)) return false;
  const std::string name = paths::lastComponent(path);
  if (name.empty() || name == "." || name == "..") return false;
  // The socket's folder is made and kept open by one walk; the socket file is then checked,
  // replaced, opened up and removed through that descriptor.
  const int folder = nolinks::openFolder(paths::folderOf(path), true, 0755);
  if (folder < 0) return false;
  folder_ = folder;
  struct stat st {};
  if (::fstatat(folder_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a socket left standing at the name is replaced; a file, a folder or a link there makes
    // listenAt fail and stays.
    if (!S_ISSOCK(st.st_mode) || ::unlinkat(folder_, name.c_str(), 0) != 0) {
      close();
      return false;
    }
  }
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    close();
    return false;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return false;
  }
  // Set right after bind so a failure below unlinks the socket file just made.
  name_ = name;
  // Mode 0666 lets any user connect, which needs write permission on the socket file, whatever the
  // umask narrowed at bind.
  if (::fchmodat(folder_, name.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0 || ::listen(fd_, 16) != 0) {
    close();
    return false;
  }
  return true;
}

int Listener::accept(int timeoutMs) {
  if (fd_ < 0 || !waitInput(fd_, timeoutMs)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void Listener::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (folder_ >= 0) {
    // Unlinking through the kept folder descriptor removes the socket from the folder it was made
    // in, even after another folder has taken that folder's name.
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
    ::close(folder_);
    folder_ = -1;
  }
  name_.clear();
}

}  // namespace compat::xpc

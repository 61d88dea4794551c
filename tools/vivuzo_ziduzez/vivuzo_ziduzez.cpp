// Stand-in for the product family's messaging library "VivuzoZiduzez.dylib": the three exports
// of install/handover/ferrow_interface.h over Unix sockets in one private folder (the bus).
//
// Every client listens on "<bus>/<client name>.sock"; sendMessage hands the message to every
// other client's socket in the bus, one connection per message, and each client's own thread
// calls its message callback for what arrives. Connections from another user (other than
// root) are refused, and the bus folder must be this user's own, not a link, and closed to
// everybody else.
//
// Settings (environment):
//   VIVUZO_ZIDUZEZ_BUS          the bus folder (default /tmp/vivuzoziduzez-<uid>), made 0700
//   VIVUZO_ZIDUZEZ_INIT_RESULT  a nonzero value makes initializeFerrow fail with it
// Built with FERROW_WITHOUT_CLOSE the library lacks closeFerrow (an incomplete library).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/handover/ferrow_interface.h"

namespace {

constexpr const char* kLibrary = "VivuzoZiduzez";
constexpr const char* kModule = "Ferrow";
constexpr uint32_t kMaxFrame = 4 * 1024 * 1024;
constexpr const char* kSocketSuffix = ".sock";

struct Client {
  LogCallback log = nullptr;
  FerrowMessageCallback onMessage = nullptr;
  std::string name;
  std::string bus;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::thread thread;
};

std::mutex gMutex;
Client* gClient = nullptr;

template <typename... Args>
void logLine(LogCallback log, int level, const char* format, Args... args) {
  if (log) log(level, kLibrary, kModule, "", "", format, args...);
}

std::string busFolder() {
  const char* setting = std::getenv("VIVUZO_ZIDUZEZ_BUS");
  if (setting && *setting) return setting;
  return "/tmp/vivuzoziduzez-" + std::to_string(::geteuid());
}

// The bus must be a folder of this user's that nobody else may enter.
bool privateFolder(const std::string& path) {
  ::mkdir(path.c_str(), 0700);
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool peerIsTrusted(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid() || credentials.uid == 0;
}

// One message per connection: a 32-bit length, then name, data and sender, each NUL-ended.
void receiveOne(Client& client, int fd) {
  if (!peerIsTrusted(fd)) {
    logLine(client.log, zuvu::LOG_LEVEL_WARN, "refusing a message from another user");
    return;
  }
  uint32_t size = 0;
  if (!readAll(fd, reinterpret_cast<char*>(&size), sizeof size) || size == 0 || size > kMaxFrame) return;
  std::vector<char> frame(size + 1, '\0');
  if (!readAll(fd, frame.data(), size)) return;
  const char* name = frame.data();
  const size_t nameLength = std::strlen(name);
  if (nameLength + 1 >= size) return;
  const char* data = name + nameLength + 1;
  const char* sender = data + std::strlen(data) + 1;
  if (sender >= frame.data() + size) sender = "";
  const FerrowIncomingMessage message{name, data, sender};
  if (client.onMessage) client.onMessage(&message);
}

void serve(Client* client) {
  for (;;) {
    pollfd fds[2] = {{client->listenFd, POLLIN, 0}, {client->wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(client->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    receiveOne(*client, fd);
    ::close(fd);
  }
}

void deliver(const std::string& socketPath, const std::string& frame) {
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) writeAll(fd, frame.data(), frame.size());
  ::close(fd);
}

void shutDown(Client* client) {
  if (client->wakePipe[1] >= 0 && ::write(client->wakePipe[1], "x", 1) < 0) {
    // The pipe is ours and empty; a failed write leaves nothing to do.
  }
  if (client->thread.joinable()) client->thread.join();
  if (client->listenFd >= 0) ::close(client->listenFd);
  for (int fd : client->wakePipe)
    if (fd >= 0) ::close(fd);
  ::unlink((client->bus + "/" + client->name + kSocketSuffix).c_str());
  delete client;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t initializeFerrow(LogCallback log, const char* clientName,
                                                                 FerrowMessageCallback onMessage) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (const char* forced = std::getenv("VIVUZO_ZIDUZEZ_INIT_RESULT"); forced && std::atoi(forced) != 0)
    return std::atoi(forced);
  if (gClient) return 0;
  if (!clientName || !*clientName || std::strchr(clientName, '/')) return 3;
  auto* client = new Client;
  client->log = log;
  client->onMessage = onMessage;
  client->name = clientName;
  client->bus = busFolder();
  if (!privateFolder(client->bus)) {
    logLine(log, zuvu::LOG_LEVEL_ERROR, "the bus folder %s is not private", client->bus.c_str());
    delete client;
    return 2;
  }
  const std::string path = client->bus + "/" + client->name + kSocketSuffix;
  sockaddr_un address{};
  client->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (client->listenFd < 0 || !fillAddress(path, address) ||
      ::bind(client->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(client->listenFd, 64) != 0 || ::pipe2(client->wakePipe, O_CLOEXEC) != 0) {
    logLine(log, zuvu::LOG_LEVEL_ERROR, "cannot listen at %s", path.c_str());
    shutDown(client);
    return 4;
  }
  client->thread = std::thread(serve, client);
  gClient = client;
  logLine(log, zuvu::LOG_LEVEL_INFO, "client %s listening at %s", clientName, path.c_str());
  return 0;
}

#ifndef FERROW_WITHOUT_CLOSE
__attribute__((visibility("default"))) int32_t closeFerrow() {
  Client* client;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    client = gClient;
    gClient = nullptr;
  }
  if (client) shutDown(client);
  return 0;
}
#endif

__attribute__((visibility("default"))) int32_t sendMessage(const FerrowOutgoingMessage* message) {
  if (!message || !message->name) return 1;
  std::string own, bus;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gClient) return 2;
    own = gClient->name + kSocketSuffix;
    bus = gClient->bus;
  }
  std::string body = message->name;
  body.push_back('\0');
  body += message->data ? message->data : "";
  body.push_back('\0');
  body += message->sender ? message->sender : "";
  body.push_back('\0');
  const uint32_t size = static_cast<uint32_t>(body.size());
  const std::string frame = std::string(reinterpret_cast<const char*>(&size), sizeof size) + body;
  DIR* folder = ::opendir(bus.c_str());
  if (!folder) return 3;
  std::vector<std::string> peers;
  while (dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == own || name.size() <= std::strlen(kSocketSuffix) ||
        name.compare(name.size() - std::strlen(kSocketSuffix), std::string::npos, kSocketSuffix) != 0)
      continue;
    peers.push_back(bus + "/" + name);
  }
  ::closedir(folder);
  for (const std::string& peer : peers) deliver(peer, frame);
  return 0;
}

}  // extern "C"

// The download engine's reading of a hostile server's answer: the input is everything a local
// server on 127.0.0.1 sends back to each request (status line, header fields, body), and the
// engine's number readers then take the fields that carry numbers. The server is also the
// proxy of every request, so no redirect the answer asks for can leave the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "download/engine/file/engine_file_utils.h"
#include "download/engine/net/curl_transfer.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kMaxWaits = 8;
constexpr const char* kNumberFields[] = {"Content-Length", "Content-Range", "Retry-After", "Age"};

// A listening socket on 127.0.0.1 that answers every connection with the current input.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

  // Serves answer to every connection until stop().
  void start(const std::string& answer) {
    stop_ = false;
    thread_ = std::thread([this, answer] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        readRequest(client);
        for (size_t sent = 0; sent < answer.size();) {
          const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
      }
    });
  }
  void stop() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Reads until the end of the request head (or a pause), so the answer follows the request.
  static void readRequest(int client) {
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) return;
      const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      head.append(chunk, static_cast<size_t>(n));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void readNumbers(const std::string& text) {
  uint64_t value = 0;
  if (zure::parseUnsigned(text, value)) {
    // An accepted number reads back as its own digits: nothing wrapped.
    const size_t first = text.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : text.substr(first);
    if (!text.empty() && std::to_string(value) != digits) std::abort();
  }
  zure::textToInteger(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The proxy below takes every request; nothing from the environment may send one elsewhere.
  for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratch();
  static LoopbackServer server;
  const std::string input = fuzz::text(data, size);
  readNumbers(input);

  server.start(input);
  const std::string local = "http://127.0.0.1:" + std::to_string(server.port());
  for (bool head : {true, false}) {
    zure::CurlTransfer transfer;
    zure::TransferRequest request;
    request.url = local + "/file.bin";
    request.head = head;
    request.proxy = local;
    request.noProxy = "127.0.0.2";
    request.headerLines = {"Range: bytes=0-1"};
    if (!transfer.open(request)) continue;
    uint8_t sink[4096];
    std::atomic<bool> cancelled{false};
    for (int wait = 0; wait < kMaxWaits; ++wait) {
      transfer.setSink(sink, sizeof sink);
      const zure::TransferEvent event = transfer.waitForEvent(1, cancelled);
      if (event != zure::TransferEvent::Data) break;
    }
    transfer.status();
    for (const auto& [name, value] : transfer.headers()) readNumbers(value);
    std::string value;
    for (const char* name : kNumberFields)
      if (transfer.headerValue(name, value)) readNumbers(value);
    transfer.close();
  }
  server.stop();
  return 0;
}

// A loopback proxy that asks for Basic credentials, for the walks behind a proxy: a request
// without "Proxy-Authorization: Basic base64(user:password)" gets 407; with it, a request for
// an http address on the loopback interface is passed on and its answer returned. Any other
// address is refused (403), and so is CONNECT (no tunnelling).
//
//   auth_proxy <user> <password>
//
// Prints its port on the first line of standard output, then runs until SIGTERM or SIGINT; it
// then lists every request on standard error, one a line: "<method> <address> auth=<none|right|
// wrong>".
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/test_http_server/test_http_server.h"

namespace {

// Headers that belong to one hop, never passed on.
bool hopByHop(const std::string& name) {
  static const char* const kHop[] = {"Connection",        "Keep-Alive", "Proxy-Authorization", "Proxy-Connection",
                                     "Transfer-Encoding", "TE",         "Trailer",             "Upgrade",
                                     "Content-Length"};
  for (const char* hop : kHop)
    if (strcasecmp(name.c_str(), hop) == 0) return true;
  return false;
}

// "http://host:port/path?query" on the loopback interface; false for anything else.
bool loopbackTarget(const std::string& target, std::string& host, int& port, std::string& pathAndQuery) {
  const std::string scheme = "http://";
  if (target.compare(0, scheme.size(), scheme) != 0) return false;
  const size_t slash = target.find('/', scheme.size());
  const std::string authority = target.substr(scheme.size(), slash - scheme.size());
  pathAndQuery = slash == std::string::npos ? "/" : target.substr(slash);
  const size_t colon = authority.rfind(':');
  host = colon == std::string::npos ? authority : authority.substr(0, colon);
  port = 80;
  if (colon != std::string::npos) {
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port = std::stoi(digits);
  }
  if (host == "[::1]") host = "::1";
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

test_http::Reply forward(const test_http::Request& request) {
  std::string host, pathAndQuery;
  int port = 0;
  if (request.method == "CONNECT" || !loopbackTarget(request.target, host, port, pathAndQuery))
    return test_http::reply(403, "this proxy reaches the loopback interface only");
  httplib::Client client(host, port);
  client.set_keep_alive(false);
  client.set_decompress(false);  // bodies pass as they came, with their Content-Encoding
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(300, 0);
  httplib::Request out;
  out.method = request.method;
  out.path = pathAndQuery;
  for (const auto& [name, value] : request.headers)
    if (!hopByHop(name)) out.headers.emplace(name, value);
  out.body = request.body;
  if (!out.body.empty()) out.headers.emplace("Content-Length", std::to_string(out.body.size()));
  const httplib::Result answer = client.send(out);
  if (!answer) return test_http::reply(502, "the address did not answer");
  test_http::Reply reply = test_http::reply(answer->status, answer->body);
  reply.contentType = answer->get_header_value("Content-Type");
  for (const auto& [name, value] : answer->headers) {
    if (hopByHop(name) || strcasecmp(name.c_str(), "Content-Type") == 0) continue;
    reply.headers.emplace_back(name, value);
  }
  if (request.method == "HEAD" && answer->has_header("Content-Length"))
    reply.headLength = std::stoull(answer->get_header_value("Content-Length"));
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: auth_proxy <user> <password>\n";
    return 2;
  }
  const std::string user = argv[1];
  const std::string password = argv[2];
  // The signals are taken by sigwait below, in this thread only: block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  test_http::TestHttpServer proxy;
  proxy.requireProxyAuth(user, password);
  proxy.setDefaultHandler(forward);
  if (!proxy.start()) {
    std::cerr << "auth_proxy: cannot listen on the loopback interface\n";
    return 1;
  }
  std::cout << proxy.port() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  proxy.stop();

  const std::string right = "Basic " + base64(user + ":" + password);
  for (const test_http::Request& request : proxy.requests()) {
    const std::string given = request.header("Proxy-Authorization");
    const char* auth = given.empty() ? "none" : given == right ? "right" : "wrong";
    std::cerr << request.method << " " << request.target << " auth=" << auth << "\n";
  }
  return 0;
}

// A loopback HTTP(S) server for tests: canned replies per path, status codes, gzip bodies,
// delays, HEAD, byte ranges, cut-off bodies and a proxy that asks for Basic credentials.
// It binds 127.0.0.1 on a free port and is started and stopped by the test that owns it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_http {

// What the server answers for a path.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain";
  // Extra response headers, sent as given (a "Content-Encoding" here is sent as it is,
  // so a corrupt "gzip" body can be served).
  std::vector<std::pair<std::string, std::string>> headers;
  // Send the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // Wait this long before answering; stop() cuts the wait short.
  int delayMs = 0;
  // Honour a single "Range: bytes=..." with 206 and "Content-Range" (416 when it is
  // outside the body); adds "Accept-Ranges: bytes". Without it a Range is ignored.
  bool ranges = false;
  // Announce the whole length but close the connection after this many body bytes.
  std::optional<size_t> cutAfter;
  // The length a HEAD answer announces (a HEAD has no body to measure).
  std::optional<size_t> headLength;
};

// A plain reply with this status and body.
inline Reply reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One request as the server received it.
struct Request {
  std::string method;
  std::string path;    // without the query; for a proxied request the path of its URL
  std::string target;  // the request line's target as sent (absolute form through the proxy)
  bool viaProxy = false;  // absolute-form target or CONNECT
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, its name matched without regard to case; "" when absent.
  std::string header(const std::string& name) const;
  // Whether the header is present, its name matched without regard to case.
  bool hasHeader(const std::string& name) const;
};

using Handler = std::function<Reply(const Request&)>;

// Validity of the self-signed certificate of startTls, in days from now.
struct TlsOptions {
  int notBeforeDays = -1;
  int notAfterDays = 30;
};

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Starts plain HTTP on 127.0.0.1 and a free port; true once it accepts connections.
  bool start();
  // Starts HTTPS with a new self-signed certificate for 127.0.0.1 (no client trusts it).
  bool startTls(const TlsOptions& options = {});
  // Stops accepting, cuts delays short and waits for the server thread. Safe to repeat.
  void stop();

  int port() const;
  // "http://127.0.0.1:<port>" (https for startTls).
  std::string url() const;
  // "127.0.0.1:<port>", e.g. for a proxy setting.
  std::string hostPort() const;

  // The reply for every method on exactly this path (query ignored).
  void setReply(const std::string& path, Reply reply);
  // A handler that builds the reply for this path from the request.
  void setHandler(const std::string& path, Handler handler);
  // The reply for paths without their own; 404 "not found" unless set.
  void setDefaultReply(Reply reply);
  // A handler that builds the reply for paths without their own.
  void setDefaultHandler(Handler handler);

  // Acts as a proxy: an absolute-form request or CONNECT without
  // "Proxy-Authorization: Basic base64(user:password)" gets 407 with
  // "Proxy-Authenticate: Basic". With it, an absolute-form request is answered from the
  // replies by its path; CONNECT is refused with 502 (no tunnelling).
  void requireProxyAuth(const std::string& user, const std::string& password);

  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;
  size_t requestCount() const;
  void clearRequests();

  struct Impl;

 private:
  bool startWith(bool tls, const TlsOptions& options);
  std::unique_ptr<Impl> impl_;
};

// gzip-compresses data (for expected bodies in tests).
std::string gzipCompress(const std::string& data);

}  // namespace test_http

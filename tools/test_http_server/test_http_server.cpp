#include "tools/test_http_server/test_http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_http {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// httplib compresses on its own when the client accepts gzip; the original header is kept
// under this name so that the recorded request shows what the client sent.
constexpr const char* kHiddenAcceptEncoding = "X-Test-Server-Accept-Encoding";

bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Owners of the OpenSSL objects of a self-signed certificate.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

bool makeSelfSigned(const TlsOptions& options, PkeyPtr& key, X509Ptr& cert) {
  key.reset(EVP_EC_gen("P-256"));
  cert.reset(X509_new());
  if (!key || !cert) return false;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.notAfterDays) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kLoopback), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) return false;
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  return X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
}

// Parses one "bytes=first-last", "bytes=first-" or "bytes=-suffix" against a body size.
// Returns false when the header is not a single byte range; satisfiable tells whether
// the range overlaps the body.
bool parseRange(const std::string& header, size_t size, size_t& first, size_t& last, bool& satisfiable) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return false;
  std::string set = header.substr(prefix.size());
  if (set.find(',') != std::string::npos) return false;
  size_t dash = set.find('-');
  if (dash == std::string::npos) return false;
  std::string a = set.substr(0, dash), b = set.substr(dash + 1);
  try {
    if (a.empty()) {
      if (b.empty()) return false;
      size_t suffix = std::stoull(b);
      satisfiable = suffix > 0 && size > 0;
      first = size > suffix ? size - suffix : 0;
      last = size ? size - 1 : 0;
      return true;
    }
    first = std::stoull(a);
    last = b.empty() ? (size ? size - 1 : 0) : std::stoull(b);
  } catch (const std::exception&) {
    return false;
  }
  if (last < first) return false;
  satisfiable = first < size;
  last = std::min(last, size ? size - 1 : 0);
  return true;
}

}  // namespace

std::string gzipCompress(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equalsNoCase(key, name)) return value;
  return {};
}

bool Request::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); });
}

struct TestHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;

  mutable std::mutex mutex;
  std::condition_variable stopCv;
  bool stopping = false;
  std::map<std::string, Handler> handlers;
  Handler defaultHandler = [](const Request&) { return reply(404, "not found"); };
  std::optional<std::string> proxyAuthorization;  // expected "Basic ..." value
  std::vector<Request> requests;

  Request record(const httplib::Request& in) {
    Request r;
    r.method = in.method;
    r.target = in.target;
    r.path = in.path;
    if (in.method == "CONNECT") {
      r.viaProxy = true;
    } else if (r.path.rfind("http://", 0) == 0 || r.path.rfind("https://", 0) == 0) {
      r.viaProxy = true;
      size_t slash = r.path.find('/', r.path.find("//") + 2);
      r.path = slash == std::string::npos ? "/" : r.path.substr(slash);
    }
    for (const auto& [key, value] : in.headers)
      r.headers.emplace_back(key == kHiddenAcceptEncoding ? "Accept-Encoding" : key, value);
    r.body = in.body;
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(r);
    return r;
  }

  void waitDelay(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
  }

  Reply replyFor(const Request& r) {
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (r.viaProxy && proxyAuthorization && r.header("Proxy-Authorization") != *proxyAuthorization) {
        Reply challenge = reply(407, "proxy authentication required");
        challenge.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"test proxy\"");
        return challenge;
      }
      if (r.method == "CONNECT") return reply(502, "no tunnelling");
      auto it = handlers.find(r.path);
      handler = it == handlers.end() ? defaultHandler : it->second;
    }
    return handler(r);
  }

  void answer(const httplib::Request& in, httplib::Response& out) {
    Request r = record(in);
    const Reply reply = replyFor(r);
    if (reply.delayMs > 0) waitDelay(reply.delayMs);

    std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
    out.status = reply.status;
    for (const auto& [key, value] : reply.headers) out.set_header(key, value);
    if (reply.gzip) out.set_header("Content-Encoding", "gzip");

    if (reply.ranges) {
      out.set_header("Accept-Ranges", "bytes");
      size_t first = 0, last = 0;
      bool satisfiable = false;
      if (r.hasHeader("Range") && parseRange(r.header("Range"), body.size(), first, last, satisfiable)) {
        if (!satisfiable) {
          out.status = 416;
          out.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
          body.clear();
        } else {
          out.status = 206;
          out.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(body.size()));
          body = body.substr(first, last - first + 1);
        }
      }
    }

    // A HEAD answer announces the length it was given, with no body to measure it by.
    if (reply.headLength && in.method == "HEAD") {
      out.set_content_provider(*reply.headLength, reply.contentType,
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (reply.cutAfter && in.method != "HEAD") {
      auto shared = std::make_shared<std::string>(std::move(body));
      size_t cut = std::min(*reply.cutAfter, shared->size());
      out.set_content_provider(shared->size(), reply.contentType,
                               [shared, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(shared->data() + offset, cut - offset);
                                 return false;  // drops the connection short of the announced length
                               });
      return;
    }
    out.set_content(body, reply.contentType);
  }

  // Runs before httplib reads a body: hides what would make httplib alter the reply on its
  // own (ranges, compression) and answers requests that carry no body at once, which also
  // covers CONNECT and a POST without "Content-Length".
  httplib::Server::HandlerResponse preRoute(const httplib::Request& constIn, httplib::Response& out) {
    // The object is the server's own mutable request; only the const view is passed here.
    auto& in = const_cast<httplib::Request&>(constIn);
    in.ranges.clear();
    auto enc = in.headers.find("Accept-Encoding");
    if (enc != in.headers.end()) {
      std::string value = enc->second;
      in.headers.erase(enc);
      in.headers.emplace(kHiddenAcceptEncoding, value);
    }
    bool hasBody = in.has_header("Transfer-Encoding") || in.get_header_value<uint64_t>("Content-Length") > 0;
    if (hasBody) return httplib::Server::HandlerResponse::Unhandled;
    answer(in, out);
    return httplib::Server::HandlerResponse::Handled;
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_unique<Impl>()) {}

TestHttpServer::~TestHttpServer() { stop(); }

bool TestHttpServer::start() { return startWith(false, {}); }

bool TestHttpServer::startTls(const TlsOptions& options) { return startWith(true, options); }

bool TestHttpServer::startWith(bool tls, const TlsOptions& options) {
  if (impl_->server) return false;
  if (tls) {
    PkeyPtr key;
    X509Ptr cert;
    if (!makeSelfSigned(options, key, cert)) return false;
    impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) {
    impl_->server.reset();
    return false;
  }
  impl_->tls = tls;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = false;
  }
  httplib::Server& s = *impl_->server;
  Impl* impl = impl_.get();
  // One request per connection, so that stop() never waits on an idle keep-alive.
  s.set_keep_alive_max_count(1);
  s.set_read_timeout(2, 0);
  s.set_pre_routing_handler([impl](const httplib::Request& in, httplib::Response& out) {
    return impl->preRoute(in, out);
  });
  auto handler = [impl](const httplib::Request& in, httplib::Response& out) { impl->answer(in, out); };
  const std::string any = ".*";
  s.Get(any, handler).Post(any, handler).Put(any, handler).Patch(any, handler).Delete(any, handler).Options(
      any, handler);

  impl_->port = s.bind_to_any_port(kLoopback);
  if (impl_->port <= 0) {
    impl_->server.reset();
    return false;
  }
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  for (int i = 0; i < 2000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s.is_running()) {
    stop();
    return false;
  }
  return true;
}

void TestHttpServer::stop() {
  if (!impl_->server) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
  impl_->port = 0;
}

int TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url() const {
  return std::string(impl_->tls ? "https://" : "http://") + hostPort();
}

std::string TestHttpServer::hostPort() const { return std::string(kLoopback) + ":" + std::to_string(impl_->port); }

void TestHttpServer::setReply(const std::string& path, Reply reply) {
  setHandler(path, [reply = std::move(reply)](const Request&) { return reply; });
}

void TestHttpServer::setHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handlers[path] = std::move(handler);
}

void TestHttpServer::setDefaultReply(Reply reply) {
  setDefaultHandler([reply = std::move(reply)](const Request&) { return reply; });
}

void TestHttpServer::setDefaultHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->defaultHandler = std::move(handler);
}

void TestHttpServer::requireProxyAuth(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->proxyAuthorization = "Basic " + base64(user + ":" + password);
}

std::vector<Request> TestHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

size_t TestHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests.size();
}

void TestHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace test_http

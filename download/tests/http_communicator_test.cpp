/*
 * Exercises HttpCommunicator against a local test server, together with the pure mappings it
 * relies on: HTTP status to error type, curl result to stream error, stream error to engine error,
 * URL building and proxy account splitting. A communicator is first given a session and settings
 * (built here by Endpoint). It then makes either one getRemoteFileSize HEAD, or an
 * initHttpDownload call followed by downloadRemainingData read steps until a final result, and
 * getLastError reports the outcome. ScriptedServer supplies wire behaviour the test server cannot.
 * Tests that reach the retry or dropped-connection paths install a FakeClock for their scope.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "compat/platform/clock.h"
#include "download/engine/errors/backoff_policy.h"
#include "download/engine/net/curl_transfer.h"
#include "download/engine/net/http_communicator.h"
#include "download/engine/net/stream_error_map.h"
#include "download/tests/http_test_support.h"
#include "foundation/strings/base64.h"
#include "tools/test_http_server/test_http_server.h"

namespace zure {

// Reaches the stream-error mapping, which the communicator otherwise applies only to live failures.
struct HttpCommunicatorTestAccess {
  // The mapped error is read back through getLastError, so it is observed the same way a live
  // failure's would be.
  static EngineError mapStreamError(HttpCommunicator& communicator, int64_t domain, int64_t code) {
    communicator.handleStreamError(domain, code);
    return communicator.getLastError();
  }
};

namespace {

using test::Endpoint;
using test::readAll;
using test_http::Reply;
using test_http::TestHttpServer;

// Deterministic filler, so any lost, repeated or misplaced byte fails a comparison. i*7 walks all
// 26 letters every 26 bytes ('a', 'h', 'o', ...), and i/251 shifts that walk by one letter every
// 251 bytes, so slices from different offsets rarely match each other.
std::string patternBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// A normal reply with one extra response header appended after the ones reply() builds.
Reply withHeader(int status, std::string body, const std::string& name, const std::string& value) {
  Reply r = test_http::reply(status, std::move(body));
  r.headers.emplace_back(name, value);
  return r;
}

class HttpCommunicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libcurl honours proxy variables from the environment. Clearing them keeps requests going
    // straight to the local server, and it also undoes the http_proxy that the proxy test sets and
    // leaves behind.
    test::clearProxyEnvironment();
    ASSERT_TRUE(server_.start());
  }
  std::string url(const std::string& path) const { return server_.url() + "/" + path; }
  // HEAD and GET requests reach the same recorded list, so tests filter by method before counting.
  std::vector<test_http::Request> requestsFor(const std::string& method) const {
    std::vector<test_http::Request> out;
    for (const auto& r : server_.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  TestHttpServer server_;
};

// 1xx, 2xx, 304 and 412 count as success in every mode. In the table below, single-stream mode
// alters only 408, 429, 503 and 504, turning them into 13, and no-retry mode turns those same four
// into 5; with both switches on, no-retry wins. Example: 503 gives 12, 13, 5, 5 across the four
// modes. The other statuses keep one value in every mode.
TEST(HttpStatusMapTest, StatusesMapByModeAsSpecified) {
  for (int status : {100, 200, 201, 204, 206, 304, 412})
    for (bool single : {false, true})
      for (bool noRetry : {false, true}) EXPECT_EQ(errorTypeForHttpStatus(status, single, noRetry), 0) << status;

  struct Case {
    int status;
    int32_t neither;   // neither switch
    int32_t single;    // single stream only
    int32_t noRetry;   // no-retry only
    int32_t both;
  };
  const Case cases[] = {
      {401, 10, 10, 10, 10}, {404, 6, 6, 6, 6},     {407, 11, 11, 11, 11}, {408, 9, 13, 5, 5},
      {429, 5, 13, 5, 5},    {503, 12, 13, 5, 5},   {504, 12, 13, 5, 5},   {400, 5, 5, 5, 5},
      {416, 5, 5, 5, 5},     {500, 5, 5, 5, 5},     {207, 5, 5, 5, 5},     {302, 5, 5, 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorTypeForHttpStatus(c.status, false, false), c.neither) << c.status;
    EXPECT_EQ(errorTypeForHttpStatus(c.status, true, false), c.single) << c.status;
    EXPECT_EQ(errorTypeForHttpStatus(c.status, false, true), c.noRetry) << c.status;
    EXPECT_EQ(errorTypeForHttpStatus(c.status, true, true), c.both) << c.status;
  }
}

// The port is dropped only when it is the default of the URL's own scheme, so https with 80 keeps
// it. Spaces and non-ASCII bytes become %XX, existing escapes stay as they are, and a '%' not
// followed by two hex digits is escaped to %25. Without urlIsEncoded, %2B is decoded to '+'; with
// it, %2B is sent unchanged.
TEST(HttpUrlTest, PortsAndEscaping) {
  struct Case {
    const char* url;
    bool encoded;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h.example:443/p/f.bin", false, "https://h.example/p/f.bin"},
      {"http://h.example:80/p/f.bin", false, "http://h.example/p/f.bin"},
      {"http://h.example:8080/p/f.bin", false, "http://h.example:8080/p/f.bin"},
      {"https://h.example:80/f", false, "https://h.example:80/f"},
      {"http://h.example/dir/a b.bin", false, "http://h.example/dir/a%20b.bin"},
      {"http://h.example/dir/a%20b.bin", false, "http://h.example/dir/a%20b.bin"},
      {"http://h.example/dir/a%2Bb.bin", false, "http://h.example/dir/a+b.bin"},
      {"http://h.example/dir/a%2Bb.bin", true, "http://h.example/dir/a%2Bb.bin"},
      {"http://h.example/d/\xc3\xa9.bin?x=1", false, "http://h.example/d/%C3%A9.bin?x=1"},
      {"http://h.example/100%.bin", false, "http://h.example/100%25.bin"},
  };
  for (const Case& c : cases) {
    DownloadPreferences preferences;
    preferences.urlIsEncoded = c.encoded;
    Endpoint endpoint(c.url, preferences);
    ASSERT_TRUE(endpoint.ok) << c.url;
    EXPECT_EQ(buildUrl(endpoint.settings, "", ""), c.expected) << c.url;
  }
  Endpoint endpoint("http://h.example:81/f");
  // The host and path arguments replace those of the settings, while the port 81 still comes from
  // the settings.
  EXPECT_EQ(buildUrl(endpoint.settings, "other", "x/y"), "http://other:81/x/y");
}

TEST(HttpProxyAccountTest, DomainIsTextBeforeFirstBackslash) {
  // Only the first backslash splits the name, so later ones stay in the user part. A name without
  // a backslash has an empty domain.
  ProxyAccount withDomain = splitProxyUserName("DOM\\user\\x");
  EXPECT_EQ(withDomain.domain, "DOM");
  EXPECT_EQ(withDomain.user, "user\\x");
  ProxyAccount plain = splitProxyUserName("user");
  EXPECT_EQ(plain.domain, "");
  EXPECT_EQ(plain.user, "user");
}

// Each row is checked in two stages: streamErrorFromCurl picks a domain and code from the curl
// result and the OS error number, and the communicator then turns that pair into an engine error.
// The same curl code can split on errno. A failed connect with ECONNREFUSED is a connection error,
// while with ENETUNREACH it is an unreachable server.
TEST(HttpStreamErrorTest, TransferResultsMapToEngineErrors) {
  compat::FakeClock clock;  // the dropped-connection pause
  compat::ScopedClock scoped(&clock);
  struct Case {
    int curlCode;
    long osErrno;
    int32_t domain;
    int64_t code;
    int32_t type;
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, STREAM_DOMAIN_NETDB, 8, ERROR_HTTP_SERVER_UNREACHABLE},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, STREAM_DOMAIN_NETDB, 8, ERROR_HTTP_SERVER_UNREACHABLE},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, STREAM_DOMAIN_POSIX, 61, ERROR_HTTP_CONNECTION_ERR},
      {CURLE_COULDNT_CONNECT, ENETRESET, STREAM_DOMAIN_POSIX, 52, ERROR_HTTP_CONNECTION_ERR},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, STREAM_DOMAIN_POSIX, 51, ERROR_HTTP_SERVER_UNREACHABLE},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, STREAM_DOMAIN_POSIX, 65, ERROR_HTTP_SERVER_UNREACHABLE},
      {CURLE_OPERATION_TIMEDOUT, 0, STREAM_DOMAIN_POSIX, 60, http_timeout_error},
      {CURLE_RECV_ERROR, ETIMEDOUT, STREAM_DOMAIN_POSIX, 60, http_timeout_error},
      {CURLE_RECV_ERROR, ECONNRESET, STREAM_DOMAIN_HTTP, -4, ERROR_HTTP_CONNECTION_ERR},
      {CURLE_SEND_ERROR, EPIPE, STREAM_DOMAIN_HTTP, -4, ERROR_HTTP_CONNECTION_ERR},
      {CURLE_PARTIAL_FILE, 0, STREAM_DOMAIN_HTTP, -4, ERROR_HTTP_CONNECTION_ERR},
      {CURLE_GOT_NOTHING, 0, STREAM_DOMAIN_HTTP, -4, ERROR_HTTP_CONNECTION_ERR},
      {CURLE_WEIRD_SERVER_REPLY, 0, STREAM_DOMAIN_HTTP, -1, ERROR_HTTP_BAD_RESPONSE},
      {CURLE_TOO_MANY_REDIRECTS, 0, STREAM_DOMAIN_HTTP, -2, ERROR_HTTP_REDIRECT_LOOP},
      {CURLE_URL_MALFORMAT, 0, STREAM_DOMAIN_HTTP, -3, ERROR_HTTP_NOT_FOUND},
      {CURLE_PROXY, 0, STREAM_DOMAIN_HTTP, -2094, ERROR_HTTP_SERVER_UNREACHABLE},
      {CURLE_AUTH_ERROR, 0, STREAM_DOMAIN_HTTP, -1000, ERROR_HTTP_AUTHENTICATION},
      {CURLE_PEER_FAILED_VERIFICATION, 0, STREAM_DOMAIN_SSL, STREAM_TLS_HOST_MISMATCH, ERROR_HTTP_FATAL},
      {CURLE_SSL_CONNECT_ERROR, 0, STREAM_DOMAIN_SSL, STREAM_TLS_HANDSHAKE_FAILED, ERROR_HTTP_FATAL},
      {CURLE_OUT_OF_MEMORY, 0, STREAM_DOMAIN_CUSTOM, CURLE_OUT_OF_MEMORY, ERROR_HTTP_FATAL},
  };
  for (const Case& c : cases) {
    StreamError error = streamErrorFromCurl(c.curlCode, c.osErrno, 0);
    EXPECT_EQ(error.domain, c.domain) << c.curlCode;
    EXPECT_EQ(error.code, c.code) << c.curlCode;
    HttpCommunicator communicator;
    EngineError engine = HttpCommunicatorTestAccess::mapStreamError(communicator, error.domain, error.code);
    EXPECT_EQ(engine.errorType, c.type) << c.curlCode;
    // The stream code passes through unchanged as the engine error code.
    EXPECT_EQ(engine.errorCode, c.code) << c.curlCode;
  }
  // The third argument is the certificate verification result. A self-signed leaf turns a
  // handshake failure into the unknown-root code.
  EXPECT_EQ(streamErrorFromCurl(CURLE_SSL_CONNECT_ERROR, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT).code,
            STREAM_TLS_UNKNOWN_ROOT);
}


// Codes the table does not know fall back to a generic message within the HTTP and NETDB domains.
// The MACH and NONE domains still give type 5, and their message is not checked.
TEST(HttpStreamErrorTest, MessagesOfTheStreamErrorTable) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  struct Case {
    int32_t domain;
    int64_t code;
    int32_t type;
    const char* message;
  };
  const Case cases[] = {
      {STREAM_DOMAIN_HTTP, -2094, 7, "http 2094 error (http proxy may be set)"},
      {STREAM_DOMAIN_HTTP, -1002, 10, "The password was in a format not suitable for applying to the request."},
      {STREAM_DOMAIN_HTTP, -1001, 10, "The username was in a format not suitable for applying to the request."},
      {STREAM_DOMAIN_HTTP, -4, 8, "Connection Dropped"},
      {STREAM_DOMAIN_HTTP, -3, 6, "Could not retreive url for request/response."},
      {STREAM_DOMAIN_HTTP, -77, 17, "An unknown error has occured."},
      {STREAM_DOMAIN_POSIX, 61, 8, "Connection refused"},
      {STREAM_DOMAIN_POSIX, 60, 9, "Connection timed out"},
      {STREAM_DOMAIN_POSIX, 54, 7, "Connection reset by peer"},
      {STREAM_DOMAIN_NETDB, 8, 7, "Network unavailable."},
      {STREAM_DOMAIN_NETDB, 2, 5, "An unknown error has occured."},
      {STREAM_DOMAIN_MACH, 3, 5, nullptr},
      {STREAM_DOMAIN_NONE, 0, 5, nullptr},
  };
  for (const Case& c : cases) {
    HttpCommunicator communicator;
    EngineError error = HttpCommunicatorTestAccess::mapStreamError(communicator, c.domain, c.code);
    EXPECT_EQ(error.errorType, c.type) << c.domain << "/" << c.code;
    if (c.message) {
      EXPECT_EQ(error.message, c.message) << c.domain << "/" << c.code;
    }
  }
}

// The size comes from the HEAD's Content-Length, even though no body is sent. The lookup with a
// lowercase name finds the ETag header, and a configured User-Agent replaces the default one on
// the wire.
TEST_F(HttpCommunicatorTest, HeadGivesSizeEtagAndSendsConfiguredHeaders) {
  server_.setReply("/dir/file.bin", withHeader(200, patternBody(5000), "ETag", "\"abc\""));
  DownloadPreferences preferences;
  preferences.headers = {{"X-One", "1"}, {"User-Agent", "Override"}};
  Endpoint endpoint(url("dir/file.bin"), preferences);
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  uint64_t size = 0;
  ASSERT_TRUE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(size, 5000u);
  std::string etag;
  communicator.getResponseHeaderValue("etag", etag);
  EXPECT_EQ(etag, "\"abc\"");
  auto heads = requestsFor("HEAD");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].path, "/dir/file.bin");
  EXPECT_EQ(heads[0].header("X-One"), "1");
  EXPECT_EQ(heads[0].header("User-Agent"), "Override");
}

TEST_F(HttpCommunicatorTest, HeadUsesTheHeadUrlPathAndNeedsInitialisation) {
  server_.setReply("/size/of/it", test_http::reply(200, "12345"));
  FileDownloadInput input;
  input.serverFullPath = url("real/file.bin");
  input.serverFullPathForHeadCall = url("size/of/it");
  FileDownloadSettings settings;
  HttpSession session;
  DleErrorInfo error;
  ASSERT_TRUE(initializeFileSettings(input, settings, session, error));

  HttpCommunicator communicator;
  uint64_t size = 0;
  // Before initialize, both the size query and the ranged start fail with a not-initialised error.
  EXPECT_FALSE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(communicator.getLastError().errorType, ERROR_NOT_INITIALIZED);
  EXPECT_FALSE(communicator.initHttpDownload(0, 1));
  EXPECT_EQ(communicator.getLastError().errorType, ERROR_NOT_INITIALIZED);

  communicator.initialize(&session, &settings);
  // The HEAD goes to the separate head-call path, so the size 5 is the length of that reply, not
  // of the real file.
  ASSERT_TRUE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(requestsFor("HEAD").at(0).path, "/size/of/it");
}

TEST_F(HttpCommunicatorTest, UrlIsEscapedOnceOnTheWire) {
  server_.setDefaultReply(test_http::reply(200, "x"));
  struct Case {
    const char* path;
    bool encoded;
    const char* target;
  };
  const Case cases[] = {{"dir/a b.bin", false, "/dir/a%20b.bin"},
                        {"dir/a%20b.bin", false, "/dir/a%20b.bin"},
                        {"dir/a%2Bb.bin", true, "/dir/a%2Bb.bin"}};
  for (const Case& c : cases) {
    server_.clearRequests();
    DownloadPreferences preferences;
    preferences.urlIsEncoded = c.encoded;
    Endpoint endpoint(url(c.path), preferences);
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    uint64_t size = 0;
    ASSERT_TRUE(communicator.getRemoteFileSize(size)) << c.path;
    // The escaping seen in buildUrl reaches the request target once: a space is escaped, and an
    // escape already present is not escaped again.
    EXPECT_EQ(server_.requests().at(0).target, c.target);
  }
}

TEST_F(HttpCommunicatorTest, ReadStepsDeliverAtMostTheMaximumAndTheWholeBody) {
  const std::string body = patternBody(300000);
  server_.setReply("/f.bin", test_http::reply(200, body));
  Endpoint endpoint(url("f.bin"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
  // The second start issues no new request; only one GET is counted below.
  EXPECT_TRUE(communicator.initHttpDownloadForWholeFile());  // a second start does nothing
  std::string got;
  size_t largest = 0;
  // Each step delivers at most the given 1000 bytes. The steps go on until the whole 300000-byte
  // body is joined, and then the data-complete result is returned.
  EXPECT_EQ(readAll(communicator, got, 1000, &largest), HTTP_DATA_COMPLETE);
  EXPECT_LE(largest, 1000u);
  EXPECT_EQ(got, body);
  EXPECT_EQ(requestsFor("GET").size(), 1u);
  uint64_t count = 7;
  char byte = 0;
  EXPECT_EQ(communicator.downloadRemainingData(&byte, count, 1), HTTP_READ_FAILED);  // the stream is closed
}

TEST_F(HttpCommunicatorTest, RangedGetSendsRangeAndDeliversThatPart) {
  const std::string body = patternBody(100000);
  Reply r = test_http::reply(200, body);
  r.ranges = true;
  server_.setReply("/f.bin", r);
  Endpoint endpoint(url("f.bin"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  // The range is inclusive, so 1000..70999 is 70000 bytes, matching the substring below.
  ASSERT_TRUE(communicator.initHttpDownload(1000, 70999));
  std::string got;
  EXPECT_EQ(readAll(communicator, got, 1 << 20), HTTP_DATA_COMPLETE);
  EXPECT_EQ(got, body.substr(1000, 70000));
  EXPECT_EQ(communicator.lastStatusCode(), 206);
  EXPECT_EQ(requestsFor("GET").at(0).header("Range"), "bytes=1000-70999");
}

// 412 finishes with no error, as the status map makes it a success. A Retry-After value is
// recorded only in single-stream mode: 30 is within the default limit of 60 and gives a backoff,
// while 61 and -1 make the error fatal. Without single-stream mode, 503 is intermittent and
// carries 0. Whenever there is an error, its code is the HTTP status.
TEST_F(HttpCommunicatorTest, ErrorStatusesBecomeEngineErrorsWithRetryAfter) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  server_.setReply("/ok412", test_http::reply(412, "body"));
  server_.setReply("/bad", test_http::reply(400, "no"));
  server_.setReply("/missing", test_http::reply(404, ""));
  server_.setReply("/busy30", withHeader(503, "busy", "Retry-After", "30"));
  server_.setReply("/busy61", withHeader(503, "busy", "Retry-After", "61"));
  server_.setReply("/busyneg", withHeader(503, "busy", "Retry-After", "-1"));
  struct Case {
    const char* path;
    bool single;
    int32_t result;
    int32_t type;
    int64_t retryAfter;
  };
  const Case cases[] = {
      {"ok412", false, HTTP_DATA_COMPLETE, ERROR_NONE, 0},
      {"bad", false, HTTP_READ_FAILED, ERROR_HTTP_FATAL, 0},
      {"missing", false, HTTP_READ_FAILED, ERROR_HTTP_NOT_FOUND, 0},
      {"busy30", false, HTTP_READ_FAILED, ERROR_HTTP_INTERMITTENT, 0},
      {"busy30", true, HTTP_READ_FAILED, http_backoff_error, 30},
      {"busy61", true, HTTP_READ_FAILED, ERROR_HTTP_FATAL, 61},
      {"busyneg", true, HTTP_READ_FAILED, ERROR_HTTP_FATAL, -1},
  };
  for (const Case& c : cases) {
    Endpoint endpoint(url(c.path));
    endpoint.settings.isSingleStreamFileDownload = c.single;
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
    std::string got;
    EXPECT_EQ(readAll(communicator, got, 4096), c.result) << c.path;
    EngineError error = communicator.getLastError();
    EXPECT_EQ(error.errorType, c.type) << c.path;
    EXPECT_EQ(error.retryAfterSeconds, c.retryAfter) << c.path;
    if (c.type != ERROR_NONE) {
      EXPECT_EQ(error.errorCode, communicator.lastStatusCode()) << c.path;
    }
  }
}

TEST_F(HttpCommunicatorTest, BodyCutShortIsADroppedConnection) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  Reply r = test_http::reply(200, patternBody(200000));
  // The server sends 50000 of the 200000 announced bytes and closes, so the read ends as a dropped
  // connection rather than as a short success.
  r.cutAfter = 50000;
  server_.setReply("/cut", r);
  Endpoint endpoint(url("cut"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
  std::string got;
  EXPECT_EQ(readAll(communicator, got, 1 << 20), HTTP_READ_FAILED);
  EXPECT_LE(got.size(), 50000u);
  EXPECT_EQ(communicator.getLastError().errorType, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_EQ(communicator.getLastError().message, "Connection Dropped");
}

TEST_F(HttpCommunicatorTest, RefusedConnectionIsAConnectionError) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 lets the OS pick a free loopback port, and getsockname reads back which one it
  // chose.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);  // nothing listens on this port now
  Endpoint endpoint("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/f.bin");
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  uint64_t size = 0;
  EXPECT_FALSE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(communicator.getLastError().errorType, ERROR_HTTP_CONNECTION_ERR);
  EXPECT_EQ(communicator.getLastError().errorCode, STREAM_POSIX_CONNECTION_REFUSED);
}

TEST(HttpTlsTest, UntrustedPeerIsRefused) {
  test::clearProxyEnvironment();
  TestHttpServer server;
  // The TLS server's certificate is not one the client accepts. The handshake fails before any
  // request line is sent, which is why the server counts 0 requests and the error is fatal.
  ASSERT_TRUE(server.startTls());
  server.setDefaultReply(test_http::reply(200, "secret"));
  Endpoint endpoint(server.url() + "/f.bin");
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  uint64_t size = 0;
  EXPECT_FALSE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(communicator.getLastError().errorType, ERROR_HTTP_FATAL);
  EXPECT_EQ(server.requestCount(), 0u);
}

// For a 1000-byte file the probe asks for the last two bytes, 998-999. Only a 206 carrying exactly
// those 2 bytes passes: a full 200 reply fails, and so does a 206 with 3 bytes.
TEST_F(HttpCommunicatorTest, ByteRangeTestAcceptsOnly206WithLengthTwo) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  const std::string body = patternBody(1000);
  Reply ranged = test_http::reply(200, body);
  ranged.ranges = true;
  server_.setReply("/ranged", ranged);
  server_.setReply("/ignores", test_http::reply(200, body));
  server_.setHandler("/three", [](const test_http::Request& r) {
    return r.method == "HEAD" ? test_http::reply(200, "0123456789") : test_http::reply(206, "abc");
  });
  struct Case {
    const char* path;
    bool expected;
  };
  for (const Case& c : {Case{"ranged", true}, Case{"ignores", false}, Case{"three", false}}) {
    server_.clearRequests();
    Endpoint endpoint(url(c.path));
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    EXPECT_EQ(communicator.checkByteRangeAcceptanceByServer(1000, true), c.expected) << c.path;
    ASSERT_EQ(requestsFor("GET").size(), 1u) << c.path;
    EXPECT_EQ(requestsFor("GET")[0].header("Range"), "bytes=998-999");
  }
}

TEST_F(HttpCommunicatorTest, ByteRangeTestOfOneByteFileNeedsNoGet) {
  server_.setReply("/one", test_http::reply(200, "z"));
  Endpoint endpoint(url("one"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  // A 1-byte file has no two-byte range to ask for, so the probe passes after the HEAD alone.
  EXPECT_TRUE(communicator.checkByteRangeAcceptanceByServer(1, true));
  EXPECT_EQ(requestsFor("HEAD").size(), 1u);
  EXPECT_EQ(requestsFor("GET").size(), 0u);
}

TEST_F(HttpCommunicatorTest, ByteRangeTestRetriesIntermittentFailuresFiveTimesAtMost) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  server_.setHandler("/flaky", [](const test_http::Request& r) {
    return r.method == "HEAD" ? test_http::reply(200, "0123456789") : test_http::reply(503, "busy");
  });
  server_.setHandler("/gone", [](const test_http::Request& r) {
    return r.method == "HEAD" ? test_http::reply(200, "0123456789") : test_http::reply(404, "");
  });
  struct Case {
    const char* path;
    size_t gets;
  };
  // A 503 is retried until 5 GETs have been made, all under the installed clock. A 404 stops after
  // its one GET.
  for (const Case& c : {Case{"flaky", 5}, Case{"gone", 1}}) {
    server_.clearRequests();
    Endpoint endpoint(url(c.path));
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    EXPECT_FALSE(communicator.checkByteRangeAcceptanceByServer(10, true)) << c.path;
    EXPECT_EQ(requestsFor("GET").size(), c.gets) << c.path;
  }
}

// http_proxy points at the test server, so every request goes to it as a proxy, and it answers 407
// until valid credentials arrive. The first request carries no credentials. The next one sends
// Basic credentials built from the user part alone, since splitProxyUserName drops the domain. A
// wrong password ends as a proxy authentication error after three requests.
TEST_F(HttpCommunicatorTest, ProxyCredentialsAreSentAfterA407WithoutTheDomain) {
  server_.requireProxyAuth("user", "pw");
  server_.setReply("/f.bin", test_http::reply(200, "payload"));
  ::setenv("http_proxy", server_.url().c_str(), 1);
  struct Case {
    const char* user;
    const char* password;
    bool succeeds;
  };
  for (const Case& c : {Case{"DOM\\user", "pw", true}, Case{"user", "pw", true}, Case{"user", "wrong", false}}) {
    server_.clearRequests();
    DownloadPreferences preferences;
    preferences.proxyUserName = c.user;
    preferences.proxyPassword = c.password;
    // The file's host is never reached: the proxy answers.
    Endpoint endpoint("http://127.0.0.1:9/f.bin", preferences);
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
    std::string got;
    int32_t result = readAll(communicator, got, 4096);
    auto requests = server_.requests();
    ASSERT_GE(requests.size(), 2u) << c.user;
    EXPECT_FALSE(requests[0].hasHeader("Proxy-Authorization"));
    std::string credentials = std::string("user:") + c.password;
    std::string expected = "Basic ";
    utilEncodeDataInBase64(reinterpret_cast<const unsigned char*>(credentials.data()),
                           static_cast<int32_t>(credentials.size()), expected);
    EXPECT_EQ(requests[1].header("Proxy-Authorization"), expected) << c.user;
    if (c.succeeds) {
      EXPECT_EQ(result, HTTP_DATA_COMPLETE) << c.user;
      EXPECT_EQ(got, "payload");
    } else {
      EXPECT_EQ(result, HTTP_READ_FAILED);
      EXPECT_EQ(communicator.getLastError().errorType, ERROR_HTTP_PROXY_AUTHENTICATION);
      EXPECT_EQ(requests.size(), 3u);  // the first try and two with credentials
    }
  }
}

TEST_F(HttpCommunicatorTest, CookiesOfOneResponseGoWithLaterRequests) {
  server_.setReply("/login", withHeader(200, "x", "Set-Cookie", "session=s1; Path=/"));
  server_.setReply("/f.bin", test_http::reply(200, "data"));
  {
    Endpoint endpoint(url("login"));
    // The first communicator and endpoint are gone before the second request is made. The cookie
    // still reaching that GET shows the cookie store outlives them both.
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    uint64_t size = 0;
    ASSERT_TRUE(communicator.getRemoteFileSize(size));
  }
  Endpoint endpoint(url("f.bin"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
  std::string got;
  EXPECT_EQ(readAll(communicator, got, 4096), HTTP_DATA_COMPLETE);
  EXPECT_NE(requestsFor("GET").at(0).header("Cookie").find("session=s1"), std::string::npos);
}

TEST_F(HttpCommunicatorTest, CancelFromAnotherThreadEndsTheReadStepFirst) {
  Reply slow = test_http::reply(200, "late");
  // With a 20 s delay on the reply, the reader thread stays inside a read step until it is
  // cancelled.
  slow.delayMs = 20000;
  server_.setReply("/slow", slow);
  Endpoint endpoint(url("slow"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
  std::atomic<bool> stepEnded{false};
  std::atomic<int32_t> result{-1};
  std::thread reader([&] {
    char buffer[64];
    uint64_t got = 0;
    int32_t r;
    do {
      r = communicator.downloadRemainingData(buffer, got, sizeof buffer);
    } while (r == HTTP_MORE_DATA_AVAILABLE);
    result = r;
    stepEnded = true;
  });
  while (server_.requestCount() == 0) std::this_thread::yield();
  // By now the server holds the request, so the cancel lands during a read step, not before the
  // request is sent. The step then fails while the last error stays ERROR_NONE, so a cancellation
  // is not reported as an error.
  EXPECT_TRUE(communicator.cancelAndClose());
  // The step in progress noticed the cancellation; what remains is leaving the loop.
  reader.join();
  EXPECT_TRUE(stepEnded.load());
  EXPECT_EQ(result.load(), HTTP_READ_FAILED);
  EXPECT_EQ(communicator.getLastError().errorType, ERROR_NONE);
  server_.stop();
}

// A server that answers every request on a connection with a fixed head, then sends the body
// `gapMs` apart in pieces of `piece` bytes: what a misbehaving server does on the wire, which
// the test server cannot be made to do. With `hangUp` it closes the connection as soon as the
// answer is sent.
class ScriptedServer {
 public:
  // The socket binds port 0 on loopback and reads back the port the OS chose, and serving starts
  // on a thread at once. Every connection gets the same head and body, whatever was asked for.
  ScriptedServer(std::string head, std::string body, int gapMs = 0, size_t piece = 0, bool hangUp = false)
      : head_(std::move(head)), body_(std::move(body)), gapMs_(gapMs), piece_(piece), hangUp_(hangUp) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve waits in 20 ms polls and body pauses in 10 ms slices, checking stop_ between them, so
  // the join ends shortly after stop_ is set.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }

 private:
  // Waits for the socket to be readable, giving up when the server stops.
  bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_.load()) {
      if (::poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }
  // Connections are handled one at a time. The request is read until the blank line after the
  // headers, or until the peer closes or stops, and its content matters only for the HEAD check.
  // The head is sent as given, and a GET then gets the body.
  void serve() {
    while (readable(listener_)) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char chunk[4096];
      while (request.find("\r\n\r\n") == std::string::npos && readable(client)) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      // rfind with position 0 only tests whether the request starts with "HEAD ".
      const bool head = request.rfind("HEAD ", 0) == 0;
      ::send(client, head_.data(), head_.size(), MSG_NOSIGNAL);
      for (size_t at = 0; !head && at < body_.size() && !stop_.load();) {
        // With piece_ 0 the whole body goes in one send. With piece_ 1 and gapMs_ 200, a 1000-byte
        // body would take 200 s, far longer than any test waits.
        const size_t n = piece_ == 0 ? body_.size() : std::min(piece_, body_.size() - at);
        if (::send(client, body_.data() + at, n, MSG_NOSIGNAL) < 0) break;
        at += n;
        for (int waited = 0; waited < gapMs_ && !stop_.load(); waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Let the client read what was sent before the connection goes.
      if (hangUp_)
        ::shutdown(client, SHUT_RDWR);
      else
        readable(client);
      ::close(client);
    }
  }

  // Raw bytes sent verbatim, status line and headers included, so malformed answers reach the
  // client exactly as written.
  std::string head_;
  std::string body_;
  int gapMs_;
  size_t piece_;
  bool hangUp_;
  int listener_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A size beyond 64 bits must not wrap around into a small one (2^64 + 10 would read as 10).
TEST(HttpSizeTest, ContentLengthOutOfRangeIsRefused) {
  test::clearProxyEnvironment();
  // The two values are 2^64 + 10 and 2^64, both one step past the largest 64-bit value. Both must
  // fail as fatal.
  for (const char* length : {"18446744073709551626", "18446744073709551616"}) {
    ScriptedServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\nETag: \"e\"\r\n\r\n",
                          std::string());
    Endpoint endpoint(server.url("f.bin"));
    HttpCommunicator communicator;
    communicator.initialize(&endpoint.session, &endpoint.settings);
    uint64_t size = 99;
    EXPECT_FALSE(communicator.getRemoteFileSize(size)) << length;
    EXPECT_EQ(communicator.getLastError().errorType, ERROR_HTTP_FATAL) << length;
  }
  // 2^64 - 1 is still in range and must be read exactly.
  ScriptedServer largest("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", std::string());
  Endpoint endpoint(largest.url("f.bin"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  uint64_t size = 0;
  EXPECT_TRUE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(size, UINT64_MAX);
}

// A server that trickles its answer cannot hold a transfer for ever: below the low-speed limit
// the transfer ends as a time-out, which the error policy retries. The limit is shortened here;
// the engine's own is far below any real network.
TEST(HttpSizeTest, TricklingBodyEndsAsARetriedTimeOut) {
  test::clearProxyEnvironment();
  // The destructor restores the engine's limit even when an ASSERT returns from the test early, so
  // later tests see the normal limit.
  struct Restore {
    ~Restore() { CurlTransfer::setLowSpeedLimit(kLowSpeedBytesPerSecond, kLowSpeedSeconds); }
  } restore;
  CurlTransfer::setLowSpeedLimit(100, 1);
  // One byte every 200 ms is about 5 bytes/s, below the 100 bytes/s set above. The transfer
  // therefore ends about a second in, long before all 1000 bytes arrive.
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'x'), 200, 1);
  Endpoint endpoint(server.url("f.bin"));
  HttpCommunicator communicator;
  communicator.initialize(&endpoint.session, &endpoint.settings);
  ASSERT_TRUE(communicator.initHttpDownloadForWholeFile());
  std::string got;
  EXPECT_EQ(readAll(communicator, got, 4096), HTTP_READ_FAILED);
  EXPECT_LT(got.size(), 1000u);
  const EngineError error = communicator.getLastError();
  EXPECT_EQ(error.errorType, http_timeout_error);
  BackoffPolicy policy;
  // A time-out is classified as retryable, which is what keeps a trickling server from ending the
  // download outright.
  EXPECT_EQ(policy.classifyError(error), ACTION_RETRY);
}

// Two malformed answers in a row, each to a HEAD and a GET through the server as proxy: the
// library kept state of the first in the reused easy handle and read it after freeing it while
// parsing the second (found by fuzzing). That read is seen only by the address sanitizer, so only
// a build with it can fail here for that fault; every build checks what shows from outside:
// each exchange comes to an end, and a sound answer after them arrives whole.
TEST(HttpTransferTest, AMalformedAnswerLeavesNothingBehindForTheNextExchange) {
  test::clearProxyEnvironment();
  // One exchange through the server as proxy; the last event and the body bytes it delivered.
  auto exchange = [](const ScriptedServer& server, bool head, std::string& body) {
    const std::string origin = server.url("");
    CurlTransfer transfer;
    TransferRequest request;
    request.url = server.url("file.bin");
    request.head = head;
    // url("") ends in "/", and the proxy address is given without it.
    request.proxy = origin.substr(0, origin.size() - 1);
    request.headerLines = {"Range: bytes=0-1"};
    EXPECT_TRUE(transfer.open(request));
    uint8_t sink[4096];
    std::atomic<bool> cancelled{false};
    TransferEvent event = TransferEvent::Quiet;
    for (int wait = 0; wait < 8 && transfer.isOpen(); ++wait) {
      transfer.setSink(sink, sizeof sink);
      event = transfer.waitForEvent(10, cancelled);
      body.append(reinterpret_cast<const char*>(sink), transfer.delivered());
      if (event != TransferEvent::Data) break;
    }
    transfer.close();
    return event;
  };
  const std::string answers[] = {
      "HTTP/1.1 302 Foucation: http://elsewhe~re.invalid/f\r\nContent-Lengtntent-Leh: 0\r\n\r\n",
      std::string("HTTP/1.1 200 OK\r\n Conten: t-Length: 5\r\nETag; \0\0\0\0\nAccept-Ranges. byte\xff\xfb\xffs\r\n\r\nhello",
                  82)};
  for (const std::string& answer : answers) {
    // hangUp closes each connection right after the answer, so every exchange reaches an end
    // instead of waiting for more.
    ScriptedServer server(answer, std::string(), 0, 0, true);
    for (bool head : {true, false}) {
      std::string body;
      const TransferEvent last = exchange(server, head, body);
      // Either ending is accepted. The check is that the exchange ends within the waits, not how
      // it ends.
      EXPECT_TRUE(last == TransferEvent::End || last == TransferEvent::Failed) << static_cast<int>(last);
    }
  }
  // A well-formed 206 for the same two-byte range must still arrive whole after the malformed
  // ones, giving the body "he".
  ScriptedServer sound("HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\nContent-Range: bytes 0-1/5\r\n\r\n", "he",
                       0, 0, true);
  std::string body;
  EXPECT_EQ(exchange(sound, false, body), TransferEvent::End);
  EXPECT_EQ(body, "he");
}

}  // namespace
}  // namespace zure

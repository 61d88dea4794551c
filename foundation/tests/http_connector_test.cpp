/*
 * Tests the HTTP connector against a local test server that records every request it gets. Each
 * fixture test starts that server, builds requests aimed at it with get(), and checks three
 * things: what SendHTTPRequest returns, what reached the server, and what was logged through
 * LogCapture. The proxy tests set http_proxy to the same server, which then acts as a proxy that
 * demands credentials. The asynchronous tests wait on an event that the completion callback sets.
 * One plain test feeds transfer failure codes straight into classifyTransfer and
 * resultForStreamError.
 */
#include "foundation/net/http_connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "foundation/log/log_levels.h"
#include "foundation/net/stream_error.h"
#include "foundation/tests/support/log_capture.h"
#include "foundation/tests/support/proxy_environment.h"
#include "foundation/threads/events.h"
#include "tools/test_http_server/test_http_server.h"

namespace {

using test_http::reply;
using test_http::Reply;
using test_http::TestHttpServer;

using testsupport::ProxyEnvironment;

// Each test gets a fresh server, connector, output header map and body. Tests that need clean
// outputs on every call declare their own locals instead of reusing the shared ones.
class HTTPConnectorTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp stops the test before its body when the server cannot start.
  void SetUp() override { ASSERT_TRUE(server_.start()); }

  // Aims at the server's URL with the port already in it, so the port field stays unset. The 10
  // second time-out makes a hanging exchange fail the test instead of stalling it.
  HTTPConnectorRequest get(const std::string& path, const std::string& method = "GET") {
    HTTPConnectorRequest r;
    r.url = server_.url();
    r.path = path;
    r.method = method;
    r.timeoutSeconds = 10;
    return r;
  }

  // Members are built in declaration order, so this one is constructed before the server and
  // connector and destroyed after them.
  ProxyEnvironment environment_;
  TestHttpServer server_;
  HTTPConnector connector_;
  HTTPHeaderMap headers_;
  std::string body_;
};

// Checks that an empty URL or an empty method is refused before any connection is made: the server
// sees no request and one error line is logged.
TEST_F(HTTPConnectorTest, InvalidArgumentsTouchNoNetwork) {
  LogCapture log;
  HTTPConnectorRequest noUrl = get("/ok");
  noUrl.url.clear();
  HTTPConnectorRequest noMethod = get("/ok", "");
  EXPECT_EQ(connector_.SendHTTPRequest(noUrl, headers_, body_), kHTTPInvalidArguments);
  EXPECT_EQ(connector_.SendHTTPRequest(noMethod, headers_, body_), kHTTPInvalidArguments);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(log.contains("Invalid arguments to SendHTTPRequest", zuvu::LOG_LEVEL_ERROR));
}

// status is what the server replies with and result is what SendHTTPRequest must return. In the
// cases below, 2xx and 3xx give 0 and every other status comes back as itself, for example 404
// gives 404.
struct StatusCase {
  int status;
  int result;
};

TEST_F(HTTPConnectorTest, StatusesMapToResultsAndKeepBodies) {
  for (StatusCase c : {StatusCase{200, 0}, StatusCase{302, 0}, StatusCase{204, 0}, StatusCase{404, 404},
                       StatusCase{401, 401}, StatusCase{500, 500}, StatusCase{599, 599}}) {
    // A 204 carries no body, so its expected body is empty. Every other status gets "body of N",
    // so a body left over from the previous round would fail the check.
    Reply r = reply(c.status, c.status == 204 ? "" : "body of " + std::to_string(c.status));
    // With a Location header a redirect-following connector would ask for /elsewhere. That would
    // make more than one request per case, one for each of the seven, and the final count would
    // catch it.
    if (c.status == 302) r.headers.emplace_back("Location", "/elsewhere");
    server_.setReply("/s", r);
    HTTPHeaderMap headers;
    std::string body;
    EXPECT_EQ(connector_.SendHTTPRequest(get("/s"), headers, body), c.result) << c.status;
    EXPECT_EQ(body, r.body) << c.status;
    // The raw status is kept even when the result is 0, for example 302 here.
    EXPECT_EQ(connector_.getLastStatusCode(), c.status);
    EXPECT_FALSE(headers.empty());
  }
  // The redirect is reported, not followed.
  EXPECT_EQ(server_.requestCount(), 7u);
}

// The URL carries no port, so the connector must place r.port after the host and then add the
// path, with the query string reaching the server unchanged.
TEST_F(HTTPConnectorTest, PortGoesBetweenUrlAndPath) {
  server_.setReply("/a", reply(200, "A"));
  HTTPConnectorRequest r = get("/a?x=1");
  r.url = "http://127.0.0.1";
  r.port = server_.port();
  EXPECT_EQ(connector_.SendHTTPRequest(r, headers_, body_), 0);
  EXPECT_EQ(body_, "A");
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/a?x=1");
}

// The first request shows the defaults. In the second, caller headers replace defaults whatever
// their case ("content-type" replaces Content-Type), compression adds Accept-Encoding, and a
// header with an empty value is not sent at all.
TEST_F(HTTPConnectorTest, DefaultHeadersAndOverrides) {
  server_.setReply("/h", reply(200, "ok"));
  HTTPConnectorRequest plain = get("/h");
  HTTPConnectorRequest custom = get("/h");
  custom.compression = true;
  custom.headers = {{"User-Agent", "Custom/1"}, {"content-type", "application/json"}, {"X-Empty", ""}};
  ASSERT_EQ(connector_.SendHTTPRequest(plain, headers_, body_), 0);
  ASSERT_EQ(connector_.SendHTTPRequest(custom, headers_, body_), 0);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "Lumora");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(seen[0].header("Connection"), "close");
  EXPECT_FALSE(seen[0].hasHeader("Accept-Encoding"));
  EXPECT_EQ(seen[1].header("User-Agent"), "Custom/1");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Accept-Encoding"), "compress, gzip");
  EXPECT_FALSE(seen[1].hasHeader("X-Empty"));
  // Counts both spellings so that a caller's User-Agent added next to the default, instead of
  // replacing it, shows up as 2.
  int userAgents = 0;
  for (const auto& h : seen[1].headers) userAgents += h.first == "User-Agent" || h.first == "user-agent";
  EXPECT_EQ(userAgents, 1);
}

// Only POST and PUT with a non-empty body send that body, and only then with a Content-Length
// equal to its byte count. A POST with an empty body sends neither.
TEST_F(HTTPConnectorTest, BodyOnlyWithPutAndPost) {
  server_.setReply("/b", reply(200, "ok"));
  struct Case {
    const char* method;
    const char* body;
    bool sent;
  };
  for (Case c : {Case{"GET", "<x/>", false}, Case{"DELETE", "<x/>", false}, Case{"POST", "", false},
                 Case{"POST", "<x/>", true}, Case{"PUT", "<put/>", true}}) {
    // Cleared each round so that requests()[0] is this round's request.
    server_.clearRequests();
    HTTPConnectorRequest r = get("/b", c.method);
    r.body = c.body;
    EXPECT_EQ(connector_.SendHTTPRequest(r, headers_, body_), 0) << c.method;
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto seen = server_.requests()[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.sent ? c.body : "") << c.method;
    EXPECT_EQ(seen.hasHeader("Content-Length"), c.sent) << c.method << " " << c.body;
    if (c.sent) {
      EXPECT_EQ(seen.header("Content-Length"), std::to_string(std::string(c.body).size()));
    }
  }
}

// Checks that request headers reach the server unchanged (155-156) and that response headers come
// back unmasked in headers_ (157). Only the log leaves the credential values out, and every line
// it writes carries the ZUVUUtils library and HTTPConnector module tags.
TEST_F(HTTPConnectorTest, SecretsStayOutOfTheLog) {
  Reply r = reply(200, "ok");
  r.headers.emplace_back("Set-Cookie", "session=cookie-secret");
  r.headers.emplace_back("X-Access-Token", "answer-token-secret");
  server_.setReply("/s", r);
  HTTPConnectorRequest request = get("/s");
  // Every credential header, whatever its case: each value below must stay out of the log.
  request.headers = {{"Authorization", "Bearer token-secret"},   {"x-api-key", "ingest-key-secret"},
                     {"X-Api_Key", "underscore-key-secret"},     {"Proxy-Authorization", "Basic proxy-secret"},
                     {"Cookie", "sid=request-cookie-secret"},    {"X-Auth-Token", "auth-token-secret"},
                     {"X-Client-Secret", "client-secret-secret"}, {"X-Visible", "shown"}};
  LogCapture log;
  ASSERT_EQ(connector_.SendHTTPRequest(request, headers_, body_), 0);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer token-secret");
  EXPECT_EQ(server_.requests()[0].header("x-api-key"), "ingest-key-secret");
  EXPECT_EQ(headers_["Set-Cookie"], "session=cookie-secret");
  // A harmless header is logged as "name : value", which shows that headers are logged at all and
  // that the checks below are not passing merely because nothing was logged.
  EXPECT_TRUE(log.contains("X-Visible : shown"));
  EXPECT_TRUE(log.contains("Received HTTP response:\nURL = " + server_.url() + "/s\nResponse code = 200"));
  // Response header values are checked too, so Set-Cookie and X-Access-Token from the reply must
  // also be kept out.
  for (const char* secret : {"token-secret", "ingest-key-secret", "underscore-key-secret", "proxy-secret",
                             "request-cookie-secret", "auth-token-secret", "client-secret-secret", "cookie-secret",
                             "answer-token-secret"})
    EXPECT_FALSE(log.contains(secret)) << secret;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.library, "ZUVUUtils");
    EXPECT_EQ(line.module, "HTTPConnector");
  }
}

// Every line that names the address (debug, request and response) leaves out its user info and
// masks the browser delegation's request id, which lets whoever holds it poll for a sign-in.
TEST_F(HTTPConnectorTest, UserInfoAndSecretsOfAddressesStayOutOfTheLog) {
  server_.setReply("/u", reply(200, "ok"));
  // The query holds the request id that must be masked, plus a plain parameter that must stay as
  // it is.
  HTTPConnectorRequest request = get("/u?delegated_request_id=req-secret&x=1");
  const std::string plainUrl = request.url;
  request.url.insert(request.url.find("://") + 3, "admin:pass-secret@");
  LogCapture log;
  ASSERT_EQ(connector_.SendHTTPRequest(request, headers_, body_), 0);
  for (const char* secret : {"pass-secret", "admin:", "req-secret"}) EXPECT_FALSE(log.contains(secret)) << secret;
  // The expected logged form: the user info is gone, the id's value is replaced with ****, and x=1
  // is kept.
  const std::string logged = plainUrl + "/u?delegated_request_id=****&x=1";
  // The three shapes in which the address is logged: the debug "URL: ", the request's "|| URL: ...
  // ||" and the response's "URL = ...\n".
  EXPECT_TRUE(log.contains("URL: " + logged, zuvu::LOG_LEVEL_DEBUG));
  EXPECT_TRUE(log.contains("|| URL: " + logged + " ||"));
  EXPECT_TRUE(log.contains("URL = " + logged + "\n"));
}

// A response body over maxBodyBytes gives kHTTPStreamHTTP, an empty body and an error that names
// the bound. A body equal to the bound, 300000 of 300000, is accepted.
TEST_F(HTTPConnectorTest, BodiesPastTheRequestsBoundAreRefused) {
  const std::string big(300000, 'b');
  server_.setReply("/big", reply(200, big));
  // The bound applies to the decoded size. This body shrinks to a few hundred bytes on the wire,
  // yet a bound of 100000 still refuses it because it decodes to 400000.
  Reply packed = reply(200, std::string(400000, 'z'));  // a few hundred bytes on the wire
  packed.gzip = true;
  server_.setReply("/packed", packed);
  struct Case {
    const char* path;
    uint64_t bound;
    int result;
  };
  const Case cases[] = {
      {"/big", 1000, kHTTPStreamHTTP},
      {"/big", big.size(), kHTTPOk},
      {"/packed", 100000, kHTTPStreamHTTP},
      {"/packed", 400000, kHTTPOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.bound));
    HTTPConnectorRequest request = get(c.path);
    request.compression = true;
    request.maxBodyBytes = c.bound;
    // A new capture per case, so the refusal check sees only this case's lines.
    LogCapture log;
    HTTPHeaderMap headers;
    std::string body;
    EXPECT_EQ(connector_.SendHTTPRequest(request, headers, body), c.result);
    const bool refused = log.contains("Response body is larger than the " + std::to_string(c.bound) +
                                      " bytes this request may carry", zuvu::LOG_LEVEL_ERROR);
    EXPECT_EQ(refused, c.result != kHTTPOk);
    if (c.result == kHTTPOk)
      EXPECT_FALSE(body.empty());
    else
      EXPECT_TRUE(body.empty());
  }
}

// Decoding follows the reply's Content-Encoding even though these requests never set compression.
// The lower-case header name is handled as well as the one the server adds for its gzip flag.
TEST_F(HTTPConnectorTest, GzipBodiesAreDecodedWhateverTheHeaderCase) {
  const std::string text(5000, 'z');
  Reply gz = reply(200, text);
  gz.gzip = true;
  server_.setReply("/gz", gz);
  // The body is compressed by hand and the header is added with a lower-case name, instead of
  // using the server's gzip flag.
  Reply lower = reply(200, test_http::gzipCompress(text));
  lower.headers.emplace_back("content-encoding", "gzip");
  server_.setReply("/lower", lower);
  EXPECT_EQ(connector_.SendHTTPRequest(get("/gz"), headers_, body_), 0);
  EXPECT_EQ(body_, text);
  HTTPHeaderMap headers;
  std::string body;
  EXPECT_EQ(connector_.SendHTTPRequest(get("/lower"), headers, body), 0);
  EXPECT_EQ(body, text);
}

// When a gzip body fails to decode, the result is still 0 and the raw bytes are returned, with a
// warning logged.
TEST_F(HTTPConnectorTest, CorruptGzipIsKeptRawAndReported) {
  Reply bad = reply(200, "not gzip at all");
  bad.headers.emplace_back("Content-Encoding", "gzip");
  server_.setReply("/bad", bad);
  LogCapture log;
  EXPECT_EQ(connector_.SendHTTPRequest(get("/bad"), headers_, body_), 0);
  EXPECT_EQ(body_, "not gzip at all");
  EXPECT_TRUE(log.contains("Some error occured in unzip", zuvu::LOG_LEVEL_WARN));
}

TEST_F(HTTPConnectorTest, TimeOutOverTheWholeExchange) {
  Reply slow = reply(200, "late");
  // The 3000 ms delay is longer than the 1 second time-out, so the exchange must end through the
  // time-out.
  slow.delayMs = 3000;  // cut short when the server stops
  server_.setReply("/slow", slow);
  HTTPConnectorRequest r = get("/slow");
  r.timeoutSeconds = 1;
  EXPECT_EQ(connector_.SendHTTPRequest(r, headers_, body_), kHTTPTimedOut);
  EXPECT_TRUE(body_.empty());

  server_.clearRequests();
  // A zero time-out times out before anything is sent: the server sees no request at all.
  r.timeoutSeconds = 0;
  EXPECT_EQ(connector_.SendHTTPRequest(r, headers_, body_), kHTTPTimedOut);
  EXPECT_EQ(server_.requestCount(), 0u);
}

// An exchange whose owner gives up on it (the process is ending) ends as a failed request while
// the server still has not answered, long before its time-out.
TEST_F(HTTPConnectorTest, AnAbandonedExchangeEndsBeforeItsTimeOut) {
  Reply slow = reply(200, "late");
  slow.delayMs = 60000;  // cut short when the server stops
  server_.setReply("/slow", slow);
  HTTPConnectorRequest r = get("/slow");
  r.timeoutSeconds = 60;
  std::atomic<bool> giveUp{false};
  // The connector asks this callback whether to stop. It returns true once the owner thread sets
  // giveUp.
  r.abandon = [&] { return giveUp.load(); };
  // Waits up to 6000 × 10 ms, which is 60 s, for the server to receive the request, then gives up
  // on the exchange.
  std::thread owner([&] {
    // Once the server has the request, so that the exchange is under way.
    for (int i = 0; i < 6000 && server_.requestCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    giveUp = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connector_.SendHTTPRequest(r, headers_, body_), kHTTPRequestFailed);
  owner.join();
  // Well under the 60 s time-out, and the result is a failed request, not a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_TRUE(body_.empty());
}

TEST_F(HTTPConnectorTest, RefusedConnectionIsAPosixStreamError) {
  // A bound socket that does not listen: connections to it are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zero-initialised, so sin_port is 0 and the kernel picks a free loopback port. getsockname then
  // reads that port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HTTPConnectorRequest r = get("/x");
  r.url = "http://127.0.0.1";
  r.port = ntohs(addr.sin_port);
  LogCapture log;
  // The socket is closed only after the call, so the port stays bound, and therefore refused,
  // during the attempt.
  EXPECT_EQ(connector_.SendHTTPRequest(r, headers_, body_), kHTTPStreamPosix);
  close(fd);
  // The stream error is a pair of a domain and a code. A refused connection falls in the POSIX
  // domain with a non-zero code.
  auto [domain, code] = connector_.getStreamError();
  EXPECT_EQ(domain, kStreamErrorDomainPOSIX);
  EXPECT_NE(code, 0);
  EXPECT_TRUE(log.contains("Stream error: 1, ", zuvu::LOG_LEVEL_ERROR));
}

// Uses its own objects because this test needs a TLS server and the fixture starts a plain one.
// The server has a reply ready, yet no body comes back, because the certificate check fails first.
TEST(HTTPConnectorTls, UntrustedCertificateIsRefused) {
  ProxyEnvironment environment;
  TestHttpServer server;
  ASSERT_TRUE(server.startTls());
  server.setReply("/t", reply(200, "secret"));
  HTTPConnector connector;
  HTTPConnectorRequest r;
  r.url = server.url();
  r.path = "/t";
  r.method = "GET";
  r.timeoutSeconds = 10;
  HTTPHeaderMap headers;
  std::string body;
  EXPECT_EQ(connector.SendHTTPRequest(r, headers, body), kHTTPTlsUnknownRoot);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(connector.getStreamError().first, kStreamErrorDomainSSL);
  EXPECT_EQ(connector.getStreamError().second, kTlsUnknownRootCert);
}

// classifyTransfer turns a curl code and a verify result into an outcome and fills StreamError.
// resultForStreamError then maps that error to a connector result.
TEST(HTTPStreamErrors, TransferFailuresMapToResults) {
  struct Case {
    int curlCode;
    long verifyResult;
    int result;
  };
  // 60 peer verification, 35 TLS handshake, 6 name, 7 connect, 56 receive, 8 bad reply, 3 bad URL.
  for (Case c : {Case{60, 10, 99}, Case{60, 20, 98}, Case{60, 2, 98}, Case{60, 18, 97}, Case{60, 19, 97},
                 Case{60, 0, 70}, Case{35, 0, 70}, Case{6, 0, 66}, Case{7, 0, 65}, Case{56, 0, 65},
                 Case{8, 0, 68}, Case{9999, 0, 70}}) {
    StreamError error;
    ASSERT_EQ(classifyTransfer(c.curlCode, c.verifyResult, 0, error), TransferOutcome::StreamFailed);
    EXPECT_EQ(resultForStreamError(error), c.result) << c.curlCode << "/" << c.verifyResult;
  }
  StreamError error;
  // Time-out (28), bad URL (3) and success (0) are outcomes of their own, not stream failures.
  EXPECT_EQ(classifyTransfer(28, 0, 0, error), TransferOutcome::TimedOut);
  EXPECT_EQ(classifyTransfer(3, 0, 0, error), TransferOutcome::NotCreated);
  EXPECT_EQ(classifyTransfer(0, 0, 0, error), TransferOutcome::Completed);
}

// ---- proxy ----

class HTTPConnectorProxyTest : public HTTPConnectorTest {
 protected:
  // The base SetUp starts the server first. Then http_proxy points at that server, overwriting any
  // value already set, and the server demands proxy credentials alice / wonder-pass before
  // answering /p.
  void SetUp() override {
    HTTPConnectorTest::SetUp();
    setenv("http_proxy", ("http://" + server_.hostPort()).c_str(), 1);
    server_.requireProxyAuth("alice", "wonder-pass");
    server_.setReply("/p", reply(200, "through the proxy"));
  }
  // Nothing listens at this address: only the proxy can answer.
  HTTPConnectorRequest proxied() {
    HTTPConnectorRequest r = get("/p");
    r.url = "http://127.0.0.1:1";
    return r;
  }
};

// With no credentials anywhere, only one request is made, it carries no Proxy-Authorization, and
// the proxy's 407 becomes kHTTPProxyAuthFailed. The proxy's address is logged at info level.
TEST_F(HTTPConnectorProxyTest, NoProxyUserSendsNoCredentialsAndGets191) {
  LogCapture log;
  EXPECT_EQ(connector_.SendHTTPRequest(proxied(), headers_, body_), kHTTPProxyAuthFailed);
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].viaProxy);
  EXPECT_FALSE(seen[0].hasHeader("Proxy-Authorization"));
  EXPECT_TRUE(log.contains("HTTP Request Status code received: 407. The proxy requires authentication."));
  EXPECT_TRUE(log.contains("Proxy Detected - Direct (http)", zuvu::LOG_LEVEL_INFO));
  EXPECT_TRUE(log.contains("Proxy URL: " + server_.hostPort(), zuvu::LOG_LEVEL_INFO));
}

// The credentials a proxy's address carries answer its challenge, as the sign-in SDK's requests
// take them; those the user gave in the dialog go first. A proxy never gets empty credentials
// ("Basic Og==" is an empty name and password), and no password reaches the log.
TEST_F(HTTPConnectorProxyTest, CredentialsComeFromTheDialogOrTheProxysAddress) {
  // requests is how many requests the server saw. 2 is the challenge plus one accepted try, 3 is
  // the challenge plus two refused tries, and 1 is the challenge alone, because an empty name is
  // never sent.
  struct Case {
    const char* name;
    const char* userInfo;  // of the proxy's address; "" for none
    const char* storedUser;  // given through the dialog's path; null for none
    int result;
    size_t requests;
  } cases[] = {
      {"in the address", "alice:wonder-pass", nullptr, 0, 2},
      {"percent-encoded in the address", "%61lice:wonder%2Dpass", nullptr, 0, 2},
      {"the dialog's before the address's", "alice:wrong-pass", "alice", 0, 2},
      {"wrong in the address", "alice:wrong-pass", nullptr, kHTTPProxyAuthFailed, 3},
      {"an address with an empty name", ":wonder-pass", nullptr, kHTTPProxyAuthFailed, 1},
      {"an address with an empty name and password", ":", nullptr, kHTTPProxyAuthFailed, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "@" separator is added only when there is user info. Otherwise the proxy address is just
    // host and port.
    const std::string userInfo = *c.userInfo ? std::string(c.userInfo) + "@" : std::string();
    setenv("http_proxy", ("http://" + userInfo + server_.hostPort()).c_str(), 1);
    // A new connector for each case, so stored credentials from one case never reach the next.
    HTTPConnector connector;
    if (c.storedUser) {
      // The stored password is the right one while the address's password is wrong, so a pass
      // shows that the dialog's credentials are used first.
      ASSERT_TRUE(connector.setProxyCredentials(c.storedUser, "wonder-pass"));
    }
    server_.clearRequests();
    headers_.clear();
    body_.clear();
    LogCapture log;
    EXPECT_EQ(connector.SendHTTPRequest(proxied(), headers_, body_), c.result);
    if (c.result == 0) {
      EXPECT_EQ(body_, "through the proxy");
    }
    const auto seen = server_.requests();
    EXPECT_EQ(seen.size(), c.requests);
    for (const auto& request : seen) {
      EXPECT_TRUE(request.viaProxy);
      EXPECT_NE(request.header("Proxy-Authorization"), "Basic Og==");
    }
    EXPECT_FALSE(log.contains("wonder-pass"));
    EXPECT_FALSE(log.contains("wrong-pass"));
  }
}

// Wrong stored credentials are tried twice before giving up: the challenge plus two refused tries
// makes 3 requests. The password never appears in the log.
TEST_F(HTTPConnectorProxyTest, WrongStoredUserIsAppliedTwice) {
  ASSERT_TRUE(connector_.setProxyCredentials("alice", "wrong"));
  LogCapture log;
  EXPECT_EQ(connector_.SendHTTPRequest(proxied(), headers_, body_), kHTTPProxyAuthFailed);
  EXPECT_EQ(server_.requestCount(), 3u);
  EXPECT_FALSE(log.contains("wrong"));
}

TEST_F(HTTPConnectorProxyTest, StoredCredentialsPass) {
  ASSERT_TRUE(connector_.setProxyCredentials("CORP\\alice", "wonder-pass"));
  LogCapture log;
  EXPECT_EQ(connector_.SendHTTPRequest(proxied(), headers_, body_), 0);
  EXPECT_EQ(body_, "through the proxy");
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_FALSE(log.contains("wonder-pass"));
}

// Behind a proxy that took its credentials, the server's own challenge is the answer: nobody gave
// the server credentials, so nothing is sent again, least of all an empty Authorization.
TEST_F(HTTPConnectorProxyTest, AServersChallengeIsReturnedAsItCame) {
  Reply challenge = reply(401, "who are you");
  challenge.headers = {{"WWW-Authenticate", "Basic realm=\"server\""}};
  server_.setReply("/p", challenge);
  ASSERT_TRUE(connector_.setProxyCredentials("alice", "wonder-pass"));
  // The server's 401 is returned as the result, as in the status mapping, together with the
  // server's own body.
  EXPECT_EQ(connector_.SendHTTPRequest(proxied(), headers_, body_), 401);
  EXPECT_EQ(body_, "who are you");
  const auto seen = server_.requests();
  for (const auto& request : seen) EXPECT_FALSE(request.hasHeader("Authorization")) << request.header("Authorization");
  // The proxy's challenge, then the one request it let through and the server refused.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].hasHeader("Proxy-Authorization"));
  EXPECT_TRUE(seen[1].hasHeader("Proxy-Authorization"));
}

// no_proxy names the server's host, and get() aims at the server itself rather than at proxied(),
// so the request goes direct although http_proxy is set.
TEST_F(HTTPConnectorProxyTest, NoProxyListGoesDirect) {
  setenv("no_proxy", "127.0.0.1", 1);
  server_.setReply("/d", reply(200, "direct"));
  EXPECT_EQ(connector_.SendHTTPRequest(get("/d"), headers_, body_), 0);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_FALSE(server_.requests()[0].viaProxy);
}

TEST_F(HTTPConnectorTest, NoProxyConfiguredIsLogged) {
  server_.setReply("/n", reply(200, "n"));
  LogCapture log;
  EXPECT_EQ(connector_.SendHTTPRequest(get("/n"), headers_, body_), 0);
  EXPECT_TRUE(log.contains("No default proxy present on machine", zuvu::LOG_LEVEL_INFO));
}

// An empty user name is refused and the refusal is logged at trace level.
TEST_F(HTTPConnectorTest, EmptyProxyUserIsRefused) {
  LogCapture log;
  EXPECT_FALSE(connector_.setProxyCredentials("", "pw"));
  EXPECT_TRUE(log.contains("Empty userName while setting proxy credentials for HTTP request", zuvu::LOG_LEVEL_TRACE));
}

// The return values are ignored. Only the request id is checked: it is 36 characters long and
// changes with each exchange.
TEST_F(HTTPConnectorTest, EveryExchangeGetsANewRequestId) {
  server_.setReply("/r", reply(200, "r"));
  connector_.SendHTTPRequest(get("/r"), headers_, body_);
  std::string first = connector_.getRequestId();
  connector_.SendHTTPRequest(get("/r"), headers_, body_);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(connector_.getRequestId(), first);
}

// ---- asynchronous entry ----

struct AsyncResult {
  // Each result owns its event, created here and destroyed with the result.
  ZUVU_Event_t* done = CreateEvnt();
  // Starts at -1, which no test expects, so an unset result cannot pass a check.
  std::atomic<int> result{-1};
  std::string body;
  void* userData = nullptr;
  ~AsyncResult() { DestroyEvent(done); }
};

// Stores every field before setting the event, so a waiter that wakes on the event reads filled
// fields. userData is stored to prove it came back unchanged.
void onDone(int result, const HTTPHeaderMap&, const std::string& body, void* userData) {
  auto* r = static_cast<AsyncResult*>(userData);
  r->body = body;
  r->userData = userData;
  r->result = result;
  SetEvnt(r->done);
}

TEST_F(HTTPConnectorTest, AsyncRunsOneRequestAtATime) {
  Reply slow = reply(404, "not here");
  // The 200 ms delay keeps the first request in flight while the second one is tried.
  slow.delayMs = 200;
  server_.setReply("/slow", slow);
  AsyncResult first, second, third;
  // Declared after the results: its destructor waits for its thread before they go.
  HTTPConnector connector;
  ASSERT_EQ(connector.SendHTTPRequestAsync(get("/slow"), &first, onDone), 0);
  LogCapture log;
  // While one request is in flight, another start is refused with kHTTPInvalidArguments and an
  // error is logged. The second result's callback never runs.
  EXPECT_EQ(connector.SendHTTPRequestAsync(get("/slow"), &second, onDone), kHTTPInvalidArguments);
  EXPECT_TRUE(log.contains("SendHTTPRequestAsync: Another async request already in progress ", zuvu::LOG_LEVEL_ERROR));
  ASSERT_EQ(WaitforEvent(first.done, 10000), ZUVU_EVENT_SET);
  EXPECT_EQ(first.result, 404);
  EXPECT_EQ(first.body, "not here");
  EXPECT_EQ(first.userData, &first);

  // The completion has been called; once it returns the connector takes the next call.
  server_.setReply("/fast", reply(200, "fast"));
  // The callback runs before the connector frees itself, so a start right after it can still be
  // refused. Retrying up to 1000 times, 1 ms apart, gives the connector time to free itself.
  int started = -1;
  for (int i = 0; i < 1000 && started != 0; ++i) {
    started = connector.SendHTTPRequestAsync(get("/fast"), &third, onDone);
    if (started != 0) usleep(1000);
  }
  ASSERT_EQ(started, 0);
  ASSERT_EQ(WaitforEvent(third.done, 10000), ZUVU_EVENT_SET);
  EXPECT_EQ(third.result, 0);
  EXPECT_EQ(third.body, "fast");
}

TEST_F(HTTPConnectorTest, AsyncRejectsInvalidArguments) {
  AsyncResult ok;
  HTTPConnector connector;
  HTTPConnectorRequest r = get("/x");
  r.method.clear();
  // An invalid request is refused even with a null userData, and the refusal must not leave the
  // connector busy, which the next call proves.
  EXPECT_EQ(connector.SendHTTPRequestAsync(r, nullptr, onDone), kHTTPInvalidArguments);
  // Not left busy by the refusal.
  server_.setReply("/x", reply(200, "x"));
  EXPECT_EQ(connector.SendHTTPRequestAsync(get("/x"), &ok, onDone), 0);
  ASSERT_EQ(WaitforEvent(ok.done, 10000), ZUVU_EVENT_SET);
  EXPECT_EQ(ok.result, 0);
}

}  // namespace

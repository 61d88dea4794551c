/*
 * Runs the HTTP request transport against a local test server started for each test, and checks
 * the mapped request status, the response record and the error details stored on the thread and on
 * the request. The cases are status mapping, a proxy challenge, the request as it goes out, binary
 * and oversized bodies, masking in the log, requests that cannot be built, refused connections,
 * time-outs on an injected clock, cancellation, TLS peer checks and redirects. Send sets the
 * request's timeout in seconds and then sends. TearDown clears the static cancel flag, so a
 * CancelAllRequests in one test cannot cancel requests in later tests.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "compat/platform/clock.h"
#include "tools/test_http_server/test_http_server.h"
#include "zyn/platform/http/HttpRequestMac.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/tests/RecordingTarget.h"

namespace orvix::zyn::internal {
namespace {

using std::chrono::milliseconds;

class HttpTransportTest : public test::FactoryLogTest {
 protected:
  // A failed ASSERT here stops SetUp, and gtest then skips the test body, so no test runs without
  // a listening server.
  void SetUp() override {
    FactoryLogTest::SetUp();
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    server_.stop();
    // CancelEndsTheExchange calls the static CancelAllRequests; without this reset, that
    // cancellation could still apply to requests in later tests.
    HttpRequest::ClearCancelFlag();
    FactoryLogTest::TearDown();
  }

  // Sends one request to `path` on the server and returns its status.
  int32_t Send(std::unique_ptr<HttpRequest>& request, int32_t timeout = 10) {
    // The timeout is stored on the request data before Send reads it; the tests use seconds, e.g.
    // Send(slow, 1) against a reply delayed 10 s.
    request->GetRequestData().SetTimeout(timeout);
    return request->Send();
  }
  // The address is the server's base URL with `path` appended, so every Post reaches this
  // fixture's server unless a test builds its own URL.
  std::unique_ptr<HttpRequest> Post(const std::string& path, const NameValueList& headers = {},
                                    const NameValueList& query = {}, const std::string& body = "") {
    return HttpRestConnectorForPost(server_.url() + path, headers, query, body);
  }
  // Called on the thread that ran Send, so it sees the details recorded by that send; back() is
  // the most recent one.
  static ErrorDetailList ThreadDetails() { return GetStoredErrorDetails(GetCurrentThreadHandle(), 1); }

  test_http::TestHttpServer server_;
};

// 418 maps to 0 like 200, so not every 4xx counts as a failure; the body is kept whatever the
// status.
TEST_F(HttpTransportTest, StatusCodesMapToRequestStatuses) {
  const struct {
    int http;
    int32_t status;
  } cases[] = {{200, 0}, {418, 0}, {429, 14}, {404, 13}, {401, 9}, {503, 15}, {400, 12}};
  for (const auto& c : cases) {
    // The same path is reused and its reply replaced in each round, so each case sees only its own
    // status.
    server_.setReply("/s", test_http::reply(c.http, "answer"));
    auto request = Post("/s");
    EXPECT_EQ(Send(request), c.status) << c.http;
    const HttpRestResponseData& response = request->GetRequestData().GetResponse();
    EXPECT_EQ(response.requestStatus, c.status);
    EXPECT_EQ(response.httpStatusCode, c.http);
    EXPECT_EQ(response.body, "answer");
  }

  // An empty 404 is expected to leave the same detail in two places: among the thread's stored
  // details and on the request itself.
  server_.setReply("/missing", test_http::reply(404, ""));
  auto missing = Post("/missing");
  EXPECT_EQ(Send(missing), 13);
  const ErrorDetail expected{1, 10404, 404, "HTTP Response Error:404"};
  ASSERT_FALSE(ThreadDetails().empty());
  // ThreadDetails fetches a fresh list on each call, so the emptiness check and back() each read
  // the stored details again.
  EXPECT_EQ(ThreadDetails().back(), expected);
  EXPECT_EQ(missing->GetErrorDetails().back(), expected);
}

// A proxy that asks for credentials gets the request's own, and is refused without them or
// with wrong ones; the server behind it never sees them.
TEST_F(HttpTransportTest, AProxysChallengeIsAnsweredWithTheRequestsProxyCredentials) {
  // The test server plays the proxy here and demands these credentials before it answers.
  server_.requireProxyAuth("puser", "ppass");
  server_.setReply("/p", test_http::reply(200, "through the proxy"));
  // The value is copied into `before` because setenv may invalidate the pointer that getenv
  // returned.
  const char* saved = std::getenv("http_proxy");
  const std::string before = saved ? saved : "";
  setenv("http_proxy", server_.url().c_str(), 1);
  const struct {
    const char* user;
    const char* password;
    int32_t status;
  } cases[] = {{"", "", kHttpStatusProxyFailure},
               {"puser", "wrong", kHttpStatusProxyFailure},
               {"puser", "ppass", kHttpStatusCompleted}};
  // Clearing per case makes front() and back() refer only to this case's exchanges with the proxy.
  for (const auto& c : cases) {
    server_.clearRequests();
    // Nothing listens at this address: only the proxy answers.
    auto request = HttpRestConnectorForGet("http://127.0.0.1:1/p", {}, {}, "", false);
    request->SetProxyCredentials(c.user, c.password);
    EXPECT_EQ(Send(request), c.status) << c.password;
    ASSERT_FALSE(server_.requests().empty());
    EXPECT_FALSE(server_.requests().front().hasHeader("Proxy-Authorization"));  // only an answer carries them
    // With an empty user no answer to the challenge is sent; with "puser"/"wrong" the answer
    // carries the header and is still refused, giving kHttpStatusProxyFailure.
    EXPECT_EQ(server_.requests().back().hasHeader("Proxy-Authorization"), *c.user != '\0') << c.password;
    // The proxy credentials must never turn into an origin Authorization header.
    EXPECT_FALSE(server_.requests().back().hasHeader("Authorization"));
  }
  // Restores http_proxy as it was, or removes it if it was unset, so later tests do not go through
  // this proxy.
  if (saved)
    setenv("http_proxy", before.c_str(), 1);
  else
    unsetenv("http_proxy");
}

TEST_F(HttpTransportTest, RequestAsSent) {
  server_.setReply("/echo", test_http::reply(200, "ok"));
  // The caller's Content-Length of 99 is expected to be replaced by the real length of "hello"
  // (5), and the blank in "x y" is expected to go out as "+".
  auto request = Post("/echo", {{"Content-Length", "99"}, {"X-Custom", "Value"}},
                      {{"a", "1"}, {"b", "x y"}}, "hello");
  ASSERT_EQ(Send(request), 0);
  ASSERT_EQ(server_.requestCount(), 1u);
  const test_http::Request sent = server_.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/echo?a=1&b=x+y");
  EXPECT_EQ(sent.header("Content-Length"), "5");
  EXPECT_EQ(sent.body, "hello");
  EXPECT_EQ(sent.header("X-Custom"), "Value");

  // The log names the address as sent (only secret values are masked, see below).
  bool urlLogged = false;
  // journal_ comes from FactoryLogTest and holds every log record written during this test.
  for (const test::LogRecord& record : journal_->records)
    urlLogged |= record.message.find("Sending POST " + server_.url() + "/echo?a=1&b=x+y") != std::string::npos;
  EXPECT_TRUE(urlLogged);

  server_.clearRequests();
  // Without query pairs the target is the bare path, with no trailing "?".
  auto plain = HttpRestConnectorForDelete(server_.url() + "/echo", {}, {});
  ASSERT_EQ(Send(plain), 0);
  EXPECT_EQ(server_.requests().front().method, "DELETE");
  EXPECT_EQ(server_.requests().front().target, "/echo");
}

TEST_F(HttpTransportTest, ResponseRecordAndBodyCopy) {
  // The length-taking std::string constructor keeps the embedded NUL, so this checks that a binary
  // body survives whole in body and bodyCopy.
  test_http::Reply answer = test_http::reply(200, std::string("a\0b", 3));
  answer.headers = {{"X-Debug-Id", "d1"}};
  server_.setReply("/get", answer);
  auto get = HttpRestConnectorForGet(server_.url() + "/get", {}, {}, "", true);
  ASSERT_EQ(Send(get), 0);
  const HttpRestResponseData& response = get->GetRequestData().GetResponse();
  EXPECT_EQ(response.body, std::string("a\0b", 3));
  EXPECT_EQ(response.bodyCopy, response.body);
  bool found = false;
  for (const auto& [name, value] : response.headers) found |= name == "X-Debug-Id" && value == "d1";
  EXPECT_TRUE(found);

  // A 204 with no body is still a success, and its body is left empty.
  server_.setReply("/empty", test_http::reply(204, ""));
  auto empty = Post("/empty");
  EXPECT_EQ(Send(empty), 0);
  EXPECT_EQ(empty->GetRequestData().GetResponse().body, "");
  EXPECT_EQ(empty->GetRequestData().GetResponse().httpStatusCode, 204);
}

TEST_F(HttpTransportTest, BodiesBeyondTheRequestsBoundAreRefused) {
  // One byte over kHttpDefaultMaxBodyBytes is refused as a network failure, with both body fields
  // left empty.
  server_.setReply("/big", test_http::reply(200, std::string(kHttpDefaultMaxBodyBytes + 1, 'x')));
  auto big = HttpRestConnectorForGet(server_.url() + "/big", {}, {}, "", true);
  EXPECT_EQ(Send(big), kHttpStatusNetworkFailure);
  const HttpRestResponseData& refused = big->GetRequestData().GetResponse();
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(refused.bodyCopy.empty());
  ASSERT_FALSE(ThreadDetails().empty());
  EXPECT_EQ(ThreadDetails().back().rawStatus, -1103);

  // A body of exactly kHttpDefaultMaxBodyBytes passes, so the bound is inclusive.
  server_.setReply("/fits", test_http::reply(200, std::string(kHttpDefaultMaxBodyBytes, 'x')));
  auto fits = Post("/fits");
  EXPECT_EQ(Send(fits), 0);
  EXPECT_EQ(fits->GetRequestData().GetResponse().body.size(), kHttpDefaultMaxBodyBytes);

  // A request that carries larger answers names its own bound.
  auto larger = Post("/big");
  // Doubling the bound on this request lets the kHttpDefaultMaxBodyBytes + 1 byte reply from
  // "/big" through.
  larger->GetRequestData().SetMaxBodyBytes(2 * kHttpDefaultMaxBodyBytes);
  EXPECT_EQ(Send(larger), 0);
  EXPECT_EQ(larger->GetRequestData().GetResponse().body.size(), kHttpDefaultMaxBodyBytes + 1);
}

// The line that names the address leaves out its user info and masks its secret values: the
// log is uploaded.
TEST_F(HttpTransportTest, TheSendingLineCarriesNoUserInfoNorSecret) {
  server_.setReply("/s", test_http::reply(200, "ok"));
  std::string withUser = server_.url();
  // Puts "admin:pass-secret@" right after the scheme's "://", so the host in the URL carries user
  // info.
  withUser.insert(withUser.find("://") + 3, "admin:pass-secret@");
  auto request = HttpRestConnectorForGet(withUser + "/s", {}, {{"device_token", "tok-secret"}, {"a", "1"}}, "", true);
  EXPECT_EQ(Send(request), 0);
  bool named = false;
  for (const auto& record : journal_->records) {
    // Every record is searched for the password, for the user-info prefix "admin:" and for the
    // token value.
    for (const char* secret : {"pass-secret", "admin:", "tok-secret"})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    // Only device_token's value becomes "****"; "a=1" and the order of the pairs stay as given.
    named |= record.message.find("Sending GET " + server_.url() + "/s?device_token=****&a=1") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST_F(HttpTransportTest, RequestsThatCannotBeBuiltAreNotSent) {
  // The body ends in bytes 0xff 0xfe, which are not valid UTF-8; the test expects status 5 in both
  // the return value and the response record.
  auto invalid = Post("/x", {}, {}, "ok \xff\xfe");
  EXPECT_EQ(Send(invalid), 5);
  EXPECT_EQ(invalid->GetRequestData().GetResponse().requestStatus, 5);
  // The blank in the host makes the URL unusable; this also ends with 5 and without a send.
  auto badUrl = HttpRestConnectorForPost("http://bad host/x", {}, {}, "");
  EXPECT_EQ(Send(badUrl), 5);
  // The server recorded nothing, so neither request reached the network.
  EXPECT_EQ(server_.requestCount(), 0u);
}

// A port on which nothing listens: bound, then closed.
int ClosedPort() {
  // The address is zeroed, so port 0 lets the system pick a free port; getsockname reads back the
  // port it chose, and close frees it again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it into the host value.
  return ntohs(address.sin_port);
}

TEST_F(HttpTransportTest, ConnectionFailuresAndTimeOuts) {
  // The connection to the closed port is refused: status 3, with raw status -1004 among the
  // thread's details.
  auto refused = HttpRestConnectorForPost("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", {}, {}, "");
  EXPECT_EQ(Send(refused), 3);
  ASSERT_FALSE(ThreadDetails().empty());
  EXPECT_EQ(ThreadDetails().back().rawStatus, -1004);

  test_http::Reply silent = test_http::reply(200, "late");
  // The reply is held 10 s against a 1 s timeout, so the send ends as a time-out (6) before any
  // HTTP status arrives, leaving httpStatusCode at -1.
  silent.delayMs = 10000;
  server_.setReply("/silent", silent);
  auto slow = Post("/silent");
  EXPECT_EQ(Send(slow, 1), 6);
  EXPECT_EQ(slow->GetRequestData().GetResponse().httpStatusCode, -1);
  EXPECT_EQ(ThreadDetails().back().rawStatus, -1001);
}

TEST_F(HttpTransportTest, AnExchangeThatOutlastsTheWaitIsATimeOutNotASuccess) {
  test_http::Reply silent = test_http::reply(200, "late");
  silent.delayMs = 10000;
  server_.setReply("/silent", silent);
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  auto request = Post("/silent");
  int32_t result = -1;
  // `done` is atomic because the main thread polls it while the sender writes it; `result` is read
  // only after join, which orders that read after the write.
  std::atomic<bool> done{false};
  std::thread sender([&] {
    result = Send(request, 30);
    done.store(true);
  });
  // Past 2T + 1 on the injected clock, whenever the sender took its start.
  while (!done.load()) {
    // Each pass moves the fake clock 61 s and then sleeps 20 ms of real time, so the sender can
    // read the clock between advances.
    clock.advance(std::chrono::seconds(61));
    std::this_thread::sleep_for(milliseconds(20));
  }
  // Joining before the checks makes sure `result` holds the sender's final value.
  sender.join();
  EXPECT_EQ(result, 6);
  EXPECT_EQ(request->GetRequestData().GetResponse().httpStatusCode, -1);
}

// T seconds without data end the exchange, on the injected clock; T - 1 seconds do not. The server
// holds its answer until the test lets it go.
TEST_F(HttpTransportTest, TSecondsWithoutDataEndTheExchange) {
  compat::FakeClock clock;
  compat::ScopedClock scoped(&clock);
  // With T = 60, 59 silent seconds must not end the exchange, while 60 must end it as a time-out.
  for (const int silentSeconds : {59, 60}) {
    std::promise<void> arrived;
    std::promise<void> release;
    // The shared_future is copied into the handler, which runs on the server's thread, so the
    // handler can wait on it independently of this loop.
    std::shared_future<void> released = release.get_future().share();
    server_.setHandler("/held", [&arrived, released](const test_http::Request&) {
      arrived.set_value();
      released.wait();
      return test_http::reply(200, "answer");
    });
    auto request = Post("/held", {}, {}, "body");
    // std::launch::async runs Send on a thread of its own; result.get() below blocks until Send
    // returns.
    std::future<int32_t> result = std::async(std::launch::async, [&] { return Send(request, 60); });
    // The clock moves only after the server holds the request, so the silence is counted while the
    // sender is waiting for data.
    arrived.get_future().wait();
    clock.advance(std::chrono::seconds(silentSeconds));
    // Only a guard against a sender that never looks at the clock: it then gets the answer and
    // fails below instead of hanging.
    if (silentSeconds == 60) result.wait_for(std::chrono::seconds(20));
    // In the 59 s round this lets the 200 answer through, so Send returns 0; in the 60 s round the
    // sender has already given up.
    release.set_value();
    const bool endedSilent = silentSeconds == 60;
    EXPECT_EQ(result.get(), endedSilent ? 6 : 0) << silentSeconds;
    EXPECT_EQ(request->GetRequestData().GetResponse().httpStatusCode, endedSilent ? -1 : 200) << silentSeconds;
    if (endedSilent) {
      ASSERT_FALSE(request->GetErrorDetails().empty());
      EXPECT_EQ(request->GetErrorDetails().back().rawStatus, -1001);
    }
  }
}

TEST_F(HttpTransportTest, CancelEndsTheExchange) {
  test_http::Reply silent = test_http::reply(200, "late");
  silent.delayMs = 10000;
  server_.setReply("/silent", silent);
  auto running = Post("/silent");
  int32_t result = -1;
  std::thread sender([&] { result = Send(running, 30); });
  while (server_.requestCount() == 0) std::this_thread::sleep_for(milliseconds(5));
  const auto started = std::chrono::steady_clock::now();
  running->Cancel();
  sender.join();
  // The server answers after 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(result, 7);
  ASSERT_FALSE(running->GetErrorDetails().empty());
  EXPECT_EQ(running->GetErrorDetails().back().rawStatus, -999);

  // A cancelled request never goes out again.
  server_.clearRequests();
  // Sending the cancelled request again and sending a request cancelled before its first send both
  // give 7, and the server records neither.
  EXPECT_EQ(Send(running), 7);
  auto early = Post("/silent");
  early->Cancel();
  EXPECT_EQ(Send(early), 7);
  EXPECT_EQ(server_.requestCount(), 0u);

  // CancelAllRequests reaches an exchange under way through Execute.
  auto executed = Post("/silent");
  HttpRestResponseData response;
  std::thread executor([&] { result = executed->Execute(response, 30, 3); });
  while (server_.requestCount() == 0) std::this_thread::sleep_for(milliseconds(5));
  // Static, so it reaches `executed` without a handle to it; TearDown later clears the flag it
  // leaves set.
  HttpRequest::CancelAllRequests();
  executor.join();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(response.requestStatus, 7);
}

TEST_F(HttpTransportTest, PeersAreVerifiedAndTheBearerStaysWithItsHost) {
  // A separate TLS server whose certificate the client rejects: status 16, raw status -1202, and
  // the handler never sees the request.
  test_http::TestHttpServer tls;
  ASSERT_TRUE(tls.startTls());
  tls.setReply("/x", test_http::reply(200, "secret"));
  auto untrusted = HttpRestConnectorForPost(tls.url() + "/x", {}, {}, "");
  EXPECT_EQ(Send(untrusted), 16);
  EXPECT_EQ(ThreadDetails().back().rawStatus, -1202);
  EXPECT_EQ(tls.requestCount(), 0u);

  // A second server on its own port, so a redirect to it changes origin.
  test_http::TestHttpServer other;
  ASSERT_TRUE(other.start());
  other.setReply("/final", test_http::reply(200, "elsewhere"));
  test_http::Reply away = test_http::reply(302, "");
  away.headers = {{"Location", other.url() + "/final"}};
  server_.setReply("/away", away);
  test_http::Reply here = test_http::reply(302, "");
  here.headers = {{"Location", "/final"}};
  server_.setReply("/here", here);
  server_.setReply("/final", test_http::reply(200, "same host"));

  // After a redirect to the other server, the Authorization header is expected to be dropped.
  auto redirected = Post("/away", {{"Authorization", "Bearer tok"}});
  ASSERT_EQ(Send(redirected), 0);
  EXPECT_EQ(redirected->GetRequestData().GetResponse().body, "elsewhere");
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_FALSE(other.requests().front().hasHeader("Authorization"));

  // A relative Location stays on the same host, so the Bearer header is expected to follow it.
  auto local = Post("/here", {{"Authorization", "Bearer tok"}});
  ASSERT_EQ(Send(local), 0);
  EXPECT_EQ(server_.requests().back().path, "/final");
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace orvix::zyn::internal

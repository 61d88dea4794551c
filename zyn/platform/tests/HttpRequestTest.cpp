/*
 * Tests the HTTP layer: the defaults and deep copies of the request and response records, and the
 * status table. It also tests HttpRequest::Execute, which retries with growing pauses measured on
 * an injected fake clock, the global cancel flag, proxy credentials, and the connector builders.
 * ScriptedRequest replaces Send with a queue of statuses and keeps a timestamp for each send.
 * ClockTicker drives the fake clock from a background thread, so pauses pass quickly in real time.
 * ExecuteTest clears the cancel flag after each test, so one test cannot switch off requests in
 * the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/platform/clock.h"
#include "zyn/platform/http/HttpRequest.h"
#include "zyn/platform/http/HttpRequestMac.h"

namespace orvix::zyn::internal {
namespace {

using std::chrono::milliseconds;

// A fresh request has method UNKNOWN, a timeout of 60, requestStatus 16 and httpStatusCode -1.
// Only the method codes 0 to 3 have names, and SetMethod returns the request so that calls can be
// chained.
TEST(HttpRecordsTest, FreshRecordsAndMethodNames) {
  HttpRestRequestData request;
  EXPECT_EQ(request.GetMethodName(), "UNKNOWN");
  EXPECT_EQ(request.GetUrl(), "");
  EXPECT_EQ(request.GetTimeout(), 60);
  EXPECT_FALSE(request.GetCopyBody());
  EXPECT_EQ(request.GetResponse().requestStatus, 16);
  EXPECT_EQ(request.GetResponse().httpStatusCode, -1);
  const std::pair<int32_t, const char*> names[] = {{0, "POST"}, {1, "GET"},      {2, "PUT"},     {3, "DELETE"},
                                                   {4, "UNKNOWN"}, {255, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (const auto& [method, name] : names) EXPECT_EQ(request.SetMethod(method).GetMethodName(), name) << method;

  // Setting the headers from the request's own getter keeps them intact.
  request.SetHeaders({{"A", "1"}}).SetHeaders(request.GetHeaders());
  EXPECT_EQ(request.GetHeaders(), (NameValueList{{"A", "1"}}));
}

TEST(HttpRecordsTest, ResponsesCopyDeeplyWithZeroBytes) {
  HttpRestResponseData original;
  // Built with an explicit length; a C string would stop at the zero byte.
  original.body = std::string("a\0b", 3);
  original.headers = {{"X-One", "1"}, {"x-two", "2"}, {"Three", ""}};
  original.errorDetails = {{1, 2011, -1001, "timed out"}, {1, 10404, 404, "HTTP Response Error:404"}};
  HttpRestResponseData copy = original;
  EXPECT_EQ(copy.body.size(), 3u);
  EXPECT_EQ(copy.headers, original.headers);
  EXPECT_EQ(copy.errorDetails, original.errorDetails);
  // Changing the copy leaves the original alone, which shows the copy is deep.
  copy.errorDetails[0].text = "changed";
  copy.headers.clear();
  EXPECT_EQ(original.errorDetails[0].text, "timed out");
  EXPECT_EQ(original.headers.size(), 3u);
}

TEST(HttpStatusMapTest, FixedTable) {
  // Codes that are not listed map to 0, including 200, 418, 428, 506 and 65535.
  const std::pair<uint16_t, int32_t> cases[] = {
      {200, 0},  {304, 0},  {418, 0},  {506, 0},  {100, 0},  {65535, 0}, {400, 12}, {402, 12}, {416, 12},
      {401, 9},  {404, 13}, {407, 8},  {408, 6},  {410, 3},  {411, 3},   {413, 3},  {417, 3},  {429, 14},
      {500, 15}, {505, 15}, {428, 0},  {403, 12}, {409, 12}, {415, 12}};
  for (const auto& [code, status] : cases) EXPECT_EQ(HttpRequestMac::MapHttpStatusToRequestStatus(code), status) << code;
}

// A request whose sends answer from a script; each records the injected clock's time.
class ScriptedRequest : public HttpRequest {
 public:
  explicit ScriptedRequest(std::deque<int32_t> script) : script_(std::move(script)) {}

  // The mutex is needed because SendTimes is polled from another thread while Execute sends. An
  // empty script answers 0. The body "attempt N" lets a test tell which attempt's response Execute
  // returned.
  int32_t Send() override {
    std::lock_guard<std::mutex> lock(mutex_);
    sendTimes_.push_back(compat::steadyNow());
    HttpRestResponseData response;
    response.requestStatus = script_.empty() ? 0 : script_.front();
    if (!script_.empty()) script_.pop_front();
    response.body = "attempt " + std::to_string(sendTimes_.size());
    requestData_.SetResponse(response);
    return response.requestStatus;
  }
  void Cancel() override { cancelled_.store(true); }

  std::vector<std::chrono::steady_clock::time_point> SendTimes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendTimes_;
  }
  bool WasCancelled() const { return cancelled_.load(); }

 private:
  std::mutex mutex_;
  std::deque<int32_t> script_;
  std::vector<std::chrono::steady_clock::time_point> sendTimes_;
};

// Moves a fake clock on by `step` every real millisecond while it lives.
class ClockTicker {
 public:
  // The thread starts in the initializer list; stop_ is declared before thread_, so it is
  // initialized before the thread first reads it.
  ClockTicker(compat::FakeClock& clock, std::chrono::nanoseconds step)
      : thread_([this, &clock, step] {
          while (!stop_.load()) {
            clock.advance(step);
            std::this_thread::sleep_for(milliseconds(1));
          }
        }) {}
  ~ClockTicker() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ExecuteTest : public ::testing::Test {
 protected:
  void TearDown() override { HttpRequest::ClearCancelFlag(); }
  compat::FakeClock clock_;
  // Declared after clock_, so it is built after the clock and removed before it.
  compat::ScopedClock scoped_{&clock_};
};

// The pause between two sends on the injected clock: at least `expected` ms, and less than the
// next longer pause (the waiter looks at the clock about every 20 real ms, some 400 ticked ms).
void ExpectPause(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b, int64_t expected) {
  const int64_t millis = std::chrono::duration_cast<milliseconds>(b - a).count();
  EXPECT_GE(millis, expected);
  EXPECT_LT(millis, expected + 900);
}

// Execute takes a timeout and a retry count. With zero retries it sends once and returns the
// status, and the timeout is stored on the request.
TEST_F(ExecuteTest, NetworkFailuresAndTimeOutsAreRetriedWithGrowingPauses) {
  ScriptedRequest once({3});
  HttpRestResponseData response;
  EXPECT_EQ(once.Execute(response, 10, 0), 3);
  EXPECT_EQ(once.SendTimes().size(), 1u);
  EXPECT_EQ(once.GetRequestData().GetTimeout(), 10);

  // Small steps, so a waiter woken late on a busy machine still sees the pause it asked for.
  ClockTicker ticker(clock_, milliseconds(5));
  ScriptedRequest timeouts({6, 6, 6});
  // Status 6 with two retries gives three sends, with pauses of 2000 ms and then 4000 ms, and
  // Execute returns the last attempt's response.
  EXPECT_EQ(timeouts.Execute(response, 10, 2), 6);
  const auto times = timeouts.SendTimes();
  ASSERT_EQ(times.size(), 3u);
  ExpectPause(times[0], times[1], 2000);
  ExpectPause(times[1], times[2], 4000);
  EXPECT_EQ(response.requestStatus, 6);
  EXPECT_EQ(response.body, "attempt 3");

  ScriptedRequest recovers({3, 0, 6});
  // A success ends the retries, so the third scripted status is never sent.
  EXPECT_EQ(recovers.Execute(response, 10, 2), 0);
  EXPECT_EQ(recovers.SendTimes().size(), 2u);
  EXPECT_EQ(response.body, "attempt 2");

  // Other failures are not retried; pauses beyond the second stay at 5 s.
  ScriptedRequest rejected({12});
  EXPECT_EQ(rejected.Execute(response, 10, 5), 12);
  EXPECT_EQ(rejected.SendTimes().size(), 1u);
  ScriptedRequest four({3, 3, 3, 3});
  EXPECT_EQ(four.Execute(response, 10, 3), 3);
  const auto fourTimes = four.SendTimes();
  ASSERT_EQ(fourTimes.size(), 4u);
  // With three retries, the pause before the fourth send is 5000 ms rather than a longer one.
  ExpectPause(fourTimes[2], fourTimes[3], 5000);
}

TEST_F(ExecuteTest, CancelAllEndsAPauseAndSwitchesRequestsOff) {
  ScriptedRequest request({6, 6, 6});
  HttpRestResponseData response;
  int32_t result = -1;
  // The fake clock is never advanced here, so the first pause can end only through the cancel.
  std::thread runner([&] { result = request.Execute(response, 10, 2); });
  // The real clock would pause 2 s; the injected one stands still, so the pause is under way.
  while (request.SendTimes().empty()) std::this_thread::sleep_for(milliseconds(1));
  // Gives the runner time to enter the pause after its first send.
  std::this_thread::sleep_for(milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  HttpRequest::CancelAllRequests();
  runner.join();
  // The clock stands still: a pause that the cancel did not end would hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(result, 6);
  EXPECT_EQ(request.SendTimes().size(), 1u);
  EXPECT_TRUE(request.WasCancelled());

  ScriptedRequest later({0});
  HttpRestResponseData untouched;
  untouched.body = "mine";
  // While the flag is set, Execute returns 7 without sending and leaves the response untouched,
  // still at the default requestStatus 16.
  EXPECT_EQ(later.Execute(untouched, 10, 0), 7);
  EXPECT_TRUE(later.SendTimes().empty());
  EXPECT_EQ(untouched.body, "mine");
  EXPECT_EQ(untouched.requestStatus, 16);

  HttpRequest::ClearCancelFlag();
  EXPECT_EQ(later.Execute(untouched, 10, 0), 0);
}

// A request sending while the sweep of CancelAllRequests is over must have been cancelled by it;
// one that registers after the sweep must not send at all.
TEST_F(ExecuteTest, NoRequestEscapesCancelAll) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> swept{false};
    std::atomic<int> escaped{0};
    std::atomic<bool> go{false};
    // Counts each send that starts after CancelAllRequests has returned without the request having
    // been cancelled.
    class SweepCheckRequest : public ScriptedRequest {
     public:
      SweepCheckRequest(std::atomic<bool>& swept, std::atomic<int>& escaped)
          : ScriptedRequest({0}), swept_(swept), escaped_(escaped) {}
      int32_t Send() override {
        if (swept_.load() && !WasCancelled()) ++escaped_;
        return ScriptedRequest::Send();
      }

     private:
      std::atomic<bool>& swept_;
      std::atomic<int>& escaped_;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 20; ++i) {
          SweepCheckRequest request(swept, escaped);
          HttpRestResponseData response;
          // The result is ignored: depending on timing, Execute either sends or refuses with the
          // flag set.
          request.Execute(response, 10, 0);
        }
      });
    }
    go.store(true);
    HttpRequest::CancelAllRequests();
    swept.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(escaped.load(), 0) << "round " << round;
    // Clears the flag so that the next round's requests can send again.
    HttpRequest::ClearCancelFlag();
  }
}

TEST(HttpRequestTest, ProxyCredentialsNeedAUserName) {
  ScriptedRequest request({});
  // An empty user name is refused with 1, and the password is not stored.
  EXPECT_EQ(request.SetProxyCredentials("", "secret"), 1);
  EXPECT_EQ(request.GetRequestData().GetProxyPassword(), "");
  EXPECT_EQ(request.SetProxyCredentials("user", "secret"), 0);
  EXPECT_EQ(request.GetRequestData().GetProxyUserName(), "user");
  EXPECT_EQ(request.GetRequestData().GetProxyPassword(), "secret");
}

TEST(HttpRequestTest, BuildersNeedAUrl) {
  // Each builder returns null for an empty URL.
  EXPECT_EQ(HttpRestConnectorForPost("", {}, {}, "x"), nullptr);
  EXPECT_EQ(HttpRestConnectorForGet("", {}, {}, "", true), nullptr);
  EXPECT_EQ(HttpRestConnectorForDelete("", {}, {}), nullptr);
  // Nothing is sent, since Execute is never called; the loopback URL only has to be non-empty.
  auto post = HttpRestConnectorForPost("http://127.0.0.1:1/p", {{"A", "1"}}, {{"q", "v"}}, "body");
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->GetName(), "HttpRestConnectorForPost");
  EXPECT_EQ(post->GetRequestData().GetMethodName(), "POST");
  EXPECT_EQ(post->GetRequestData().GetBody(), "body");
  auto get = HttpRestConnectorForGet("http://127.0.0.1:1/g", {}, {}, "", true);
  EXPECT_EQ(get->GetName(), "HttpRestConnectorForGet");
  EXPECT_TRUE(get->GetRequestData().GetCopyBody());
  auto del = HttpRestConnectorForDelete("http://127.0.0.1:1/d", {}, {});
  EXPECT_EQ(del->GetName(), "HttpRestConnectorForDelete");
  EXPECT_EQ(del->GetRequestData().GetMethodName(), "DELETE");
}

}  // namespace
}  // namespace orvix::zyn::internal

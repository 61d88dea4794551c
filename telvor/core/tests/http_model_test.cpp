#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "telvor/core/http/basic_responder.h"
#include "telvor/core/http/header_map.h"
#include "telvor/core/http/request.h"
#include "telvor/core/http/response.h"
#include "telvor/core/http/retry_handler.h"
#include "telvor/core/http/status.h"
#include "telvor/core/types/errors.h"
#include "test_support.h"

namespace telvor::http {
namespace {

using test::ScopedCapture;

template <class T>
std::string printed(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(HttpModel, HeaderNamesIgnoreCaseAndKeepTheFirstSpelling) {
  HeaderMap headers;
  headers["Content-Type"] = "text/plain";
  headers["x-b"] = "1";
  headers["X-A"] = "2";
  EXPECT_EQ(headers.find("content-type")->second, "text/plain");
  headers["CONTENT-TYPE"] = "application/json";
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.begin()->first, "Content-Type");
  EXPECT_EQ(headers.begin()->second, "application/json");
  // Lower-cased order, a prefix first.
  headers["x-"] = "3";
  std::vector<std::string> names;
  for (const auto& entry : headers) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "x-", "X-A", "x-b"}));
  EXPECT_EQ(toLower("X-Request-ID"), "x-request-id");
}

TEST(HttpModel, StatusVerbAndCategoryNames) {
  EXPECT_EQ(printed(Status(101)), "101 SwitchingProtocls");
  EXPECT_EQ(printed(Status(200)), "200 Ok");
  EXPECT_EQ(printed(Status(522)), "522 CloudFlareConnectionTimedOut");
  EXPECT_EQ(printed(Status(450)), "450 unknown");
  EXPECT_EQ(printed(Verb::GET), "GET");
  EXPECT_EQ(printed(Verb::POST), "POST");
  EXPECT_EQ(printed(static_cast<Verb>(7)), "");

  const std::error_category& category = httpErrorCategory();
  EXPECT_EQ(&category, &httpErrorCategory());
  EXPECT_STREQ(category.name(), "http_error");
  EXPECT_EQ(category.message(200), "Unrecognized HTTP status code 200");
  EXPECT_EQ(category.message(101), "Unrecognized HTTP status code 101");
  EXPECT_EQ(category.message(0), "None");
  EXPECT_EQ(category.message(429), "TooManyRequests");
  EXPECT_EQ(category.message(450), "Unrecognized HTTP status code 450");
  // The predicates of the core types recognise this category by its name.
  EXPECT_TRUE(isServerError(std::error_code(503, category)));
  EXPECT_TRUE(isForbidden(std::error_code(403, category)));
}

TEST(HttpModel, SetStatusRecordsOnlyErrorStatuses) {
  Response response(0);
  response.setStatus(200);
  EXPECT_EQ(response.error.value(), 0);
  response.setStatus(503);
  EXPECT_EQ(response.error, std::error_code(503, httpErrorCategory()));
  response.setStatus(600);
  EXPECT_EQ(response.status, 600);
  EXPECT_EQ(response.error, std::error_code(503, httpErrorCategory()));
}

TEST(HttpModel, BodyChunksInsertAtTheirOffsetAndGapsAreDropped) {
  ScopedCapture capture;
  Response response;
  response.addBodyChunk(0, "abc", 3);
  response.addBodyChunk(3, "def", 3);
  EXPECT_EQ(response.body, "abcdef");
  response.addBodyChunk(1, "X", 1);
  EXPECT_EQ(response.body, "aXbcdef");
  response.addBodyChunk(10, "Z", 1);
  EXPECT_EQ(response.body, "aXbcdef");
  test::Record r;
  ASSERT_TRUE(capture->find("Missing chunk of the response body. Asked to insert 'Z' at offset 10, but our body only "
                            "has length 7",
                            &r, static_cast<int>(LogLevel::error)));
  EXPECT_EQ(r.function, "addBodyChunk");
}

TEST(HttpModel, RetryAfterIsSecondsOrMinusOne) {
  struct Case {
    const char* value;  // null: no header
    int expected;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 0, false},
      {"120", 120, false},
      {" 7s", 7, false},
      {"-5", -5, false},
      {"Wed, 21 Oct 2015 07:28:00 GMT", -1, true},
      {"99999999999", -1, true},
  };
  for (const Case& c : cases) {
    ScopedCapture capture;
    Response response;
    if (c.value) response.headers["Retry-After"] = c.value;
    EXPECT_EQ(response.getRetryAfter(), c.expected) << (c.value ? c.value : "none");
    test::Record r;
    EXPECT_EQ(capture->find("stoi failed: invalid str=", &r, static_cast<int>(LogLevel::error)), c.logged);
    if (c.logged) {
      EXPECT_EQ(r.message, std::string("stoi failed: invalid str=") + c.value);
      EXPECT_EQ(r.module, "utils");
      EXPECT_EQ(r.function, "stoi");
    }
  }
  Response response;
  response.headers["X-Request-Id"] = "abc";
  EXPECT_EQ(response.getHeader("x-request-id"), "abc");
  EXPECT_EQ(response.getHeader("missing"), "");
}

struct WaitCall {
  int64_t delayMs;
  unsigned attempt;
};

Response failedWith(int status, const char* retryAfter = nullptr) {
  Response response;
  response.setStatus(status);
  if (retryAfter) response.headers["retry-after"] = retryAfter;
  return response;
}

TEST(HttpModel, RetryHandlerWaitsForRetriableErrors) {
  ScopedCapture capture;
  std::vector<WaitCall> calls;
  bool allow = true;
  RetryHandler handler(3, 250, [&](std::chrono::milliseconds delay, unsigned attempt) {
    calls.push_back({delay.count(), attempt});
    return allow;
  });

  EXPECT_TRUE(handler.shouldRetry(failedWith(500, "30")));
  EXPECT_TRUE(handler.shouldRetry(failedWith(503, "-5")));  // not positive: the default delay
  EXPECT_TRUE(handler.shouldRetry(failedWith(429, "soon")));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].delayMs, 30000);
  EXPECT_EQ(calls[0].attempt, 0u);
  EXPECT_EQ(calls[1].delayMs, 250);
  EXPECT_EQ(calls[1].attempt, 1u);
  EXPECT_EQ(calls[2].delayMs, 250);
  EXPECT_EQ(handler.retryCount(), 3);

  // Not retriable, or nothing to retry: no wait at all.
  EXPECT_FALSE(handler.shouldRetry(failedWith(501)));
  EXPECT_FALSE(handler.shouldRetry(failedWith(200)));
  Response transferFailure;
  transferFailure.setError(5, telvorHttpErrorCategory());
  EXPECT_FALSE(handler.shouldRetry(transferFailure));
  EXPECT_EQ(calls.size(), 3u);

  // Owners add transfer-layer codes.
  handler.addRetriableError(5, telvorHttpErrorCategory());
  EXPECT_TRUE(handler.shouldRetry(transferFailure));

  allow = false;
  EXPECT_FALSE(handler.shouldRetry(failedWith(502)));
  EXPECT_EQ(handler.retryCount(), 4);
  test::Record r;
  ASSERT_TRUE(capture->find("Cancelled during wait before retry, erroring out", &r, static_cast<int>(LogLevel::info)));
  EXPECT_EQ(r.function, "shouldRetry");
}

TEST(HttpModel, HugeRetryAfterIsClampedNotWrapped) {
  std::vector<int64_t> delays;
  RetryHandler handler(1, 0, [&](std::chrono::milliseconds delay, unsigned) {
    delays.push_back(delay.count());
    return true;
  });
  EXPECT_TRUE(handler.shouldRetry(failedWith(503, "2147483")));     // fits
  EXPECT_TRUE(handler.shouldRetry(failedWith(503, "2147484")));     // int would wrap
  EXPECT_TRUE(handler.shouldRetry(failedWith(503, "2147483647")));  // largest int
  EXPECT_EQ(delays, (std::vector<int64_t>{2147483000, RetryHandler::kMaxRetryAfterMs, RetryHandler::kMaxRetryAfterMs}));
}

TEST(HttpModel, BasicResponderCollectsTheResponse) {
  std::vector<Response> successes;
  std::vector<std::error_code> failures;
  BasicResponder responder([&](const Response& r) { successes.push_back(r); },
                           [&](const std::error_code& e) { failures.push_back(e); });
  EXPECT_TRUE(responder.isReady());
  responder.onStatusLine(404);
  responder.onResponseHeaders({{"Content-Type", "text/plain"}});
  responder.onResponseBody(0, "no", 2);
  responder.onResponseBody(2, "pe", 2);
  responder.onCompletion();
  ASSERT_EQ(successes.size(), 1u);
  EXPECT_EQ(successes[0].status, 404);
  EXPECT_EQ(successes[0].error, std::error_code(404, httpErrorCategory()));  // an error status still succeeds
  EXPECT_EQ(successes[0].getHeader("content-type"), "text/plain");
  EXPECT_EQ(successes[0].body, "nope");

  responder.onError(4, telvorHttpErrorCategory());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], std::error_code(telvor_http_error::cancelled));

  BasicResponder empty(nullptr, nullptr);
  EXPECT_THROW(empty.onCompletion(), std::bad_function_call);
  EXPECT_THROW(empty.onError(1, telvorHttpErrorCategory()), std::bad_function_call);
}

}  // namespace
}  // namespace telvor::http

// The loopback server's own behaviour, seen through libcurl as the components will see it.
#include "tools/test_http_server/test_http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using test_http::reply;
using test_http::Reply;
using test_http::TestHttpServer;

struct Fetched {
  long status = 0;
  std::string headers;
  std::string body;
  CURLcode code = CURLE_OK;
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Fetched fetch(const std::string& url, const std::string& range = "", bool head = false) {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

class TestHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    Reply file = reply(200, "0123456789");
    file.ranges = true;
    server_.setReply("/file", file);
  }
  TestHttpServer server_;
};

TEST_F(TestHttpServerTest, RangesGive206WithContentRange) {
  struct Case {
    const char* range;
    long status;
    const char* body;
    const char* contentRange;
  };
  for (Case c : {Case{"2-5", 206, "2345", "Content-Range: bytes 2-5/10"},
                 Case{"7-", 206, "789", "Content-Range: bytes 7-9/10"},
                 Case{"-3", 206, "789", "Content-Range: bytes 7-9/10"},
                 Case{"20-30", 416, "", "Content-Range: bytes */10"},
                 Case{"", 200, "0123456789", "Accept-Ranges: bytes"}}) {
    Fetched f = fetch(server_.url() + "/file", c.range);
    EXPECT_EQ(f.status, c.status) << c.range;
    EXPECT_EQ(f.body, c.body) << c.range;
    EXPECT_NE(f.headers.find(c.contentRange), std::string::npos) << f.headers;
  }
  // Without the option a range is ignored.
  server_.setReply("/plain", reply(200, "0123456789"));
  Fetched plain = fetch(server_.url() + "/plain", "2-5");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "0123456789");
}

TEST_F(TestHttpServerTest, HeadAnnouncesLengthWithoutBody) {
  Fetched f = fetch(server_.url() + "/file", "", true);
  EXPECT_EQ(f.status, 200);
  EXPECT_TRUE(f.body.empty());
  EXPECT_NE(f.headers.find("Content-Length: 10"), std::string::npos) << f.headers;
  EXPECT_EQ(server_.requests().back().method, "HEAD");
}

TEST_F(TestHttpServerTest, CutBodyEndsTheTransferEarly) {
  Reply cut = reply(200, std::string(1000, 'c'));
  cut.cutAfter = 100;
  server_.setReply("/cut", cut);
  Fetched f = fetch(server_.url() + "/cut");
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.body, std::string(100, 'c'));
}

TEST_F(TestHttpServerTest, GzipHandlersAndDefaultReply) {
  Reply gz = reply(200, "packed");
  gz.gzip = true;
  server_.setReply("/gz", gz);
  server_.setHandler("/echo", [](const test_http::Request& r) { return reply(201, r.method + " " + r.target); });
  Fetched packed = fetch(server_.url() + "/gz");
  EXPECT_NE(packed.headers.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_EQ(packed.body, test_http::gzipCompress("packed"));
  Fetched echo = fetch(server_.url() + "/echo?q=1");
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.body, "GET /echo?q=1");
  Fetched missing = fetch(server_.url() + "/nothing");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(TestHttpServerTest, StopCutsDelaysShort) {
  Reply slow = reply(200, "late");
  slow.delayMs = 60000;
  server_.setReply("/slow", slow);
  std::thread client([this] { fetch(server_.url() + "/slow"); });
  while (server_.requestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_.stop();
  client.join();
  EXPECT_EQ(server_.port(), 0);
}

}  // namespace

namespace {

// Paths without a reply of their own reach the default handler, which sees the request; a HEAD
// answer announces the length it is given.
TEST_F(TestHttpServerTest, DefaultHandlerAndTheLengthAHeadAnnounces) {
  server_.setDefaultHandler([](const test_http::Request& r) {
    Reply answer = reply(200, "for " + r.path);
    answer.headLength = 1234;
    return answer;
  });
  const Fetched got = fetch(server_.url() + "/any/where");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "for /any/where");
  const Fetched head = fetch(server_.url() + "/any/where", "", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Length: 1234\r\n"), std::string::npos) << head.headers;
  EXPECT_EQ(head.body, "");
  // The replies of their own paths still win.
  EXPECT_EQ(fetch(server_.url() + "/file").body, "0123456789");
}

}  // namespace

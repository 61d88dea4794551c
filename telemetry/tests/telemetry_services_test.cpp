// The installer's telemetry against the local services program's ingest service, a process of
// its own started and stopped by each test.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "foundation/json/json_nocase.h"
#include "foundation/net/http_connector.h"
#include "compat/platform/settings.h"
#include "telemetry/ingest.h"
#include "telemetry/telvor_ingest_http_handler.h"
#include "telemetry/telvor_ingest_wrapper.h"
#include "foundation/tests/support/log_capture.h"
#include "telvor/core/transfer/executor_impl.h"
#include "telvor/core/transfer/perform_request.h"
#include "telvor/core/transfer/transfer_engine.h"
#include "telvor/core/types/errors.h"
#include "tools/services/services_launcher.h"

namespace {

using services_launch::kDropConnection;
using services_launch::kIngestPath;

class IngestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services_.start());
    setenv("TELVOR_SERVICE_BASE_URL", services_.url().c_str(), 1);
    TelvorIngestWrapper::resetOnlineForTesting();
  }
  void TearDown() override {
    unsetenv("TELVOR_SERVICE_BASE_URL");
    services_.stop();
  }

  services_launch::ServicesLauncher services_;
};

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// The installer's event builder through the real SDK and the installer's transport: the
// events leave as one gzip batch with the installer's key and common attributes.
TEST_F(IngestServiceTest, SubmittedEventsArriveAsOneGzipBatchWithKeyAndCommonAttributes) {
  auto& facts = compat::Settings::instance().mutableFacts();
  const compat::PlatformFacts saved = facts;
  facts.osMajor = 10;
  facts.osMinor = 15;
  facts.osPatch = 7;
  {
    telemetry::Ingest ingest;
    ASSERT_TRUE(ingest.initialize(false));
    ASSERT_TRUE(ingest.wrapper().isInitialized());
    EXPECT_TRUE(ingest.sendAnalyticsEvent("", "Boot Strap", "click", "binary", "one", {}));
    EXPECT_TRUE(ingest.sendAnalyticsEvent("", "Boot Strap", "click", "binary", "two", {}));
    EXPECT_TRUE(ingest.sendErrorEvent("", "Boot Strap", "binary", 701, "qev", "three", 0, {}));
  }  // flushes, then stops the SDK
  facts = saved;

  std::vector<services_launch::Recorded> batches;
  for (const auto& post : services_.requestsTo(kIngestPath))
    if (post.body.find("\"one\"") != std::string::npos) batches.push_back(post);
  ASSERT_EQ(batches.size(), 1u);
  const auto& post = batches[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.header("content-encoding"), "gzip");
  EXPECT_EQ(post.header("x-api-key"), "quorbanetix-lampode");
  // The SDK's lower-case header replaced the client's default instead of joining it.
  int contentTypes = 0;
  for (const auto& header : post.headers) contentTypes += zuvu::json::equalsNoCase(header.first, "content-type");
  EXPECT_EQ(contentTypes, 1);
  EXPECT_EQ(post.header("content-type"), "application/json");

  const Json::Value events = parse(post.body)["events"];
  ASSERT_EQ(events.size(), 3u) << post.body;
  std::vector<std::string> values;
  for (const Json::Value& event : events) {
    const Json::Value& data = event["data"];
    values.push_back(data.isMember("event.value") ? data["event.value"].asString() : data["event.error_desc"].asString());
    EXPECT_EQ(data["consumer.name"].asString(), "Dazuz Udurod") << event;
    EXPECT_EQ(data["source.name"].asString(), "LU Installer") << event;
    EXPECT_EQ(data["event.user_agent"].asString(), "Lumora/2.14.0.57/Mac-10.15") << event;
    EXPECT_EQ(data["source.os_version"].asString(), "10.15.7:64") << event;
    EXPECT_EQ(data["event.workflow"].asString(), "Bootstrap") << event;
  }
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two", "three"}));
}

// The ingest service's scripted answers, as the installer's HTTP client and the transport see
// them: answers reach the SDK as answered (not retried), a dropped connection as a transport
// failure (retried).
TEST_F(IngestServiceTest, ScriptedAnswersAndADroppedConnection) {
  struct Case {
    int scripted;
    int result;  // of the exchange
    int status;  // reported to the SDK
    uint32_t completion;
  } cases[] = {{200, 0, 0, 0}, {400, 400, 400, 0}, {403, 403, 403, 0}, {503, 503, 503, 0}};
  for (const auto& c : cases) {
    services_launch::Reply reply;
    reply.status = c.scripted;
    if (c.scripted == 503) reply.headers = {{"retry-after", "120"}};
    ASSERT_TRUE(services_.setReply(kIngestPath, reply));
    HTTPConnector connector;
    HTTPConnectorRequest request;
    request.url = services_.url() + kIngestPath;
    request.method = "POST";
    request.headers["Content-Type"] = "application/json";
    request.body = "{\"events\":[]}";
    request.timeoutSeconds = 10;
    HTTPHeaderMap headers;
    std::string body;
    const int result = connector.SendHTTPRequest(request, headers, body);
    EXPECT_EQ(result, c.result) << c.scripted;
    EXPECT_EQ(TelvorIngestHttpHandler::statusForResult(result), c.status) << c.scripted;
    EXPECT_EQ(TelvorIngestHttpHandler::completionCodeForResult(result), c.completion) << c.scripted;
    if (c.scripted == 503) {
      EXPECT_EQ(headers["retry-after"], "120");
    }
  }

  services_launch::Reply drop;
  drop.status = kDropConnection;
  ASSERT_TRUE(services_.setReply(kIngestPath, drop));
  HTTPConnector connector;
  HTTPConnectorRequest request;
  request.url = services_.url() + kIngestPath;
  request.method = "POST";
  request.body = "{}";
  request.timeoutSeconds = 10;
  HTTPHeaderMap headers;
  std::string body;
  const int result = connector.SendHTTPRequest(request, headers, body);
  EXPECT_NE(result, 0);
  EXPECT_FALSE(result >= 400 && result <= 599) << result;
  EXPECT_EQ(TelvorIngestHttpHandler::completionCodeForResult(result), 1u) << result;
  // Every post was recorded, the dropped one too.
  EXPECT_EQ(services_.requestsTo(kIngestPath).size(), 5u);
}

// Requests of the SDK's transfer layer through the installer's transport: a GET has no body,
// fails its preparation and is never sent; a POST is answered with the service's status and
// headers.
TEST_F(IngestServiceTest, TransportPreparesSendsAndAnswersSdkRequests) {
  TelvorIngestWrapper::registerHttpCallbacks();
  auto engine = telvor::transfer::TransferEngine::create();
  telvor::transfer::ExecutorImpl executor(engine);
  auto run = [&executor](telvor::http::Verb verb, const std::string& url) {
    telvor::http::Request request;
    request.url = url;
    request.verb = verb;
    request.headers = {{"content-type", "application/json"}};
    if (verb == telvor::http::Verb::POST) request.body = "{\"events\":[]}";
    std::promise<telvor::http::Response> answer;
    auto handle = telvor::transfer::performRequestWithBasicResponder(
        executor, request, [&answer](const telvor::http::Response& response) { answer.set_value(response); });
    return answer.get_future().get();
  };

  LogCapture log;
  const telvor::http::Response refused = run(telvor::http::Verb::GET, services_.url() + kIngestPath);
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error, std::error_code(telvor_http_error::invalid_input));
  EXPECT_TRUE(log.contains("Inside getRequestBody, telvor_http_onRequestBody failed"));
  EXPECT_TRUE(services_.requestsTo(kIngestPath).empty());

  services_launch::Reply reply;
  reply.status = 503;
  reply.headers = {{"retry-after", "120"}, {"B", "1"}, {"a", "2"}};
  ASSERT_TRUE(services_.setReply(kIngestPath, reply));
  const telvor::http::Response answered = run(telvor::http::Verb::POST, services_.url() + kIngestPath);
  EXPECT_EQ(answered.status, 503);
  EXPECT_EQ(answered.getRetryAfter(), 120);
  EXPECT_EQ(answered.getHeader("B"), "1");
  EXPECT_EQ(answered.getHeader("a"), "2");
  ASSERT_EQ(services_.requestsTo(kIngestPath).size(), 1u);
  EXPECT_EQ(services_.requestsTo(kIngestPath)[0].body, "{\"events\":[]}");
  TelvorIngestHttpHandler::destroyInstance();
}

}  // namespace

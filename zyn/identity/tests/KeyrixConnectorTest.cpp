// The identity-service client's frame against a loopback service: classification, telemetry
// report, log lines, the status maps and the small operations.
#include <gtest/gtest.h>

#include <thread>

#include "tools/test_http_server/test_http_server.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/SystemParameters.h"
#include "zyn/platform/services/ZynContextManager.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn {
namespace {

using internal::HttpRestResponseData;

// Each test gets a loopback service that is started fresh, network events recorded under a mutex,
// and a connector for client-1 with scope openid that points at that service.
class KeyrixConnectorTest : public test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // A failed start ends the test here, so no case runs against a service that is not there.
    ASSERT_TRUE(server_.start());
    // The sink can be called from threads other than the test's own, as the PBA test shows, so
    // each push takes eventsMutex_.
    SetNetworkEventSink([this](const NetworkEvent& event) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      network_.push_back(event);
    });
    // Stored error details are cleared on both sides of a test so that details stored earlier
    // cannot reach this test's failure reports.
    ClearStoredErrorDetails();
    connector_ = std::make_unique<KeyrixConnector>(
        std::make_unique<KeyrixClientInfo>("client-1", "secret-1", "openid", server_.url()));
  }
  void TearDown() override {
    // The sink is removed first, so no report made while the service and storage shut down can
    // touch network_ after the fixture is gone.
    SetNetworkEventSink(nullptr);
    ClearStoredErrorDetails();
    ClearSystemParameters();
    server_.stop();
    StorageTest::TearDown();
  }

  // Installs the factory's app configuration. The user-agent header and CreateKeyrixConnector's
  // client secret and scope come from it; tests that skip this call see an empty user agent.
  static void SetAppConfig() {
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
  }

  // subCategory, reportedUrl and logName come back unchanged as the failure event's subCategory
  // and url and as the log line's prefix, which FrameSendsTheHeadersAndReportsOnlyFailures checks.
  KeyrixRequest TokenRequest() const {
    KeyrixRequest request;
    request.url = server_.url() + "/keyrix/token/v4";
    request.headers = {KeyrixTypeHeader(), KeyrixClientIdHeader("client-1"), KeyrixCloseHeader(), KeyrixAgentHeader()};
    request.body = "grant_type=device";
    request.subCategory = 100;
    request.reportedUrl = "/keyrix/token/v4";
    request.logName = "FetchAccessTokenFromDeviceTokenInternal";
    return request;
  }

  // Keeps only the connector's own journal records at one level, in the order they were written,
  // so back() is the latest line.
  std::vector<std::string> Messages(int32_t level) const {
    std::vector<std::string> out;
    for (const auto& record : journal_->records) {
      if (record.subComponent == "KeyrixConnector" && record.level == level) out.push_back(record.message);
    }
    return out;
  }

  test_http::TestHttpServer server_;
  std::unique_ptr<KeyrixConnector> connector_;
  std::mutex eventsMutex_;
  std::vector<NetworkEvent> network_;
};

TEST(KeyrixStatusMapTest, ServiceErrorsRequestStatusesAndSdkCodes) {
  // Matching is exact in case: "invalid_client" gives 19 but "Invalid_Client" gives 39, the same
  // as unknown or empty text.
  const std::pair<const char*, int32_t> errors[] = {
      {"invalid_credentials", 39}, {"login_deny", 39},      {"invalid_client", 19},
      {"access_denied", 3},        {"access_denied_t1", 38}, {"bad_request", 26},
      {"invalid_request", 25},     {"ride_OrvixID_acct_disabled", 31}, {"ride_OrvixID_acct_eoaChoose", 43},
      {"ride_OrvixID_acct_ppe", 42}, {"Invalid_Client", 39}, {"", 39}};
  for (const auto& [text, status] : errors) EXPECT_EQ(MapKeyrixErrorToZynStatus(text), status) << text;

  // Indexed by request status. For example, status 6 maps to 8 and status 14 maps to 40, while
  // every other status from 11 to 16 maps to 45.
  const int32_t requestStatuses[] = {0, 1, 6, 7, 7, 5, 8, 4, 9, 11, 45, 45, 45, 45, 40, 45, 45};
  for (int32_t r = 0; r <= 16; ++r) EXPECT_EQ(MapHttpRequestStatusToZynStatus(r), requestStatuses[r]) << r;
  // A status below the table's range also gives 45.
  EXPECT_EQ(MapHttpRequestStatusToZynStatus(-1), 45);

  // Codes outside the listed ones, such as 44 and -1, fall to 503, the same as 25 and 45.
  const std::pair<int32_t, int32_t> codes[] = {{0, 0},    {1, 5},     {11, 104},  {18, 317}, {25, 503},
                                               {39, 322}, {40, 324},  {41, 326},  {43, 328}, {44, 503},
                                               {45, 503}, {-1, 503}};
  for (const auto& [status, code] : codes) EXPECT_EQ(ZynCommonLib::MapConnectorStatus(status), code) << status;
}

TEST(KeyrixTextTest, ErrorTextAndHeaderLookups) {
  // Only a scalar "error" member of an object yields text, with numbers and booleans written as
  // text. Bodies that are not JSON, that are top-level arrays or strings, or whose error is null,
  // an array or an object all give "".
  const std::pair<const char*, const char*> bodies[] = {
      {"", ""},           {"<html>oops</html>", ""}, {"[1]", ""},          {"\"text\"", ""},
      {"{}", ""},         {"{\"error\":null}", ""},  {"{\"error\":[1]}", ""}, {"{\"error\":{}}", ""},
      {"{\"error\":5}", "5"}, {"{\"error\":true}", "true"}, {"{\"error\":\"invalid_grant\"}", "invalid_grant"}};
  for (const auto& [body, text] : bodies) EXPECT_EQ(KeyrixConnector::ParseErrorText(body), text) << body;

  // Per these cases, only the asked name's all-lowercase or all-uppercase spelling matches. A
  // mixed spelling is missed, and an empty value is passed over for a later match.
  EXPECT_EQ(KeyrixConnector::GetHeaderValue({{"x-debug-id", "low"}}, "X-DEBUG-ID"), "low");
  EXPECT_EQ(KeyrixConnector::GetHeaderValue({{"X-Debug-Id", "mixed"}}, "X-DEBUG-ID"), "");
  EXPECT_EQ(KeyrixConnector::GetHeaderValue({{"X-DEBUG-ID", ""}, {"x-debug-id", "second"}}, "X-DEBUG-ID"), "second");
  EXPECT_EQ(KeyrixConnector::GetHeaderValue({{"a", "1"}}, ""), "");
  EXPECT_EQ(KeyrixConnector::GetHeaderValue({{"ETAG", "up"}}, "ETag"), "up");
}

// Each case sends one reply through the full frame and checks both the returned status and what is
// left in the caller's answer.
TEST_F(KeyrixConnectorTest, StandardClassificationOfServiceAnswers) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int32_t expected;
    // Retry-After is turned into a small JSON object when its value starts with a number. Leading
    // spaces and trailing words are dropped, as in " 7 seconds" giving 7, and a date value empties
    // the answer.
    std::string answer;  // "held" = the caller's text left as it was
  } cases[] = {
      {200, "{\"access_token\":\"a\"}", {}, 0, "{\"access_token\":\"a\"}"},
      {400, "{\"error\":\"ride_OrvixID_acct_disabled\"}", {}, 31, "{\"error\":\"ride_OrvixID_acct_disabled\"}"},
      {400, "{\"error\":\"something_new\"}", {}, 39, "{\"error\":\"something_new\"}"},
      {400, "<html>bad</html>", {}, 39, "<html>bad</html>"},
      {503, "", {{"Retry-After", "120"}}, 40, "{\n\t\"Retry-After\" : 120\n}"},
      {429, "", {{"Retry-After", " 7 seconds"}}, 40, "{\n\t\"Retry-After\" : 7\n}"},
      {503, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 40, ""},
      {502, "", {}, 45, "held"},
      {401, "{\"error\":\"x\"}", {}, 11, "held"},
      {404, "", {}, 45, "held"},
      // Completed exchanges without a 200 answer carry no token: they fail.
      {204, "", {}, 45, "held"},
      {418, "{\"access_token\":\"a\"}", {}, 45, "held"},
  };
  for (const Case& c : cases) {
    test_http::Reply reply = test_http::reply(c.status, c.body);
    reply.headers = c.headers;
    server_.setReply("/keyrix/token/v4", reply);
    // Starting from "held" lets each case tell an answer left alone from one that was replaced or
    // emptied.
    std::string answer = "held";
    HttpRestResponseData response;
    EXPECT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), c.expected) << c.status << c.body;
    EXPECT_EQ(answer, c.answer) << c.status << c.body;
  }

  // A time-out after the retries, and a status the transport never sets.
  HttpRestResponseData timedOut;
  // With no exchange made, classification follows the request-status map: status 6 gives 8 and
  // status 16 gives 45, as in the table at the top of the status-map test.
  timedOut.requestStatus = 6;
  std::string answer = "held";
  EXPECT_EQ(connector_->ClassifyStandardResponse(timedOut, false, answer), 8);
  timedOut.requestStatus = 16;
  EXPECT_EQ(connector_->ClassifyStandardResponse(timedOut, false, answer), 45);
  EXPECT_EQ(answer, "held");
}

// With the profile flag set, a 200 with an empty body fails with 45, and every failure empties the
// answer rather than leaving it as it was.
TEST_F(KeyrixConnectorTest, ProfileClassificationNeedsABodyAndEmptiesOnFailure) {
  HttpRestResponseData response;
  response.requestStatus = 0;
  response.httpStatusCode = 200;
  std::string answer = "held";
  EXPECT_EQ(connector_->ClassifyStandardResponse(response, true, answer), 45);
  EXPECT_EQ(answer, "");
  response.body = "{}";
  EXPECT_EQ(connector_->ClassifyStandardResponse(response, true, answer), 0);
  EXPECT_EQ(answer, "{}");
  response.requestStatus = 15;
  response.httpStatusCode = 500;
  EXPECT_EQ(connector_->ClassifyStandardResponse(response, true, answer), 45);
  EXPECT_EQ(answer, "");
}

// A success sends the four fixed headers and the form body but produces no network event; only the
// failing exchange after it is reported.
TEST_F(KeyrixConnectorTest, FrameSendsTheHeadersAndReportsOnlyFailures) {
  SetAppConfig();
  server_.setReply("/keyrix/token/v4", test_http::reply(200, "{}"));
  std::string answer;
  HttpRestResponseData response;
  ASSERT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 0);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("X-KEYRIX-ClientId"), "client-1");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].header("User-Agent"), ZynLibFactory::GetInstance()->GetAppConfig()->GetUserAgent());
  EXPECT_EQ(requests[0].body, "grant_type=device");
  EXPECT_TRUE(network_.empty());

  test_http::Reply failure = test_http::reply(400, "{\"error\":\"invalid_grant\"}");
  failure.headers = {{"x-debug-id", "dbg-7"}};
  server_.setReply("/keyrix/token/v4", failure);
  // Here the returned status, the event's sdkStatus (303) and the logged request status (12) are
  // three separate values for one 400 answer.
  ASSERT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 20);
  ASSERT_EQ(network_.size(), 1u);
  const NetworkEvent& event = network_[0];
  EXPECT_EQ(event.subCategory, 100);
  EXPECT_EQ(event.clientId, "client-1");
  EXPECT_EQ(event.scope, "openid");
  EXPECT_EQ(event.sdkStatus, 303);
  EXPECT_EQ(event.httpStatus, 400);
  EXPECT_EQ(event.errorText, "invalid_grant");
  EXPECT_EQ(event.url, "/keyrix/token/v4");
  EXPECT_EQ(event.debugId, "dbg-7");
  EXPECT_TRUE(event.failed);
  const auto errors = Messages(kLogError);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.back().find("FetchAccessTokenFromDeviceTokenInternal -> LogHttpResponse : ERROR - clientId: "
                               "client-1 | Scope: openid"),
            std::string::npos);
  EXPECT_NE(errors.back().find("HttpRequestStatus: 12 | HttpResponseCode: 400 | X-Debug-Id: dbg-7 | "
                               "HttpResponseError: invalid_grant"),
            std::string::npos);

  // A 204 carries no token: it fails, and is reported as the failure it is.
  network_.clear();
  // The 204 is still sent through the report path, so its event carries the real HTTP status.
  server_.setReply("/keyrix/token/v4", test_http::reply(204, ""));
  ASSERT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 45);
  ASSERT_EQ(network_.size(), 1u);
  EXPECT_EQ(network_[0].httpStatus, 204);
  EXPECT_TRUE(network_[0].failed);
}

// An empty url stops the request before any connection is made: status 5, the answer untouched and
// the service never reached.
TEST_F(KeyrixConnectorTest, RequestWithoutUrlIsNotSent) {
  KeyrixRequest request = TokenRequest();
  request.url.clear();
  std::string answer = "held";
  HttpRestResponseData response;
  EXPECT_EQ(connector_->ExecuteStandardRequest(request, answer, response), 5);
  EXPECT_EQ(answer, "held");
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(KeyrixConnectorTest, FailedExchangeReportsTheThreadsRawNetworkError) {
  // For a failure, the raw error stored for this thread (-1001) replaces the request status passed
  // in (6). The success call after it adds no event.
  StoreNetworkErrorDetails(GetCurrentThreadHandle(), {{1, 2001, -1001, "timed out"}});
  connector_->ReportKeyrixResponse(100, 8, 65535, "", 6, "/keyrix/token/v4", "");
  connector_->ReportKeyrixResponse(100, 0, 200, "", 0, "/keyrix/token/v4", "");  // success: counted only
  ASSERT_EQ(network_.size(), 1u);
  EXPECT_EQ(network_[0].requestStatus, -1001);
  EXPECT_EQ(network_[0].sdkStatus, 106);
  // Kept for other readers.
  EXPECT_EQ(GetNetworkErrorDetails(GetCurrentThreadHandle(), true).size(), 1u);

  ClearStoredErrorDetails();
  // With no stored details, the passed request status 15 is reported as it stands.
  connector_->ReportKeyrixResponse(100, 45, 502, "", 15, "/keyrix/token/v4", "");
  ASSERT_EQ(network_.size(), 2u);
  EXPECT_EQ(network_[1].requestStatus, 15);
}

// Request status 0 is logged at info even with a 302 answer; any other request status is logged as
// an error. The two formats also differ in the label ScopeId versus Scope.
TEST_F(KeyrixConnectorTest, ExchangeLogLinesUseTheFixedFormats) {
  connector_->LogHttpResponse("FetchProfile", 0, 302, "", "d1");
  connector_->LogHttpResponse("FetchProfile", 15, 500, "server_error", "d2");
  connector_->LogHttpResponse("FetchProfile", 3, 65535, "", "");
  const auto infos = Messages(kLogInfo);
  const auto errors = Messages(kLogError);
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(infos[0],
            "FetchProfile -> LogHttpResponse : clientId: client-1 | ScopeId: openid | UserAgent:  | "
            "HttpRequestStatus: 0 | HttpResponseCode: 302 | X-Debug-Id: d1");
  EXPECT_EQ(errors[0],
            "FetchProfile -> LogHttpResponse : ERROR - clientId: client-1 | Scope: openid | UserAgent:  | "
            "HttpRequestStatus: 15 | HttpResponseCode: 500 | X-Debug-Id: d2 | HttpResponseError: server_error");
  EXPECT_NE(errors[1].find("HttpRequestStatus: 3 | HttpResponseCode: 65535 | X-Debug-Id:  |"), std::string::npos);
}

// Two connectors on two threads and a third call afterwards still give one event, so the once-only
// guard holds across instances and threads.
TEST_F(KeyrixConnectorTest, PbaReportGoesOncePerProcess) {
  std::thread first([this] { connector_->ReportPbaSetOnce(); });
  std::thread second([this] {
    KeyrixConnector other(std::make_unique<KeyrixClientInfo>("client-2", "", "", ""));
    other.ReportPbaSetOnce();
  });
  first.join();
  second.join();
  connector_->ReportPbaSetOnce();
  std::lock_guard<std::mutex> lock(eventsMutex_);
  ASSERT_EQ(network_.size(), 1u);
  EXPECT_EQ(network_[0].subCategory, 110);
  EXPECT_EQ(network_[0].url, "/keyrix/token/v4");
  EXPECT_EQ(network_[0].debugId, "PBA set");
  EXPECT_EQ(network_[0].httpStatus, 200);
  EXPECT_FALSE(network_[0].failed);
}

TEST_F(KeyrixConnectorTest, PendingJumpDataIsTheDebugIdAndStays) {
  // Pending jumps are kept in static storage shared by all connectors, so the store is emptied
  // first to make the opening lookup miss.
  KeyrixConnector::ClearPendingJumps();
  EXPECT_EQ(connector_->GetPendingJumpData("wf-1"), "");
  KeyrixConnector::PutPendingJump("wf-1", {"c", "s", "sc", "https://r", "dbg"});
  EXPECT_EQ(connector_->GetPendingJumpData("wf-1"), "dbg");
  PendingJump jump;
  EXPECT_TRUE(KeyrixConnector::FindPendingJump("wf-1", jump));
  EXPECT_EQ(jump.redirectUri, "https://r");
  // ClearCaches on one instance removes the shared entry. A failed find then leaves the output
  // with an empty clientId.
  connector_->ClearCaches();
  EXPECT_FALSE(KeyrixConnector::FindPendingJump("wf-1", jump));
  EXPECT_EQ(jump.clientId, "");
}

TEST_F(KeyrixConnectorTest, JumpThroughExternalBrowserNeedsConfigurationAndNoDisablingFlag) {
  std::map<std::string, std::string> flags;
  // The reader holds a reference to the local map, so each change to flags below takes effect on
  // the next query without installing the reader again.
  SetFeatureFlagValueReader([&flags](const std::string& name, const std::string&, std::string& value, int) {
    auto found = flags.find(name);
    if (found == flags.end()) return false;
    value = found->second;
    return true;
  });
  flags["EnableExternalBrowserAuth"] = "true";
  EXPECT_FALSE(KeyrixConnector::IsJumpViaExternalBrowserEnabled());  // not configured
  // Enabling needs both this system parameter and the exact text "true" in
  // EnableExternalBrowserAuth; either disabling flag set to true overrides both.
  SetSystemParameterFlag(kParamIsExtBrowserAuthConfigured, true, "ZynController");
  EXPECT_TRUE(KeyrixConnector::IsJumpViaExternalBrowserEnabled());
  flags["EnableExternalBrowserAuth"] = "TRUE";  // only the exact text counts
  EXPECT_FALSE(KeyrixConnector::IsJumpViaExternalBrowserEnabled());
  flags["EnableExternalBrowserAuth"] = "true";
  flags["DisableJmpViaExtBrw"] = "true";
  EXPECT_FALSE(KeyrixConnector::IsJumpViaExternalBrowserEnabled());
  flags.erase("DisableJmpViaExtBrw");
  flags["DisableExternalBrowserAuth"] = "true";
  EXPECT_FALSE(KeyrixConnector::IsJumpViaExternalBrowserEnabled());
}

TEST_F(KeyrixConnectorTest, FactoryFillsTheClientIdentityFromTheConfiguration) {
  // With no app configuration the factory gives no connector. Once one is set, an explicit client
  // id wins and the secret, scope and host come from the configuration.
  EXPECT_EQ(CreateKeyrixConnector("", "", ""), nullptr);
  SetAppConfig();
  auto connector = CreateKeyrixConnector("", "other-client", "");
  ASSERT_NE(connector, nullptr);
  KeyrixClientInfo* info = connector->GetClientInfo();
  EXPECT_EQ(info->GetClientId(), "other-client");
  EXPECT_EQ(info->GetClientSecret(), "secret");
  EXPECT_EQ(info->GetScope(), "scope");
  EXPECT_EQ(info->GetIdentityServiceHost(),
            ZynLibFactory::GetInstance()->GetAppConfig()->GetIdentityServiceHost());
}

}  // namespace
}  // namespace orvix::zyn

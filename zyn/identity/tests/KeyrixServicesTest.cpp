// The identity-service client's frame against the local services program, started as its own
// process, its hosts taken from the service settings as in a real run.
#include <gtest/gtest.h>

#include "tools/services/services_launcher.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/services/ErrorDetails.h"
#include "zyn/platform/tests/SdkTestSupport.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn {
namespace {

using internal::HttpRestResponseData;
using services_launch::Reply;

// Starts the services program as its own process and points the base URL setting at it. The
// connector is built from empty arguments, so its hosts come from the settings.
class KeyrixServicesTest : public test::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(services_.start());
    base_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
    // Records every event the requests emit. The tests check which exchanges produce one.
    SetNetworkEventSink([this](const NetworkEvent& event) { network_.push_back(event); });
    ClearStoredErrorDetails();
    // Development: the hosts come from the settings above.
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
    connector_ = CreateKeyrixConnector("", "", "");
    // The connector is checked before any test uses it.
    ASSERT_NE(connector_, nullptr);
  }
  // The connector goes first, then the base URL setting, and the services process is stopped last.
  void TearDown() override {
    SetNetworkEventSink(nullptr);
    ClearStoredErrorDetails();
    connector_.reset();
    base_.reset();
    services_.stop();
    StorageTest::TearDown();
  }

  // Builds the token request as the client would: the host from the client info and the path from
  // the endpoint config. Events carry the sub-category 100 and the reported URL set here.
  KeyrixRequest TokenRequest() const {
    const std::string path = internal::OrvixEndpointConfig(1).GetTokenPath();
    KeyrixRequest request;
    request.url = connector_->GetClientInfo()->GetIdentityServiceHost() + path;
    request.headers = {KeyrixTypeHeader(), KeyrixClientIdHeader("cid"), KeyrixCloseHeader(), KeyrixAgentHeader()};
    request.body = "grant_type=device&device_token=dt";
    request.subCategory = 100;
    request.reportedUrl = path;
    request.logName = "FetchAccessTokenFromDeviceTokenInternal";
    return request;
  }

  services_launch::ServicesLauncher services_;
  std::optional<test::ScopedEnv> base_;
  std::unique_ptr<KeyrixConnector> connector_;
  std::vector<NetworkEvent> network_;
};

TEST_F(KeyrixServicesTest, TokenRequestIsSentAsFramedAndItsAnswersClassified) {
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {200, {}, "{\"access_token\":\"a\"}"}));
  std::string answer;
  HttpRestResponseData response;
  ASSERT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 0);
  EXPECT_EQ(answer, "{\"access_token\":\"a\"}");
  auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/keyrix/token/v4");
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("X-KEYRIX-ClientId"), "cid");
  // The headers arrive as framed, including the close header and the app config's user agent.
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].header("User-Agent"), ZynLibFactory::GetInstance()->GetAppConfig()->GetUserAgent());
  EXPECT_EQ(requests[0].body, "grant_type=device&device_token=dt");
  EXPECT_TRUE(network_.empty());

  // A service error with its debug id, and a busy service with its wait.
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4",
                                 {400, {{"x-debug-id", "dbg-9"}}, "{\"error\":\"ride_OrvixID_acct_disabled\"}"}));
  // This 400 error returns 31. Its event takes the debug id from the x-debug-id header and the URL
  // from reportedUrl.
  EXPECT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 31);
  EXPECT_EQ(answer, "{\"error\":\"ride_OrvixID_acct_disabled\"}");
  ASSERT_EQ(network_.size(), 1u);
  EXPECT_EQ(network_[0].httpStatus, 400);
  EXPECT_EQ(network_[0].debugId, "dbg-9");
  EXPECT_EQ(network_[0].url, "/keyrix/token/v4");
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4", {503, {{"Retry-After", "120"}}, ""}));
  // A 503 with Retry-After returns 40 and replaces the answer with the Retry-After JSON.
  EXPECT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 40);
  EXPECT_EQ(answer, "{\n\t\"Retry-After\" : 120\n}");
  // All three exchanges reached the service; none was refused locally.
  EXPECT_EQ(services_.requests().size(), 3u);
}

TEST_F(KeyrixServicesTest, DelegationRequestGoesAsGetWithItsQueryInOrder) {
  const std::string host = ZynLibFactory::GetInstance()->GetAppConfig()->GetDelegatedSignInHost();
  // The delegated sign-in host resolves to the services program as well.
  ASSERT_EQ(host, services_.url());
  ASSERT_TRUE(services_.setReply("/darq/delegation/browser/v1/urls", {200, {}, "{\"urls\":{}}"}));
  KeyrixRequest request = TokenRequest();
  // With get set, the request goes as GET, with request.query joined in the order given and no
  // body.
  request.get = true;
  request.url = host + "/darq/delegation/browser/v1/urls";
  request.body.clear();
  request.query = {{"client_id", "cid"}, {"scope", "scope"}, {"redirect_uri", "r"}};
  request.subCategory = 113;
  std::string answer;
  HttpRestResponseData response;
  ASSERT_EQ(connector_->ExecuteStandardRequest(request, answer, response), 0);
  EXPECT_EQ(answer, "{\"urls\":{}}");
  const auto requests = services_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/darq/delegation/browser/v1/urls");
  EXPECT_EQ(requests[0].query, "client_id=cid&scope=scope&redirect_uri=r");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(KeyrixServicesTest, UnscriptedPathsRefusedScriptsAndReset) {
  // Nothing scripted: 404 without a body, still recorded.
  std::string answer = "held";
  HttpRestResponseData response;
  // Nothing scripted yields 404, which returns 45, keeps the caller's answer and exposes the 404
  // in the response data.
  EXPECT_EQ(connector_->ExecuteStandardRequest(TokenRequest(), answer, response), 45);
  EXPECT_EQ(answer, "held");
  EXPECT_EQ(response.httpStatusCode, 404);
  EXPECT_EQ(services_.requests().size(), 1u);

  // Each script is refused by the control path with 400. The cases are non-JSON text, a path
  // outside the scripted services, a string status, a status of 42, headers given as an object,
  // and a header with an empty name.
  const char* refused[] = {
      "not json",
      "{\"path\":\"/core/v5/products/all\",\"status\":200}",  // not one of the scripted services
      "{\"path\":\"/keyrix/token/v4\",\"status\":\"200\"}",
      "{\"path\":\"/keyrix/token/v4\",\"status\":42}",
      "{\"path\":\"/keyrix/token/v4\",\"headers\":{\"a\":\"b\"}}",
      "{\"path\":\"/keyrix/token/v4\",\"headers\":[[\"\",\"b\"]]}",
  };
  for (const char* script : refused) {
    std::string text;
    EXPECT_EQ(services_.exchange("POST", "/services-control/reply", script, text), 400) << script;
  }

  // A scripted Content-Type replaces the default one.
  ASSERT_TRUE(services_.setReply("/keyrix/profile/v1", {200, {{"Content-Type", "text/html"}}, "<p>"}));
  std::string text;
  // A direct exchange bypasses the connector but is still recorded, bringing the count to two.
  ASSERT_EQ(services_.exchange("POST", "/keyrix/profile/v1", "", text), 200);
  EXPECT_EQ(text, "<p>");
  EXPECT_EQ(services_.requests().size(), 2u);

  // The reset drops the recorded requests and the scripts, so the profile path falls back to 404.
  ASSERT_TRUE(services_.reset());
  EXPECT_TRUE(services_.requests().empty());
  EXPECT_EQ(services_.exchange("POST", "/keyrix/profile/v1", "", text), 404);
}

}  // namespace
}  // namespace orvix::zyn

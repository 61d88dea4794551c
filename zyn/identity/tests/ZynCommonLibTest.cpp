// The common sign-in operations: their status tables, and the operations against the local
// services program playing the identity service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/services/services_launcher.h"
#include "zyn/identity/keyrix/NetworkEvents.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/tests/PrincipalTestSupport.h"
#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

using internal::PrincipalMgrStatus;
using services_launch::Reply;

// The table is indexed by connector status 0 to 43; for example status 2 gives 238, and several
// statuses share 501.
TEST(ZynCommonLibTablesTest, ConnectorStatusesMapToSdkCodes) {
  const int32_t codes[] = {0,   5,   238, 301, 105, 501, 101, 102, 106, 103, 108, 104, 501, 501, 239,
                           240, 241, 242, 317, 302, 303, 304, 305, 306, 307, 503, 308, 309, 311, 312,
                           313, 314, 315, 316, 318, 319, 320, 321, 323, 322, 324, 326, 327, 328};
  for (int32_t status = 0; status <= 43; ++status) {
    EXPECT_EQ(ZynCommonLib::MapConnectorStatus(status), codes[status]) << status;
  }
  // Negative statuses and any status past the table give 503.
  for (int32_t status : {-1, 44, 1000}) EXPECT_EQ(ZynCommonLib::MapConnectorStatus(status), 503) << status;
}

TEST(ZynCommonLibTablesTest, PrincipalAndStorageStatusesMapByOperation) {
  // Read and save differ only for "no principal".
  const int32_t read[] = {0, 240, 239, 237, 238, 238, 218, 102, 5, 106, 104, 103};
  const int32_t save[] = {0, 240, 239, 237, 238, 238, 242, 102, 5, 106, 104, 103};
  for (uint32_t status = 0; status < 12; ++status) {
    EXPECT_EQ(ZynCommonLib::MapPrincipalReadStatus(status), read[status]) << status;
    EXPECT_EQ(ZynCommonLib::MapPrincipalSaveStatus(status), save[status]) << status;
  }
  // Index 12 is past both principal tables and gives 501.
  EXPECT_EQ(ZynCommonLib::MapPrincipalReadStatus(12), 501);
  // The named token-refused status lies outside the indexed range, yet save maps it to 220.
  EXPECT_EQ(ZynCommonLib::MapPrincipalSaveStatus(internal::kPrincipalMgrTokenRefused), 220);
  EXPECT_EQ(ZynCommonLib::MapPrincipalSaveStatus(4000000000u), 501);

  // The get table gives 503 for most statuses and shares only indexes 0, 8, 9 and 11 with the set
  // table; anything past index 11 gives 503 for both.
  const int32_t set[] = {0, 503, 245, 246, 503, 5, 243, 244, 242, 238, 503, 251};
  const int32_t get[] = {0, 503, 503, 503, 503, 503, 503, 503, 242, 238, 503, 251};
  for (uint32_t status = 0; status < 12; ++status) {
    EXPECT_EQ(ZynCommonLib::MapStorageSetStatus(status), set[status]) << status;
    EXPECT_EQ(ZynCommonLib::MapStorageGetStatus(status), get[status]) << status;
  }
  for (uint32_t status : {12u, 21u, 4000000000u}) {
    EXPECT_EQ(ZynCommonLib::MapStorageSetStatus(status), 503) << status;
    EXPECT_EQ(ZynCommonLib::MapStorageGetStatus(status), 503) << status;
  }
}

// Runs the library singleton against a local server that plays the identity service. Manager(),
// tool_, journal_, realServices_, LinesWith and NotificationsEnded come from PrincipalTest.
class ZynCommonLibTest : public test::PrincipalTest {
 protected:
  void SetUp() override {
    PrincipalTest::SetUp();
    tool_.PlaceStandIn();
    ASSERT_TRUE(server_.start());
    // The base URL is pointed at the local server before the app config is set; keeping it in an
    // optional lets TearDown restore it before the server stops.
    base_.emplace("ZYN_SERVICE_BASE_URL", server_.url());
    // Development: the hosts come from the setting above.
    ZynLibFactory::GetInstance()->SetAppConfig(
        std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", 1));
    // The sink and EventsOfSubCategory share network_ only under networkMutex_.
    SetNetworkEventSink([this](const NetworkEvent& event) {
      std::lock_guard<std::mutex> lock(networkMutex_);
      network_.push_back(event);
    });
    // Cached connector data from an earlier test would otherwise answer in place of the server.
    ClearConnectorCaches();
  }
  void TearDown() override {
    ClearConnectorCaches();
    // The library is a process-wide singleton, so state set on it must be reset before the next
    // test.
    ZynCommonLib::GetInstance().SetExternalBrowserAuthInfo({});
    // The sink is detached before the fixture and its vector are destroyed.
    SetNetworkEventSink(nullptr);
    base_.reset();
    server_.stop();
    PrincipalTest::TearDown();
  }

  static void ClearConnectorCaches() {
    // The connector is made with empty arguments only to reach its cache clearing; if none is
    // created, nothing is cleared.
    if (auto connector = CreateKeyrixConnector("", "", "")) connector->ClearCaches();
  }
  void StorePrincipal(const std::string& token) {
    // The save must return 0, so each test starts from a stored principal it knows.
    ASSERT_EQ(Manager()->SavePrincipal(token, "dev-1", false, ""), 0u);
  }
  bool HasPrincipal() {
    // Only whether a principal comes back is judged; the status is ignored.
    PrincipalMgrStatus status = 99;
    return Manager()->GetPrincipal(status) != nullptr;
  }
  std::vector<NetworkEvent> EventsOfSubCategory(int32_t subCategory) {
    std::lock_guard<std::mutex> lock(networkMutex_);
    std::vector<NetworkEvent> out;
    for (const NetworkEvent& event : network_)
      if (event.subCategory == subCategory) out.push_back(event);
    return out;
  }
  // Events carry hex SHA-512 digests, so the expected text is built the same way.
  static std::string Sha512(const std::string& text) {
    std::string digest;
    Sha512Hex(text, digest);
    return digest;
  }

  ZynCommonLib& lib_ = ZynCommonLib::GetInstance();
  services_launch::ServicesLauncher server_;
  std::optional<test::ScopedEnv> base_;
  std::mutex networkMutex_;
  std::vector<NetworkEvent> network_;
};

TEST_F(ZynCommonLibTest, AccessTokenWithoutPrincipalAsksNobody) {
  const auto result = lib_.KeyrixAccessToken(true);
  // Without a stored principal the call gives 218 at once, both as a status and as an error value,
  // and no request reaches the server.
  EXPECT_EQ(result.status, 218);
  EXPECT_EQ(result.error.value(), 218);
  // Even on failure a payload comes back, with an empty token answer.
  ASSERT_NE(result.payload, nullptr);
  EXPECT_EQ(result.payload->tokenResponse, "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ZynCommonLibTest, AccessTokenAnswersKeepTheTokenAnswerOnlyWhereItMatters) {
  const std::string ok = R"({"access_token":"at","expires_in":3600})";
  const std::string jump = R"({"error":"jump_required","jump":"https://jump.example/j","redirect_uri":"r"})";
  const struct {
    const char* name;
    Reply reply;
    int32_t status;
    bool kept;     // tokenResponse holds the answer
    bool cleared;  // the cached user data went
  } cases[] = {
      {"success", {200, {}, ok}, 0, true, false},
      {"password update", {400, {}, R"({"error":"ride_OrvixID_acct_password_update"})"}, 220, false, true},
      {"access denied", {400, {}, R"({"error":"access_denied"})"}, 220, false, true},
      {"account disabled", {400, {}, R"({"error":"ride_OrvixID_acct_disabled"})"}, 220, false, true},
      {"invalid grant", {400, {}, R"({"error":"invalid_grant"})"}, 303, false, false},
      {"retry later", {429, {{"Retry-After", "120"}}, ""}, 324, true, false},
  };
  const std::string token = test::MakeDeviceToken("user-1");
  // Caches are cleared and the principal stored again for each case, because some cases delete it
  // and cached answers would hide the new reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearConnectorCaches();
    StorePrincipal(token);
    ASSERT_TRUE(server_.setReply("/keyrix/token/v4", c.reply));
    const auto result = lib_.KeyrixAccessToken(true);
    EXPECT_EQ(result.status, c.status);
    ASSERT_NE(result.payload, nullptr);
    // The token answer is kept for success and for the 429 answer, and emptied for the 400
    // refusals.
    EXPECT_EQ(result.payload->tokenResponse.empty(), !c.kept) << result.payload->tokenResponse;
    EXPECT_EQ(result.payload->jumpWorkflow, "");
    EXPECT_EQ(HasPrincipal(), !c.cleared);
  }

  // A jump, refused or answered 200: the descriptor of the jump workflow comes with the answer.
  for (const int httpStatus : {400, 200}) {
    SCOPED_TRACE(httpStatus);
    ClearConnectorCaches();
    StorePrincipal(token);
    ASSERT_TRUE(server_.setReply("/keyrix/token/v4", {httpStatus, {}, jump}));
    const auto jumped = lib_.KeyrixAccessToken(true);
    EXPECT_EQ(jumped.status, 317);
    ASSERT_NE(jumped.payload, nullptr);
    EXPECT_EQ(jumped.payload->tokenResponse, jump);
    EXPECT_NE(jumped.payload->jumpWorkflow.find("https://jump.example/j"), std::string::npos);
    EXPECT_TRUE(HasPrincipal());
  }
}

TEST_F(ZynCommonLibTest, ContinueTokenNeedsBearerAndTargetClient) {
  for (const auto& [bearer, client] : {std::pair{"", "target"}, std::pair{"bearer", ""}}) {
    // An empty bearer token or an empty target client gives status 5 with no payload, before any
    // request is made.
    const auto result = lib_.KeyrixContinueToken(bearer, client, "uri", "scope", "code");
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.payload, nullptr);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ZynCommonLibTest, PrincipalPayloadFollowsTheStoredPrincipal) {
  const auto none = lib_.GetPrincipal();
  EXPECT_EQ(none.status, 218);
  EXPECT_EQ(none.payload, nullptr);

  const std::string token = test::MakeDeviceToken("user-7");
  StorePrincipal(token);
  const auto stored = lib_.GetPrincipal();
  EXPECT_EQ(stored.status, 0);
  ASSERT_NE(stored.payload, nullptr);
  EXPECT_EQ(stored.payload->deviceToken, token);
  EXPECT_EQ(stored.payload->deviceId, "dev-1");
  // The user id comes from the token MakeDeviceToken built for "user-7", and the device id from
  // the save.
  EXPECT_EQ(stored.payload->userId, "user-7");
  EXPECT_EQ(stored.payload->extra, "");
}

TEST_F(ZynCommonLibTest, AuthorizationResultReadsTheTokenOrTheCodeTheWorkflowCarries) {
  // Neither a device token nor a code: 236, nothing asked, nothing stored.
  const WorkflowResult empty("system_browser_login", "i1", "1", "SYSTEM_BROWSER_WORKFLOW", "https://cb/?x=1");
  // A URL with neither device_token nor code gives 236.
  EXPECT_EQ(lib_.ProcessAuthorizationResult(empty).status, 236);
  // The system browser's login of another type carries a code, not a device token.
  const std::string token = test::MakeDeviceToken("user-2");
  const WorkflowResult otherType("system_browser_login", "i2", "1", "WEB_WORKFLOW",
                                 "https://cb/?device_token=" + token);
  // device_token is honoured only for the SYSTEM_BROWSER_WORKFLOW type; other types look for a
  // code, find none and give 236 without a request.
  EXPECT_EQ(lib_.ProcessAuthorizationResult(otherType).status, 236);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(HasPrincipal());

  // The system browser's own result: the device token is stored as it is, without a request.
  const WorkflowResult direct("system_browser_login", "i3", "1", "SYSTEM_BROWSER_WORKFLOW",
                              "https://cb/?device_token=" + token);
  const auto stored = lib_.ProcessAuthorizationResult(direct);
  EXPECT_EQ(stored.status, 0);
  ASSERT_NE(stored.payload, nullptr);
  EXPECT_EQ(stored.payload->text, "");
  EXPECT_TRUE(server_.requests().empty());
  PrincipalMgrStatus status = 99;
  auto principal = Manager()->GetPrincipal(status);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetDeviceToken(), token);

  // A failed exchange stores nothing new.
  ASSERT_TRUE(server_.setReply("/keyrix/token/v4", {400, {}, R"({"error":"invalid_grant"})"}));
  const WorkflowResult code("sign_in", "i4", "1", "WEB_WORKFLOW", "https://cb/?code=abc");
  // A refused code exchange gives 303, the same status invalid_grant gives for an access token,
  // and the principal stored earlier is left as it was.
  EXPECT_EQ(lib_.ProcessAuthorizationResult(code).status, 303);
  principal = Manager()->GetPrincipal(status);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetDeviceToken(), token);
}

// The save tells the helper tool, which first asks the identity service for an access token with the
// new device token. A service that is not reached leaves the principal saved; one that refuses the
// token (and so clears the user's data) fails the result at once, rather than answering success
// for a principal that is gone and leaving the continued request without an answer.
TEST_F(ZynCommonLibTest, AuthorizationResultFailsAtOnceWhenTheIdentityServiceRefusesTheNewDeviceToken) {
  // Real identity services are installed only here, so the save goes through the helper tool and
  // its access token request described above.
  internal::SetZynuIdentityServices(realServices_);
  const std::string token = test::MakeDeviceToken("user-4");
  const WorkflowResult direct("system_browser_login", "i5", "1", "SYSTEM_BROWSER_WORKFLOW",
                              "https://cb/?device_token=" + token);
  // A server error leaves the save standing: status 0, the principal kept and one "Principal
  // saved" line.
  ASSERT_TRUE(server_.setReply("/keyrix/token/v4", {500, {}, ""}));
  EXPECT_EQ(lib_.ProcessAuthorizationResult(direct).status, 0);
  EXPECT_TRUE(HasPrincipal());
  EXPECT_EQ(LinesWith("UserPrincipalManager", kLogInfo, "Principal saved"), 1u);

  // Without clearing the caches, the second call would not reach the server.
  ClearConnectorCaches();
  ASSERT_TRUE(server_.setReply("/keyrix/token/v4", {400, {}, R"({"error":"access_denied"})"}));
  // access_denied gives 220 and removes the principal. No second saved line is written, and
  // exactly one error line names the refusal.
  EXPECT_EQ(lib_.ProcessAuthorizationResult(direct).status, 220);
  EXPECT_FALSE(HasPrincipal());
  EXPECT_EQ(LinesWith("UserPrincipalManager", kLogInfo, "Principal saved"), 1u);
  EXPECT_EQ(LinesWith("UserPrincipalManager", kLogError, "identity service refused"), 1u);
}

// A grant answered 200 with anything but a token answer that holds a device token fails the
// sign-in, as a refused grant does, and stores no principal: on the embedded page's road and on
// the external browser's.
TEST_F(ZynCommonLibTest, AGrantAnsweredWithoutADeviceTokenFailsTheSignIn) {
  // The two workflow ids cover the embedded page's road and the external browser's.
  const std::string workflows[] = {"sign_in", "zuzu_auth_external_browser_workflow"};
  const std::string answers[] = {"<html>signed in</html>", "{}", "", R"({"access_token":"a","expires_in":60})",
                                 R"({"device_token":"","access_token":"a"})", "[1,2]"};
  for (const std::string& workflow : workflows) {
    for (const std::string& answer : answers) {
      ASSERT_TRUE(server_.setReply("/keyrix/token/v4", {200, {}, answer}));
      const WorkflowResult code(workflow, "i7", "1", "WEB_WORKFLOW", "https://cb/?code=abc");
      // Every answer has HTTP 200 but no non-empty device_token, and each gives 501.
      EXPECT_EQ(lib_.ProcessAuthorizationResult(code).status, 501) << workflow << " " << answer;
      EXPECT_FALSE(HasPrincipal()) << workflow << " " << answer;
    }
  }
  EXPECT_EQ(LinesWith("UserPrincipalManager", kLogInfo, "Principal saved"), 0u);
}

TEST_F(ZynCommonLibTest, JumpInsideTheSignInReportsTokenDigestsAndSavesANewDeviceToken) {
  const std::string oldToken = test::MakeDeviceToken("user-3");
  StorePrincipal(oldToken);
  const std::string newToken = test::MakeDeviceToken("user-3", "dev-new");
  ASSERT_TRUE(server_.setReply("/keyrix/token/v4",
                               {200, {}, R"({"device_token":")" + newToken + R"(","access_token":"a"})"}));
  const WorkflowResult jump("jump_url_handling_required", "inst-9", "1", "WEB_WORKFLOW", "https://cb/?code=c1");
  EXPECT_EQ(lib_.ProcessAuthorizationResult(jump).status, 0);

  // Exactly one event of this subcategory is sent. Its text joins the digests of the old and new
  // tokens, so neither raw token appears in it.
  const auto events = EventsOfSubCategory(107);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].errorText, "JumpOldDT:" + Sha512(oldToken) + "|JumpNewDT:" + Sha512(newToken));
  // The client id comes from the app config set in SetUp.
  EXPECT_EQ(events[0].clientId, "cid");
  EXPECT_EQ(events[0].httpStatus, 200);
  EXPECT_EQ(events[0].sdkStatus, 0);
  PrincipalMgrStatus status = 99;
  const auto principal = Manager()->GetPrincipal(status);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetDeviceToken(), newToken);
  // Saved as a new device token: the helper tool is told so.
  EXPECT_TRUE(test::Eventually([&] {
    for (const Json::Value& command : tool_.Recorded())
      if (command["argv"][1].asString() == "--newdevicetoken") return true;
    return false;
  }));
  EXPECT_TRUE(NotificationsEnded(1));
}

TEST_F(ZynCommonLibTest, ProxyCredentialsStayInTheSdkUnlessSavedOnDisk) {
  // Before anything is set, the call gives 242.
  EXPECT_EQ(lib_.GetProxyCredentials().status, 242);  // none kept yet
  // With the disk flag false, the credentials are kept in memory only and the helper tool is never
  // started.
  EXPECT_EQ(lib_.SetProxyCredentials("user", "pass", false).value(), 0);
  const auto got = lib_.GetProxyCredentials();
  EXPECT_EQ(got.status, 0);
  ASSERT_NE(got.payload, nullptr);
  EXPECT_EQ(got.payload->userName, "user");
  EXPECT_EQ(got.payload->password, "pass");
  EXPECT_TRUE(tool_.Recorded().empty());  // the helper tool never ran
  // Saved on disk: the helper tool keeps them too.
  EXPECT_EQ(lib_.SetProxyCredentials("user2", "pass2", true).value(), 0);
  // With the disk flag true, the helper tool is started, and the test polls until it is.
  EXPECT_TRUE(test::Eventually([&] { return !tool_.Recorded().empty(); }));
}

TEST_F(ZynCommonLibTest, OperationStatusLinesCarryTheStatusText) {
  // Status 0 is logged at info level with no error id; a non-zero status is logged as an error,
  // with the status in decimal as the error id.
  ZynCommonLib::LogOperationStatus("ZynAppLib", "GetPrincipal", 0);
  ZynCommonLib::LogOperationStatus("ZynAppLib", "KeyrixAccessToken", 2);
  // The logging lock is held while the journal is read, so no record is added during the scan.
  std::lock_guard<std::mutex> logging(ZynLoggingLock());
  std::vector<test::LogRecord> lines;
  // Filtering on the sub-component keeps lines from the fixture and the library itself out of the
  // count.
  for (const auto& record : journal_->records)
    if (record.subComponent == "ZynAppLib") lines.push_back(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogInfo);
  EXPECT_EQ(lines[0].errorId, "");
  EXPECT_EQ(lines[0].message, "GetPrincipal Status: " + ZynStatusCategory().message(0));
  EXPECT_EQ(lines[1].level, kLogError);
  EXPECT_EQ(lines[1].errorId, "2");
  EXPECT_EQ(lines[1].message, "KeyrixAccessToken Status: " + ZynStatusCategory().message(2));
}

}  // namespace
}  // namespace orvix::zyn

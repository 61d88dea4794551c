/*
 * Exercises the application-facing SDK entry before and after Init: the statuses and payloads its
 * calls return, the records it logs under the "ZynAppLib" sub-component, the configuration the
 * factory keeps, how the environment is chosen, workflow parameters and the sign-in page offered
 * with a profile answer. Every test starts and ends with CreateAppLib, so the factory holds no
 * configuration from an earlier test. Each test also runs with scoped SDK roots and with
 * ZYN_ENVIRONMENT unset. Log records are read back from the fixture's journal under the shared
 * logging lock.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <json/json.h>

#include <sstream>

#include "zyn/core/ZynSDKInterface.h"
#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/config/ZynStatusCode.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/tests/RecordingTarget.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

class ZynAppLibTest : public test::FactoryLogTest {
 protected:
  // CreateAppLib comes before the state reset, so each test begins with no configuration; a
  // configuration left by another test would turn a test's first Init answer from 0 into 3.
  void SetUp() override {
    FactoryLogTest::SetUp();
    ZynSDKInterface::CreateAppLib();
    ZynLibFactory::SetSdkState("", true);
  }
  // Recreating the app library before the base teardown leaves no configuration behind for the
  // next test.
  void TearDown() override {
    ZynSDKInterface::CreateAppLib();
    FactoryLogTest::TearDown();
  }

  // Both secrets contain the word "secret", which the Init test looks for in every log message;
  // appId "App" and appVersion "1.0" give the log file name ZYNClient_App1.0.log.
  static ZynAppLibConfig Config(int32_t environment, const std::string& clientId = "cid") {
    ZynAppLibConfig config;
    config.appId = "App";
    config.appVersion = "1.0";
    config.clientId = clientId;
    config.clientSecret = "very-secret";
    config.scope = "openid";
    config.environment = environment;
    config.extBrowserAuth = {"browser-client", "browser-secret", true};
    return config;
  }
  // Copies, in journal order, the records whose sub-component equals module; the journal is read
  // under the logging lock that guards it.
  std::vector<test::LogRecord> Records(const std::string& module) {
    std::lock_guard<std::mutex> lock(ZynLoggingLock());
    std::vector<test::LogRecord> out;
    for (const auto& record : journal_->records)
      if (record.subComponent == module) out.push_back(record);
    return out;
  }

  test::ScopedSdkRoots roots_;
  // Unsets ZYN_ENVIRONMENT for the whole test, so the environment comes from the config; the
  // environment test sets it again only inside its own scope.
  test::ScopedEnv noEnvironment_{"ZYN_ENVIRONMENT", std::nullopt};
  ZynSDKInterface sdk_;
};

// Every call made before Init answers status 2. The three that log write one error record each,
// with errorId holding that status as text and a message naming the call.
TEST_F(ZynAppLibTest, OperationsBeforeInitAnswerNotConfiguredAndSayWhy) {
  const auto token = sdk_.KeyrixAccessToken(false);
  EXPECT_EQ(token.first.value(), 2);
  EXPECT_EQ(token.second, nullptr);
  EXPECT_EQ(sdk_.GetPrincipal().first.value(), 2);
  EXPECT_EQ(sdk_.GetConnectorStatus().first.value(), 2);
  EXPECT_EQ(sdk_.KeyrixContinueToken("b", "c", "u", "s", "code").first.value(), 2);

  const auto records = Records("ZynAppLib");
  ASSERT_EQ(records.size(), 3u);  // the connector status writes no status record
  EXPECT_EQ(records[0].level, kLogError);
  EXPECT_EQ(records[0].errorId, "2");
  EXPECT_EQ(records[0].message, "KeyrixAccessToken Status: Not Configured");
  EXPECT_EQ(records[1].message, "GetPrincipal Status: Not Configured");
  EXPECT_EQ(records[2].message, "KeyrixContinueToken Status: Not Configured");
}

// A successful Init answers 0 with a payload, moves the factory to kInitState and names the log
// after appId and appVersion.
TEST_F(ZynAppLibTest, InitConfiguresOnceNamesTheLogAndKeepsSecretsOut) {
  const auto first = sdk_.Init(Config(2));
  EXPECT_EQ(first.first.value(), 0);
  ASSERT_NE(first.second, nullptr);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kInitState);
  EXPECT_EQ(journal_->fileName, "ZYNClient_App1.0.log");
  const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetClientId(), "cid");
  EXPECT_EQ(config->GetEnvironment(), 2);

  // A second Init with another client and environment answers 3 and changes nothing: the factory
  // keeps the same config object, with client "cid" and environment 2.
  const auto second = sdk_.Init(Config(1, "other"));
  EXPECT_EQ(second.first.value(), 3);
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetAppConfig(), config);
  EXPECT_EQ(config->GetClientId(), "cid");
  EXPECT_EQ(config->GetEnvironment(), 2);

  // No message from either Init may contain "secret", which both secrets in Config contain.
  std::lock_guard<std::mutex> lock(ZynLoggingLock());
  for (const auto& record : journal_->records) {
    EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
  }
}

// Traced from the table: 0, 6 and 7 are stored as 5, 3 as 1 and 4 as 2, while 1 and 5 stay as
// given. CreateAppLib before each Init clears the last configuration; without it the Init would
// answer 3.
TEST_F(ZynAppLibTest, EnvironmentIsNormalisedOrReadFromTheSetting) {
  const std::pair<int32_t, int32_t> cases[] = {{6, 5}, {3, 1}, {4, 2}, {0, 5}, {7, 5}, {1, 1}, {5, 5}};
  for (const auto& [given, used] : cases) {
    SCOPED_TRACE(given);
    ZynSDKInterface::CreateAppLib();
    ASSERT_EQ(sdk_.Init(Config(given)).first.value(), 0);
    EXPECT_EQ(ZynLibFactory::GetInstance()->GetAppConfig()->GetEnvironment(), used);
  }
  // With ZYN_ENVIRONMENT set to STAGE the setting wins: 6, which alone would be stored as 5, is
  // stored as 2.
  test::ScopedEnv stage("ZYN_ENVIRONMENT", "STAGE");
  ZynSDKInterface::CreateAppLib();
  ASSERT_EQ(sdk_.Init(Config(6)).first.value(), 0);
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetAppConfig()->GetEnvironment(), 2);
}

// CreateAppLib returns true and drops the configuration: the same sdk_ answers 2 again, and the
// factory holds no config until the next Init.
TEST_F(ZynAppLibTest, ANewEntryObjectIsNotConfiguredUntilInitAgain) {
  ASSERT_EQ(sdk_.Init(Config(5)).first.value(), 0);
  EXPECT_TRUE(ZynSDKInterface::CreateAppLib());
  EXPECT_EQ(sdk_.GetPrincipal().first.value(), 2);
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetAppConfig(), nullptr);
  ASSERT_EQ(sdk_.Init(Config(5)).first.value(), 0);
  EXPECT_NE(sdk_.GetPrincipal().first.value(), 2);
}

// Empty values still answer 0 and move the factory to kWorkflowState. In kShutdownState the call
// answers 0 and stores the locale, but the state stays and no ZynAppLib record is written.
TEST_F(ZynAppLibTest, WorkflowParamsSetTheStateUnlessShutDown) {
  EXPECT_EQ(sdk_.SetWorkflowParams({"", "", ""}).value(), 0);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kWorkflowState);
  ZynLibFactory::EnterShutdownState();
  const size_t before = Records("ZynAppLib").size();
  EXPECT_EQ(sdk_.SetWorkflowParams({"fr_FR", "App", "2"}).value(), 0);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kShutdownState);
  EXPECT_EQ(GetWorkflowLocale(), "fr_FR");
  EXPECT_EQ(Records("ZynAppLib").size(), before);
  // Clears the process-wide workflow parameters so the fr_FR locale set here does not reach later
  // tests.
  SetWorkflowParams(nullptr);
}

// Before Init the profile call answers 2. After Init a SigninUserResult answers 408 for types 0, 1
// and 2: types 0 and 1 get response kind 0 with the sign-in page as JSON, and type 2 gets kind 5
// with empty text.
TEST_F(ZynAppLibTest, ProfileSourcesWithoutAPrincipalOfferTheSignInPageOrASignOut) {
  EXPECT_EQ(sdk_.GetLatestZynProfile(nullptr, 0, 1).status, 2);  // not configured
  ASSERT_EQ(sdk_.Init(Config(1)).first.value(), 0);
  struct Case {
    int32_t type;
    int32_t kind;
    bool page;
  } cases[] = {{0, 0, true}, {1, 0, true}, {2, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto answer = sdk_.GetLatestZynProfile(std::make_unique<WorkflowResult>(SigninUserResult()), 0, c.type);
    EXPECT_EQ(answer.status, 408);
    ASSERT_NE(answer.payload, nullptr);
    ASSERT_NE(answer.payload->result, nullptr);
    EXPECT_EQ(answer.payload->responseKind, c.kind);
    const std::string& text = answer.payload->result->GetWorkflowText();
    EXPECT_EQ(text.empty(), !c.page);
    if (!c.page) continue;
    Json::Value page;
    std::istringstream stream(text);
    std::string error;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), stream, &page, &error)) << text;
    EXPECT_EQ(page["id"].asString(), "zuzu_auth_workflow");
    EXPECT_EQ(page["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
    EXPECT_EQ(page["version"].asString(), "1");
    EXPECT_FALSE(page["instanceId"].asString().empty());
    // The entry URL carries the client id "cid" from Config, and the intercept URL ends in a
    // slash.
    EXPECT_NE(page["entryUrl"].asString().find("client_id=cid"), std::string::npos);
    const std::string intercept = page["interceptUrl"].asString();
    ASSERT_FALSE(intercept.empty());
    EXPECT_EQ(intercept.back(), '/');
  }
  // After these calls both the cached and the prefetched profile answer 207, and so does their
  // payload's own status.
  for (const auto& stored : {sdk_.GetCachedZynProfile(), sdk_.GetPrefetchedZynProfile()}) {
    EXPECT_EQ(stored.status, 207);
    ASSERT_NE(stored.payload, nullptr);
    EXPECT_EQ(stored.payload->GetOwnStatus(), 207);
  }
}

}  // namespace
}  // namespace orvix::zyn

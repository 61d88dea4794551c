// The feature-flag fetch against the local services program: the request, each outcome with what
// it stores and reports, the one fetch task per manager, and a fetch in another process that
// this one reloads.
#include <gtest/gtest.h>

#include <json/json.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/services/services_launcher.h"
#include "zyn/identity/feature/ZynFeatureManager.h"
#include "zyn/identity/keyrix/KeyrixConnector.h"
#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/tests/FeatureFlagTestSupport.h"
#include "zyn/identity/workflow/WorkflowParams.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/FeatureFlagValues.h"

extern char** environ;

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using internal::ZynFeatureManager;
using services_launch::Reply;

constexpr char kPath[] = "/fg/api/v2/feature";
constexpr char kChildHomeVariable[] = "ZYN_FEATURE_TEST_CHILD_HOME";
constexpr char kChildRootVariable[] = "ZYN_FEATURE_TEST_CHILD_ROOT";

std::string B64(const std::string& text) { return Base64Encode(text.data(), static_cast<uint32_t>(text.size())); }

// A service answer whose base client sets `feature` and the version `version`.
std::string Answer(const std::string& feature, const std::string& version = "7.2",
                   const std::string& client = "ZynBaseFeatureClient") {
  return R"({"ttl":3600,"clients":{")" + client + R"(":{"releases":[{"features":[")" + feature +
         R"("],"meta":[{"k":"FeatureFlagsVersion","v":")" + B64(version) + R"("}]}]}}})";
}

bool HasHeader(const services_launch::Recorded& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (EqualsIgnoreCase(key, name)) return true;
  return false;
}

class FeatureFlagFetchTest : public test::FeatureFlagTest {
 protected:
  void SetUp() override {
    FeatureFlagTest::SetUp();
    ASSERT_TRUE(services_.start());
    base_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
    SetConfig(1);
  }
  void TearDown() override {
    if (auto connector = CreateKeyrixConnector("", "", "")) connector->ClearCaches();
    SetWorkflowParams(nullptr);
    FeatureFlagTest::TearDown();
    base_.reset();
    services_.stop();
  }
  void SetConfig(int environment) {
    ZynLibFactory::GetInstance()->SetAppConfig(std::make_unique<SdkConfigContext>(
        "cid", "secret", "scope", "AppA", "2.5", "1.0.0", "MAC", "14.2.1", environment));
  }
  std::string Uuid() {
    int64_t count = 0;
    std::string error;
    return ZynLibFactory::GetInstance()->GetHashedPlatformUuid(count, error);
  }
  std::vector<NetworkEvent> FetchEvents() const {
    std::vector<NetworkEvent> events;
    for (const auto& event : networkEvents_)
      if (event.subCategory == 800) events.push_back(event);
    return events;
  }

  services_launch::ServicesLauncher services_;
  std::optional<test::ScopedEnv> base_;
};

TEST_F(FeatureFlagFetchTest, RequestCarriesKeyTagTokenAndClientIdsInOrder) {
  test::WritePlist(MachinePreferences(), "<key>OverrideFmClientID</key><string>X</string>");
  WriteFlagFileWithOpenssl(R"({"clients":{"X":{"releases":[{"meta":[{"k":"CustomizationClientIDs","v":")" +
                           B64("a,,b,") + R"("}]}]}}})");
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  // The stored principal's device token, and an access token cached for it.
  SetStoredDeviceTokenReader([](std::string& token) {
    token = "dt-1";
    return 0;
  });
  auto connector = CreateKeyrixConnector("", "", "");
  ASSERT_NE(connector, nullptr);
  KeyrixConnector::PutCachedAccessToken(connector->MakeTokenCacheKey("dt-1"), "at-1", "{}",
                                        clock_.WallMs() + 3600 * 1000);
  ASSERT_TRUE(services_.setReply(kPath, {200, {{"eTaG", "\"v1\""}, {"x-REQUEST-id", "rq-1"}}, Answer("Fetched", "7.2", "X")}));

  EXPECT_EQ(manager->FetchFlagsFromServer(), 0);
  auto requests = services_.requestsTo(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].query, "clientId=X&clientId=a&clientId=&clientId=b&meta=true&zynLocale=en_US"
                               "&zynOsPlatform=MAC_X86_64&zynPlatformID=" + Uuid());
  EXPECT_EQ(requests[0].header("X-Api-Key"), "QTXHarborVelund4");
  EXPECT_EQ(requests[0].header("If-None-Match"), "");  // no tag stored yet
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer at-1");
  EXPECT_EQ(requests[0].header("x-orvix-uuid"), Uuid());
  std::string direct;
  int64_t count = 0;
  std::string error;
  OSUtils::GetHashedPlatformUuid(direct, count, error);
  EXPECT_EQ(Uuid(), direct);  // the factory keeps the platform's answer
  // In this order, the tag also when empty (the local server drops empty headers, so the list is
  // checked where it is made; the transport sends an empty value as such).
  const NameValueList headers = manager->BuildRequestHeaders("at-1");
  EXPECT_EQ(headers, (NameValueList{{"X-Api-Key", "QTXHarborVelund4"},
                                    {"If-None-Match", "\"v1\""},
                                    {"Authorization", "Bearer at-1"},
                                    {"x-orvix-uuid", Uuid()}}));

  // Stored: flags, tag and stamp, in the file and announced.
  EXPECT_TRUE(IsFeatureFlagEnabled("Fetched"));
  EXPECT_EQ(GetFeatureFlagsVersion(), "7.2");
  Json::Value written;
  ASSERT_TRUE(ParseJsonText(DecryptWithOpenssl(), written));
  EXPECT_EQ(written["Etag"].asString(), "\"v1\"");
  EXPECT_EQ(written["creationTimestamp"].asUInt64(), clock_.WallMs());
  EXPECT_EQ(test::ReadAll(NotificationFile()), "FEATURE_FETCH");
  const auto events = FetchEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sdkStatus, 0);
  EXPECT_EQ(events[0].httpStatus, 200);
  EXPECT_EQ(events[0].errorText, "| FlagVer:7.2");
  EXPECT_EQ(events[0].requestStatus, 0);
  EXPECT_EQ(events[0].url, kPath);
  EXPECT_EQ(events[0].debugId, "rq-1");
  EXPECT_EQ(events[0].clientId, "cid");
  EXPECT_EQ(events[0].scope, "scope");
  EXPECT_FALSE(events[0].failed);

  // Neither key nor token stands in the log.
  for (const auto& record : journal_->records) {
    EXPECT_EQ(record.message.find("QTXHarborVelund4"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(GetFeatureFlagFileKey()), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("at-1"), std::string::npos) << record.message;
  }

  // The next request sends the tag back; the client ids were built once.
  ASSERT_TRUE(services_.setReply(kPath, {304, {}, ""}));
  EXPECT_EQ(manager->FetchFlagsFromServer(), 111);
  requests = services_.requestsTo(kPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(requests[1].query, requests[0].query);
}

TEST_F(FeatureFlagFetchTest, NoTokenWithoutStoredPrincipalCachedTokenOrConfiguration) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(services_.setReply(kPath, {401, {}, ""}));
  const std::function<int32_t(std::string&)> readers[] = {
      nullptr,                                          // no principal store
      [](std::string&) { return 6; },                   // nothing stored
      [](std::string& token) { token = "dt-9"; return 0; },  // stored, but no token cached for it
  };
  for (const auto& reader : readers) {
    SetStoredDeviceTokenReader(reader);
    EXPECT_EQ(manager->FetchFlagsFromServer(), 104);
  }
  // Without configuration: no token even for a cached one, and the locale of the workflow, or
  // en_US without workflow parameters.
  ZynLibFactory::ResetSdk();
  manager = Manager();
  ASSERT_NE(manager, nullptr);
  SetWorkflowParams(std::make_shared<ZynWorkflowParams>(ZynWorkflowParams{"de_DE", "App", "1"}));
  EXPECT_EQ(manager->FetchFlagsFromServer(), 104);
  const auto requests = services_.requestsTo(kPath);
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_FALSE(HasHeader(request, "Authorization"));
  EXPECT_EQ(manager->BuildRequestHeaders(""),
            (NameValueList{{"X-Api-Key", "QTXHarborVelund4"}, {"If-None-Match", ""}, {"x-orvix-uuid", Uuid()}}));
  EXPECT_NE(requests[0].query.find("&zynLocale=en_US&"), std::string::npos);
  EXPECT_NE(requests[3].query.find("&zynLocale=de_DE&"), std::string::npos);
  EXPECT_NE(requests[3].query.find("clientId=ZynBaseFeatureClient&meta=true"), std::string::npos);
  // Without configuration the event carries no client.
  ASSERT_EQ(FetchEvents().size(), 4u);
  EXPECT_EQ(FetchEvents()[3].clientId, "");
  EXPECT_TRUE(FetchEvents()[3].failed);
}

TEST_F(FeatureFlagFetchTest, EachOutcomeStoresAndReportsItsOwn) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  const struct {
    const char* label;
    Reply reply;
    int result;
    bool written;      // the flag file and the notification were written
    bool failed;
    const char* flag;  // enabled afterwards
  } cases[] = {
      {"200 without a tag", {200, {}, Answer("First", "1.0")}, 0, true, false, "First"},
      {"304", {304, {}, ""}, 111, true, false, "First"},
      {"401", {401, {{"X-Request-Id", "r401"}}, Answer("No")}, 104, false, true, "First"},
      {"500", {500, {}, Answer("No")}, 102, false, true, "First"},
      {"404", {404, {}, ""}, 102, false, true, "First"},
      {"302 without a place", {302, {}, ""}, 102, false, true, "First"},
      {"200 not JSON", {200, {}, "{\"clients\":"}, 236, false, true, "First"},
      {"200 an array", {200, {}, "[1]"}, 236, false, true, "First"},
  };
  for (const auto& c : cases) {
    networkEvents_.clear();
    fs::remove(NotificationFile());
    const std::string before = fs::exists(FlagFile()) ? test::ReadAll(FlagFile()) : "";
    clock_.MoveWall(std::chrono::minutes(1));
    ASSERT_TRUE(services_.setReply(kPath, c.reply)) << c.label;
    EXPECT_EQ(manager->FetchFlagsFromServer(), c.result) << c.label;
    EXPECT_EQ(fs::exists(NotificationFile()), c.written) << c.label;
    EXPECT_EQ(test::ReadAll(FlagFile()) != before, c.written) << c.label;
    if (c.written) {
      Json::Value written;
      ASSERT_TRUE(ParseJsonText(DecryptWithOpenssl(), written)) << c.label;
      EXPECT_EQ(written["creationTimestamp"].asUInt64(), clock_.WallMs()) << c.label;
      EXPECT_EQ(written["Etag"].asString(), "") << c.label;  // present, and empty
      EXPECT_TRUE(written.isMember("Etag")) << c.label;
    }
    EXPECT_TRUE(IsFeatureFlagEnabled(c.flag)) << c.label;
    EXPECT_FALSE(IsFeatureFlagEnabled("No")) << c.label;
    const auto events = FetchEvents();
    ASSERT_EQ(events.size(), 1u) << c.label;
    EXPECT_EQ(events[0].sdkStatus, c.result) << c.label;
    EXPECT_EQ(events[0].httpStatus, c.reply.status) << c.label;
    EXPECT_EQ(events[0].failed, c.failed) << c.label;
    EXPECT_EQ(events[0].errorText, "| FlagVer:1.0") << c.label;
  }
  EXPECT_EQ(FetchEvents()[0].debugId, "");
}

// The demo world's services answer the fetch with flags of their own and a tag; the next fetch
// names the tag and is told the flags are current. Both write the flag file.
TEST_F(FeatureFlagFetchTest, TheDemoServicesAnswerTheFetchAndItsTag) {
  base_.reset();
  services_.stop();
  ASSERT_TRUE(services_.start(true));
  base_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->FetchFlagsFromServer(), 0);
  ASSERT_TRUE(fs::exists(FlagFile()));
  Json::Value written;
  ASSERT_TRUE(ParseJsonText(DecryptWithOpenssl(), written));
  EXPECT_FALSE(written["Etag"].asString().empty());
  ASSERT_EQ(FetchEvents().size(), 1u);
  EXPECT_EQ(FetchEvents()[0].errorText, "| FlagVer:demo-1");
  fs::remove(NotificationFile());
  EXPECT_EQ(manager->FetchFlagsFromServer(), 111);
  EXPECT_TRUE(fs::exists(NotificationFile()));
}

TEST_F(FeatureFlagFetchTest, TransportFailureAndUnbuildableRequest) {
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  services_.stop();
  EXPECT_EQ(manager->FetchFlagsFromServer(), 102);
  auto events = FetchEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].httpStatus, 65535);
  EXPECT_NE(events[0].requestStatus, 0);
  EXPECT_TRUE(events[0].failed);
  EXPECT_FALSE(fs::exists(FlagFile()));

  // An environment without a feature-flag host: no request, no event.
  networkEvents_.clear();
  SetConfig(3);
  EXPECT_EQ(manager->FetchFlagsFromServer(), 107);
  EXPECT_TRUE(FetchEvents().empty());
}

TEST_F(FeatureFlagFetchTest, OneFetchTaskPerManagerAndNoneAfterStop) {
  ASSERT_TRUE(services_.setReply(kPath, {200, {}, Answer("A")}));
  auto manager = Manager();
  ASSERT_NE(manager, nullptr);
  manager->FetchFlagsAsync(false);
  manager->FetchFlagsAsync(true);  // the first one may still run: nothing more
  StopFeatureFlagTasks();
  EXPECT_TRUE(IsFeatureFlagEnabled("A"));
  manager->FetchFlagsAsync(true);  // finished, and stopped
  manager->StopTasks();
  EXPECT_EQ(services_.requestsTo(kPath).size(), 1u);

  // A new manager with fresh flags: forced, it fetches all the same.
  ZynLibFactory::ResetSdk();
  SetConfig(1);
  ASSERT_TRUE(services_.setReply(kPath, {200, {}, Answer("B")}));
  manager = Manager();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->AreFlagsFresh());
  manager->FetchFlagsAsync(true);
  manager->StopTasks();
  EXPECT_EQ(services_.requestsTo(kPath).size(), 2u);
  EXPECT_TRUE(IsFeatureFlagEnabled("B"));

  // Stopped before any fetch: none starts.
  ZynLibFactory::ResetSdk();
  SetConfig(1);
  manager = Manager();
  ASSERT_NE(manager, nullptr);
  StopFeatureFlagTasks();
  manager->FetchFlagsAsync(true);
  manager->StopTasks();
  EXPECT_EQ(services_.requestsTo(kPath).size(), 2u);
}

// The other process of the next test: fetches the flags and so writes the shared file.
TEST(FeatureFlagFetchChild, FetchesAndWritesTheSharedFile) {
  const char* home = std::getenv(kChildHomeVariable);
  const char* root = std::getenv(kChildRootVariable);
  if (home == nullptr || root == nullptr) GTEST_SKIP() << "run by the cross-process test only";
  auto& settings = compat::Settings::instance();
  settings.setHomeRoot(home);
  settings.setSystemRoot(root);
  settings.setConsoleUser(compat::ConsoleUser{"someone", ::geteuid(), ::getegid(), home});
  ZynLibFactory::GetInstance()->SetAppConfig(
      std::make_unique<SdkConfigContext>("cid", "secret", "scope", "AppB", "1.0", "1.0.0", "MAC", "14.2.1", 1));
  ZynFeatureManager manager;
  EXPECT_EQ(manager.FetchFlagsFromServer(), 0);
}

TEST_F(FeatureFlagFetchTest, AFetchInAnotherProcessReachesThisOneThroughTheFile) {
  auto manager = Manager();  // started before the other process wrote anything
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(services_.setReply(kPath, {200, {{"ETag", "\"x\""}}, Answer("FromOther")}));
  std::vector<std::string> environment{std::string(kChildHomeVariable) + "=" + roots_.Home(),
                                       std::string(kChildRootVariable) + "=" + roots_.Root()};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=FeatureFlagFetchChild.FetchesAndWritesTheSharedFile";
  char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // What the notification watcher does on the word it finds.
  ASSERT_EQ(test::ReadAll(NotificationFile()), "FEATURE_FETCH");
  EXPECT_FALSE(IsFeatureFlagEnabled("FromOther"));
  ASSERT_TRUE(ReloadFeatureFlagsFromFiles());
  manager->StopTasks();
  EXPECT_TRUE(IsFeatureFlagEnabled("FromOther"));
  EXPECT_FALSE(IsFeatureFlagEnabled("FromOther", kStartupFlags));
  EXPECT_EQ(manager->GetStoredEtag(), "\"x\"");
}

}  // namespace
}  // namespace orvix::zyn

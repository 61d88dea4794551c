/*
 * Tests how the SDK chooses its environment and the addresses and client settings that follow from
 * it. The environment comes from an override variable, then from a file in a shared temp folder
 * and from one in Application Support, both under a temporary system root. The tests also cover
 * how environment numbers and names are normalised and which service hosts and paths each
 * environment gets. They check the settings that replace those hosts, the client defaults and user
 * agent of SdkConfigContext, and how ZynLibFactory holds the configuration until a reset.
 * ScopedEnv and ScopedSdkRoots undo their changes when each test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/env/ZynEnvironment.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/tests/SdkTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using internal::IOrvixEndpointConfig;
using internal::OrvixEndpointConfig;
using test::ScopedEnv;
using test::WriteAll;

// The three sources of the environment override below a temporary system root.
class EnvironmentSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both folders are created under the temporary root so the tests can write the files. The
    // Application Support folder is the file path cut at its last '/'.
    fs::create_directories(roots_.Root() + "/tmp");
    fs::create_directories(AppSupportFile().substr(0, AppSupportFile().rfind('/')));
  }
  std::string TmpFile() const { return roots_.Root() + "/tmp/ZYN_ENVIRONMENT"; }
  std::string AppSupportFile() const { return roots_.Root() + "/Library/Application Support/Orvix/ZYN_ENVIRONMENT"; }
  // The environment the sources name, or -100 when none does.
  static ZynEnvironment Read() {
    // Both the preset and the fallback are -100, a value none of the expected environments (1, 2
    // or 5) can be.
    ZynEnvironment environment = -100;
    return ReadEnvironmentSetting(environment) ? environment : -100;
  }

  test::ScopedSdkRoots roots_;
  // The fixture unsets the variable, so the files decide unless a test sets it.
  ScopedEnv variable_{kEnvironmentOverrideName, std::nullopt};
};

TEST_F(EnvironmentSettingTest, VariableNamesAreTrimmedOfBlanksAndUpperCased) {
  const struct {
    const char* text;
    ZynEnvironment expected;
  } cases[] = {{" stage ", 2}, {"Stage", 2}, {"qa", 1},   {"ppd", 2},        {"STG", 2},
               {"dev", 1},     {"prod", 5},  {"PRD", 5},  {"production", 5}, {"\tDEV", 5}};
  // The temp file names DEV, yet " stage " yields 2, so a set variable wins over the files.
  WriteAll(TmpFile(), "DEV\n");
  for (const auto& c : cases) {
    ScopedEnv variable(kEnvironmentOverrideName, c.text);
    EXPECT_EQ(Read(), c.expected) << '"' << c.text << '"';
  }
}

TEST_F(EnvironmentSettingTest, SourcesInOrderUntilOneIsNotBlank) {
  // An unknown name still decides: production, and the files are not consulted.
  WriteAll(TmpFile(), "DEV\n");
  WriteAll(AppSupportFile(), "stage\n");
  {
    ScopedEnv variable(kEnvironmentOverrideName, "staging");
    EXPECT_EQ(Read(), 5);
  }
  // An empty or all-space variable falls through to the temp file's DEV, which gives 1.
  for (const char* blank : {"", "   "}) {
    ScopedEnv variable(kEnvironmentOverrideName, blank);
    EXPECT_EQ(Read(), 1) << '"' << blank << '"';
  }
  // The carriage return of a Windows line end stays part of the name.
  WriteAll(TmpFile(), "DEV\r\n");
  EXPECT_EQ(Read(), 5);
  WriteAll(TmpFile(), "  \nDEV\n");
  EXPECT_EQ(Read(), 2);  // a blank first line passes over to the Application Support file
  fs::remove(TmpFile());
  EXPECT_EQ(Read(), 2);
  WriteAll(AppSupportFile(), "\nDEV\n");
  // Only the first line of a file is read: a blank first line means no source at all, though DEV
  // follows.
  EXPECT_EQ(Read(), -100);
  fs::remove(AppSupportFile());

  ZynEnvironment untouched = 42;
  EXPECT_FALSE(ReadEnvironmentSetting(untouched));
  // With no source, the call returns false and leaves the value untouched.
  EXPECT_EQ(untouched, 42);
}

TEST_F(EnvironmentSettingTest, TempFileCountsOnlyWhenOthersCannotHaveWrittenIt) {
  // The Application Support file's stage (2) shows when the temp file is refused, and the temp
  // file's DEV (1) shows when it counts.
  WriteAll(AppSupportFile(), "stage\n");
  WriteAll(TmpFile(), "DEV\n");
  ::chmod(TmpFile().c_str(), 0644);
  EXPECT_EQ(Read(), 1);

  ::chmod(TmpFile().c_str(), 0666);  // writable by everyone
  EXPECT_EQ(Read(), 2);
  ::chmod(TmpFile().c_str(), 0644);

  // A link in the shared folder is never followed, even to a sound file.
  const std::string elsewhere = roots_.Dir() / "dev-environment";
  WriteAll(elsewhere, "DEV\n");
  fs::remove(TmpFile());
  // A symbolic link is refused as the temp file, so the result comes from Application Support
  // instead.
  fs::create_symlink(elsewhere, TmpFile());
  EXPECT_EQ(Read(), 2);
  fs::remove(TmpFile());

  fs::create_directory(TmpFile());  // not a regular file
  EXPECT_EQ(Read(), 2);
  fs::remove(TmpFile());

  // Handing the file to another owner needs root, so that case runs only as root.
  if (::geteuid() == 0) {
    WriteAll(TmpFile(), "DEV\n");
    ASSERT_EQ(::chown(TmpFile().c_str(), 4242, 4242), 0);  // another user's file
    EXPECT_EQ(Read(), 2);
  }
}

TEST(EnvironmentNamesTest, NormalisationAndNames) {
  // 1, 2 and 5 are kept, 3 maps to 1 and 4 to 2, and every other value becomes production.
  const std::pair<ZynEnvironment, ZynEnvironment> normalised[] = {{1, 1}, {2, 2}, {3, 1}, {4, 2}, {5, 5},
                                                                  {0, 5}, {6, 5}, {7, 5}, {-1, 5}};
  for (const auto& [given, expected] : normalised) EXPECT_EQ(NormalizeEnvironment(given), expected) << given;

  bool found = false;
  ZynEnvironment environment = 42;
  // A blank name is not found, and the output keeps its earlier value.
  ParseEnvironmentName("   ", found, environment);
  EXPECT_FALSE(found);
  EXPECT_EQ(environment, 42);
  EXPECT_EQ(EnvironmentFromName("dev"), 5);  // the comparison expects upper case
}

// Base URLs of the five services, in one text per environment.
std::string BaseUrls(const IOrvixEndpointConfig& config) {
  // Joining the five hosts with '|' lets one comparison cover them all; an environment without
  // hosts gives "||||".
  return config.GetLogUploadHost() + "|" + config.GetIdentityServiceHost() + "|" + config.GetIngestUrl() + "|" +
         config.GetDelegatedSignInHost() + "|" + config.GetFeatureFlagHost();
}

class EndpointTest : public ::testing::Test {
 protected:
  // Both settings are unset, so the built-in addresses apply.
  ScopedEnv base_{"ZYN_SERVICE_BASE_URL", std::nullopt};
  ScopedEnv logUploadProd_{"ZYN_SERVICE_LOG_UPLOAD_PROD", std::nullopt};
};

TEST_F(EndpointTest, EnvironmentsShareAddressesButTheLogUploadHost) {
  // Development and stage differ only in the log upload host.
  const OrvixEndpointConfig development(1);
  const OrvixEndpointConfig stage(2);
  EXPECT_NE(development.GetLogUploadHost(), stage.GetLogUploadHost());
  EXPECT_EQ(development.GetIdentityServiceHost(), stage.GetIdentityServiceHost());
  EXPECT_EQ(development.GetIngestUrl(), stage.GetIngestUrl());
  EXPECT_EQ(development.GetDelegatedSignInHost(), stage.GetDelegatedSignInHost());
  EXPECT_EQ(development.GetFeatureFlagHost(), stage.GetFeatureFlagHost());

  // The default constructor selects environment 5.
  const OrvixEndpointConfig production;
  EXPECT_EQ(production.GetEnvironment(), 5);
  EXPECT_EQ(BaseUrls(production), BaseUrls(OrvixEndpointConfig(5)));
  EXPECT_NE(production.GetIdentityServiceHost(), stage.GetIdentityServiceHost());
  // Unset, every address is a name under the reserved domain, over HTTPS.
  EXPECT_EQ(production.GetLogUploadHost().rfind("https://", 0), 0u);
  EXPECT_NE(production.GetLogUploadHost().find(".example"), std::string::npos);
  EXPECT_EQ(production.GetIngestUrl().substr(production.GetIngestUrl().size() - 7), "/ingest");

  // Environments 0, 3, 4 and 6 get empty hosts, but the service paths stay fixed.
  for (ZynEnvironment unknown : {0, 3, 4, 6}) {
    const OrvixEndpointConfig config(unknown);
    EXPECT_EQ(BaseUrls(config), "||||") << unknown;
    EXPECT_EQ(config.GetLogUploadPath(), "/dravo/v1");
    EXPECT_EQ(config.GetFeatureFlagPath(), "/fg/api/v2/feature");
  }
  // The service paths do not depend on the environment.
  const std::pair<std::string, std::string> paths[] = {
      {production.GetTokenPath(), "/keyrix/token/v4"},
      {production.GetProfilePath(), "/keyrix/profile/v1"},
      {production.GetInvalidateTokenPathV1(), "/keyrix/invalidate_token/v1"},
      {production.GetInvalidateTokenPathV2(), "/keyrix/invalidate_token/v2"},
      {production.GetJumpTokenPath(), "/keyrix/jumptoken/v1"},
      {production.GetAuthorizePath(), "/keyrix/authorize/v3"},
      {production.GetLogoutPath(), "/keyrix/logout/v1"}};
  for (const auto& [path, expected] : paths) EXPECT_EQ(path, expected);
}

TEST_F(EndpointTest, HostsComeFromSettings) {
  ScopedEnv base("ZYN_SERVICE_BASE_URL", "http://127.0.0.1:8443/");
  ScopedEnv one("ZYN_SERVICE_LOG_UPLOAD_PROD", "upload.test");
  const OrvixEndpointConfig production;
  EXPECT_EQ(production.GetLogUploadHost(), "https://upload.test");
  // The base URL's trailing slash is dropped: with the path added, "/keyrix" follows a single
  // slash, and the intercept origin is the base without it.
  EXPECT_EQ(production.GetIdentityServiceHost() + production.GetTokenPath(), "http://127.0.0.1:8443/keyrix/token/v4");
  EXPECT_EQ(production.GetIngestUrl(), "http://127.0.0.1:8443/ingest");
  EXPECT_EQ(internal::GetInterceptOriginSetting(), "http://127.0.0.1:8443");
}

SdkConfigContext MakeContext(const std::string& id, const std::string& secret, const std::string& scope,
                             ZynEnvironment environment) {
  // The app fields stay fixed, so only the client id, secret, scope and environment vary.
  return SdkConfigContext(id, secret, scope, "App", "1.0", kSdkVersion, "MAC", "14.2.1", environment);
}

TEST(SdkConfigContextTest, AnEmptyClientFieldTakesAllThreeDefaults) {
  // The setting is unset, so the shipped default secret applies.
  ScopedEnv secretSetting(kDefaultClientSecretSetting, std::nullopt);
  // An empty secret in environment 2 brings the defaults for all three fields, so the given id
  // "mine" and scope "openid" are discarded.
  const SdkConfigContext defaulted = MakeContext("mine", "", "openid", 2);
  EXPECT_EQ(defaulted.GetClientId(), "bhm_wajigy3");
  EXPECT_EQ(defaulted.GetClientSecret(), "7c2e91b5-d3a8-4e60-b1f7-5a9d0c3e82b4");
  EXPECT_EQ(defaulted.GetScope(), "qbpeem,UmecqZQ");

  const SdkConfigContext given = MakeContext("mine", "s3cret", "openid", 2);
  EXPECT_EQ(given.GetClientId() + given.GetClientSecret() + given.GetScope(), "mines3cretopenid");

  // In environment 6 a given secret keeps the id, the empty scope stays empty and every host is
  // empty.
  const SdkConfigContext unknown = MakeContext("mine", "s3cret", "", 6);
  EXPECT_EQ(unknown.GetScope(), "");
  EXPECT_EQ(unknown.GetClientId(), "mine");
  EXPECT_EQ(unknown.GetIdentityServiceHost() + unknown.GetIngestUrl() + unknown.GetDelegatedSignInHost(), "");

  // The shipped secret is only a default: the setting replaces it.
  ScopedEnv replaced(kDefaultClientSecretSetting, "from-setting");
  // The setting applies even when id and scope are empty too, in environment 5.
  EXPECT_EQ(MakeContext("", "", "", 5).GetClientSecret(), "from-setting");
}

TEST(SdkConfigContextTest, AddressesUserAgentAndEndpointTable) {
  // A UTC zone and a fixed clock make the user agent's timestamp exact: 89 ms prints as .089, with
  // offset +0000.
  test::ScopedTimeZone zone("UTC0");
  test::FixedWallClock at(test::UtcInstant(2026, 3, 4, 5, 6, 7, 89));
  compat::ScopedClock clock(&at);
  const SdkConfigContext context = MakeContext("id", "secret", "scope", 1);
  EXPECT_EQ(context.GetUserAgent(), "ZYN Client/1.40.0.10 (MAC/14.2.1) [2026-03-04T05:06:07.089+0000]");
  ASSERT_NE(context.GetEndpointConfig(), nullptr);
  EXPECT_EQ(context.GetEndpointConfig()->GetLogUploadHost(), OrvixEndpointConfig(1).GetLogUploadHost());
  EXPECT_EQ(context.GetIdentityServiceHost(), OrvixEndpointConfig(1).GetIdentityServiceHost());
  EXPECT_EQ(context.GetIngestUrl(), OrvixEndpointConfig(1).GetIngestUrl());
  EXPECT_EQ(context.GetDelegatedSignInHost(), OrvixEndpointConfig(1).GetDelegatedSignInHost());
  EXPECT_EQ(context.GetInterceptOrigin(), internal::GetInterceptOriginSetting());
  EXPECT_EQ(context.GetAppId() + context.GetAppVersion() + context.GetPlatformName() + context.GetOSVersion(),
            "App1.0MAC14.2.1");

  // A supplied table is taken over and used as it is, whatever the environment.
  std::unique_ptr<IOrvixEndpointConfig> supplied = std::make_unique<OrvixEndpointConfig>(2);
  IOrvixEndpointConfig* raw = supplied.get();
  // The context moves the table out, leaving supplied null. It uses the table's stage hosts even
  // though it was given environment 5.
  const SdkConfigContext withTable("id", "secret", "scope", "App", "1.0", kSdkVersion, "MAC", "14.2.1", 5, &supplied);
  EXPECT_EQ(supplied, nullptr);
  EXPECT_EQ(withTable.GetEndpointConfig(), raw);
  EXPECT_EQ(withTable.GetIdentityServiceHost(), OrvixEndpointConfig(2).GetIdentityServiceHost());
}

TEST(FactoryConfigTest, TheFactoryOwnsTheConfigurationUntilReset) {
  // The SDK is reset first so the singleton starts with no configuration from earlier tests.
  ZynLibFactory::ResetSdk();
  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  EXPECT_EQ(factory->GetAppConfig(), nullptr);
  // With no configuration, the factory's endpoint table is the production default.
  EXPECT_EQ(factory->CreateEndpointConfig()->GetLogUploadHost(), OrvixEndpointConfig().GetLogUploadHost());

  auto config = std::make_unique<SdkConfigContext>("id", "secret", "scope", "App", "1.0", kSdkVersion, "MAC",
                                                   "14.2.1", 1);
  SdkConfigContext* raw = config.get();
  // SetAppConfig takes ownership, GetAppConfig returns the same pointer, and the SDK state becomes
  // kInitState.
  factory->SetAppConfig(std::move(config));
  EXPECT_EQ(factory->GetAppConfig(), raw);
  EXPECT_EQ(ZynLibFactory::GetSdkState(), kInitState);
  EXPECT_EQ(factory->CreateEndpointConfig()->GetLogUploadHost(), OrvixEndpointConfig(1).GetLogUploadHost());

  // The local reference is dropped before ResetSdk; afterwards GetInstance hands out a factory
  // with no configuration.
  factory.reset();
  ZynLibFactory::ResetSdk();
  EXPECT_EQ(ZynLibFactory::GetInstance()->GetAppConfig(), nullptr);
}

}  // namespace
}  // namespace orvix::zyn

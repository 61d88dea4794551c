/*
 * Tests StorageManager, as the factory builds it, over the stores the RouterTest fixture sets up.
 * The checks cover which keychain service each item goes to for each environment setting, how
 * proxy credentials are cached for the whole process, and how empty values and missing items are
 * answered. The proxy credential cache is static, so it is cleared both before and after each
 * test. A last test checks the mapping of SecureStorageStatus values to SDK codes and status
 * strings.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zyn/storage/items/StorageManager.h"
#include "zyn/storage/tests/StorageRouterTestSupport.h"

namespace orvix::zyn {
namespace {

using test::StoreMode;

class StorageManagerTest : public test::RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    // The proxy cache outlives managers and tests; clearing it keeps an earlier test's credentials
    // from answering this test's reads.
    StorageManager::ClearCachedProxyCredentials();
  }
  void TearDown() override {
    StorageManager::ClearCachedProxyCredentials();
    RouterTest::TearDown();
  }
  std::unique_ptr<StorageManager> Make() { return ZynLibFactory::GetInstance()->CreateStorageManager(1); }
};

TEST_F(StorageManagerTest, ServiceNamesFollowTheEnvironment) {
  UseStores(StoreMode::kKeychainOnly);
  struct Case {
    const char* setting;  // the environment setting; null: none
    int32_t environment;
    const char* userInfo;
    const char* profileInfo;
  };
  // DEV gives environment 1 with the STG user-info service but the plain profile service; STG
  // gives 2 with both STG names; no setting gives 5 and plain names. OS info and proxy services
  // never change.
  const Case cases[] = {
      {"DEV", 1, "Orvix User Info (STG)", "Orvix Profile Info"},
      {"STG", 2, "Orvix User Info (STG)", "Orvix Profile Info (STG)"},
      {nullptr, 5, "Orvix User Info", "Orvix Profile Info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    std::unique_ptr<test::ScopedEnv> setting;
    // The setting lives only until this iteration ends, when the pointer is destroyed.
    if (c.setting != nullptr) setting = std::make_unique<test::ScopedEnv>("ZYN_ENVIRONMENT", c.setting);
    auto manager = Make();
    EXPECT_EQ(manager->GetEnvironment(), c.environment);
    ASSERT_EQ(manager->SetUserDeviceToken("dt"), kStorageSuccess);
    ASSERT_EQ(manager->SetUserProfile("profile"), kStorageSuccess);
    ASSERT_EQ(manager->SetUserOSInfo("os"), kStorageSuccess);
    ASSERT_EQ(manager->SetProxyCredentials("user", "pw", true), kStorageSuccess);
    EXPECT_TRUE(InKeychain(c.userInfo, "User DT"));
    EXPECT_TRUE(InKeychain(c.profileInfo, "User Profile"));
    EXPECT_TRUE(InKeychain("Orvix User OS Info", "User OS Info"));
    EXPECT_TRUE(InKeychain("Orvix Proxy Username", "Username"));
    EXPECT_TRUE(InKeychain("Orvix Proxy Password", "Password"));
    std::string value;
    EXPECT_EQ(manager->GetUserDeviceToken(value), kStorageSuccess);
    EXPECT_EQ(value, "dt");
    EXPECT_EQ(manager->GetUserProfile(value), kStorageSuccess);
    EXPECT_EQ(value, "profile");
    EXPECT_EQ(manager->DeleteUserDeviceToken(), kStorageSuccess);
    EXPECT_EQ(manager->DeleteUserProfile(), kStorageSuccess);
    EXPECT_EQ(manager->DeleteUserOSInfo(), kStorageSuccess);
    // Empty credentials delete both proxy items, so each case starts without them.
    EXPECT_EQ(manager->SetProxyCredentials("", "", true), kStorageSuccess);
    EXPECT_FALSE(InKeychain(c.userInfo, "User DT"));
    EXPECT_FALSE(InKeychain(c.profileInfo, "User Profile"));
    EXPECT_FALSE(InKeychain("Orvix User OS Info", "User OS Info"));
  }
}

TEST_F(StorageManagerTest, ProxyCredentialsAreCachedForTheProcess) {
  UseStores(StoreMode::kKeychainOnly);
  auto manager = Make();
  // Not persisted: the cache alone answers.
  EXPECT_EQ(manager->SetProxyCredentials("user", "pw", false), kStorageSuccess);
  EXPECT_FALSE(InKeychain("Orvix Proxy Username", "Username"));
  std::string user;
  std::string password;
  // A second manager reads the pair without any keychain lookup, so the cache belongs to the
  // process, not to one manager.
  EXPECT_EQ(Make()->GetProxyCredentials(user, password), kStorageSuccess);
  EXPECT_EQ(user, "user");
  EXPECT_EQ(password, "pw");
  EXPECT_EQ(Lookups("Username"), 0u);
  StorageLogUploadServices upload;
  user.clear();
  // The log-upload services read the same cache and answer 0.
  EXPECT_EQ(upload.GetProxyCredentials(user, password), 0u);
  EXPECT_EQ(user, "user");

  // Persisted, then an empty user name: cache emptied and both items deleted.
  EXPECT_EQ(manager->SetProxyCredentials("user2", "pw2", true), kStorageSuccess);
  EXPECT_TRUE(InKeychain("Orvix Proxy Password", "Password"));
  EXPECT_EQ(manager->SetProxyCredentials("", "ignored", true), kStorageSuccess);
  EXPECT_FALSE(InKeychain("Orvix Proxy Username", "Username"));
  EXPECT_FALSE(InKeychain("Orvix Proxy Password", "Password"));

  // Nothing stored: 8, the cache stays empty and each read asks storage again.
  ClearAll();
  EXPECT_EQ(manager->GetProxyCredentials(user, password), kStorageNotFound);
  EXPECT_EQ(manager->GetProxyCredentials(user, password), kStorageNotFound);
  EXPECT_EQ(Lookups("Username"), 2u);

  // A full read fills the cache; the SDK's reset empties it.
  ASSERT_EQ(KeychainWrite("Orvix Proxy Username", "Username", "stored"), kStorageSuccess);
  ASSERT_EQ(KeychainWrite("Orvix Proxy Password", "Password", "secret"), kStorageSuccess);
  EXPECT_EQ(manager->GetProxyCredentials(user, password), kStorageSuccess);
  EXPECT_EQ(password, "secret");
  // ResetSdk empties the cache: after the stored user name is deleted, a new manager finds nothing
  // instead of the cached pair.
  ZynLibFactory::ResetSdk();
  ASSERT_EQ(DataStorage(1, 0, 0).DeleteKeychainItemsOfAccount("", "Username"), kStorageSuccess);
  EXPECT_EQ(Make()->GetProxyCredentials(user, password), kStorageNotFound);
}

TEST_F(StorageManagerTest, EmptyValuesAndMissingItems) {
  UseStores(StoreMode::kKeychainOnly);
  auto manager = Make();
  EXPECT_EQ(manager->SetUserOSInfo(""), kStorageInvalidArgument);
  // Empty OS info and an empty device token are refused by StorageManager itself, with one of its
  // own Debug lines each.
  EXPECT_EQ(manager->SetUserDeviceToken(""), kStorageInvalidArgument);
  // Neither reached storage.
  EXPECT_EQ(LinesWith("DataStorage", kLogDebug, "Set of"), 0u);
  EXPECT_EQ(LinesWith("StorageManager", kLogDebug, "SetUserOSInfo"), 1u);
  EXPECT_EQ(LinesWith("StorageManager", kLogDebug, "SetUserDeviceToken"), 1u);
  // An empty profile is handed to storage, whose checks answer.
  EXPECT_EQ(manager->SetUserProfile(""), kStorageInvalidArgument);
  EXPECT_EQ(LinesWith("DataStorage", kLogDebug, "Set of User Profile"), 1u);

  std::string profile = "old";
  // A missing profile empties the caller's string, while a missing device token leaves it as it
  // was.
  EXPECT_EQ(manager->GetUserProfile(profile), kStorageNotFound);
  EXPECT_EQ(profile, "");
  std::string token = "old";
  EXPECT_EQ(manager->GetUserDeviceToken(token), kStorageNotFound);
  EXPECT_EQ(token, "old");
}

TEST(SecureStorageStatusTest, StatusesMapToSdkCodes) {
  // Statuses with no SDK code of their own, up to the largest unsigned 32-bit value, map to 503.
  const std::pair<SecureStorageStatus, int> cases[] = {
      {0, 0},    {1, 503},  {2, 245},  {3, 246},  {4, 503},  {5, 5},    {6, 243},     {7, 244},
      {8, 242},  {9, 238},  {10, 503}, {11, 251}, {12, 503}, {14, 503}, {17, 503},    {18, 259},
      {19, 260}, {20, 503}, {21, 503}, {0xffffffffu, 503}};
  for (const auto& [status, code] : cases) {
    EXPECT_EQ(static_cast<int>(MapSecureStorageStatus(status)), code) << status;
  }
  // The string carries the number alone, whatever status it is.
  EXPECT_EQ(GetSecureStorageStatusString(8), "SecureStorageStatus:8");
  EXPECT_EQ(GetSecureStorageStatusString(14), "SecureStorageStatus:14");
}

}  // namespace
}  // namespace orvix::zyn

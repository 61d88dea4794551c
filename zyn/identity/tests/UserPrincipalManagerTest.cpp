// The user principal manager: the encrypted device id, the cipher comparison, the helper tool's
// updates and sign-outs, the profile, the factory's current device id and the core's save.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/tests/PrincipalTestSupport.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn {
namespace {

using namespace std::chrono_literals;
using internal::PrincipalCipher;
using internal::PrincipalCiphers;
using internal::PrincipalMgrStatus;
using internal::UserPrincipalManager;
using internal::UserPrincipalStores;
using test::MakeDeviceToken;
namespace kc = compat::keychain;

constexpr int kRc4 = 0;

std::string Sha256(const std::string& text) {
  std::string digest;
  Sha256Hex(text, digest);
  return digest;
}

// RC4 with the key's bytes, as the other applications of the family decrypt the stored values.
std::string Rc4(const std::string& input, const std::string& key) {
  std::string out;
  EXPECT_EQ(OSUtils::DecryptData(input, key, 0, out, &kRc4), 0);
  return out;
}

int Fails(const std::string&, const std::string&, std::string&) { return 1; }
int GivesOther(const std::string&, const std::string&, std::string& out) {
  out = "other";
  return 0;
}

class UserPrincipalManagerTest : public test::PrincipalTest {
 protected:
  void SetUp() override {
    PrincipalTest::SetUp();
    tool_.PlaceStandIn();
  }
  void TearDown() override {
    // Detached notifications of new device tokens end before the test's logger goes.
    NotificationsEnded(newTokens_);
    PrincipalTest::TearDown();
  }

  std::unique_ptr<UserPrincipalManager> ManagerWith(const PrincipalCiphers& ciphers) {
    return std::make_unique<UserPrincipalManager>(
        std::make_unique<UserPrincipalStores>("ZYN_CREATOR_ID", "ZYN_GROUP_ID"), ciphers);
  }
  std::string StoredIdentifier() {
    Json::Value value;
    std::istringstream(StoredPrincipal()) >> value;
    return value["identifierForKeyrixInteraction"].asString();
  }
  std::string StoredProfile() {
    std::string text;
    KeychainRead(kProfileInfoService, kUserProfileKey, text);
    return text;
  }
  // The recorded commands with this command word, once `count` commands have arrived in all.
  std::vector<Json::Value> CommandsNamed(const std::string& word, size_t count) {
    std::vector<Json::Value> out;
    for (const Json::Value& command : Commands(count))
      if (command["argv"][1].asString() == word) out.push_back(command);
    return out;
  }
  static bool Carries(const Json::Value& command, const std::string& text) {
    return command["request"].asString().find(text) != std::string::npos;
  }
  PrincipalMgrStatus Save(const std::string& token, const std::string& deviceId, bool newToken = false) {
    newTokens_ += newToken ? 1 : 0;
    return Manager()->SavePrincipal(token, deviceId, newToken, R"({"refresh_token":"R"})");
  }
  std::unique_ptr<internal::UserPrincipalEntity> Read(PrincipalMgrStatus& status) {
    return Manager()->GetPrincipal(status);
  }

  size_t newTokens_ = 0;
};

TEST(PrincipalStatusMapsTest, StoreStatusesToManagerStatusesToSdkCodes) {
  const std::pair<uint32_t, PrincipalMgrStatus> manager[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 3},  {5, 3},
                                                             {6, 2}, {7, 5}, {8, 4}, {9, 6}, {10, 2}, {77, 2}};
  for (const auto& [store, status] : manager) EXPECT_EQ(internal::MapPrincipalDaoStatus(store), status) << store;
  const std::pair<uint32_t, int32_t> sdk[] = {{0, 0},   {1, 240}, {2, 239},  {3, 237},  {4, 238},  {5, 238},
                                              {6, 242}, {7, 102}, {8, 5},    {9, 106},  {10, 104}, {11, 103},
                                              {12, 501}, {13, 220}, {14, 501}, {0xffffffffu, 501}};
  for (const auto& [status, code] : sdk) EXPECT_EQ(ZynCommonLib::MapPrincipalSaveStatus(status), code) << status;
}

TEST_F(UserPrincipalManagerTest, SavedPrincipalReadsBackWithItsDeviceIdKeptEncrypted) {
  const std::string token = MakeDeviceToken("user-1");
  ASSERT_EQ(Save(token, "dev-1"), 0u);
  PrincipalMgrStatus status = 99;
  const auto principal = Read(status);
  ASSERT_EQ(status, 0u);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetDeviceId(), "dev-1");
  EXPECT_EQ(principal->GetUserId(), "user-1");
  EXPECT_EQ(principal->GetDeviceToken(), token);

  // Stored as the family's applications read it: base64 of RC4 keyed by this machine's identifier.
  const std::string key = internal::GetPrincipalBindingKey();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(Rc4(Base64Decode(StoredIdentifier()), key), "dev-1");
  EXPECT_EQ(StoredPrincipal().find("dev-1"), std::string::npos);
  EXPECT_NE(StoredPrincipal().find("\"creatorId\" : \"ZYN_CREATOR_ID\""), std::string::npos);
  // The two cipher implementations agreed: nothing reported.
  EXPECT_TRUE(EventsOf(504).empty());
  EXPECT_TRUE(EventsOf(505).empty());

  // The helper tool heard of the identity; the process keeps it in memory.
  const auto updates = CommandsNamed("--updateidentity", 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(Carries(updates[0], "<mode>updateidentity</mode>"));
  EXPECT_TRUE(Carries(updates[0], "<deviceid>dev-1</deviceid>"));
  EXPECT_TRUE(Carries(updates[0], "<devicetoken>" + token + "</devicetoken>"));
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetUserGuid(), token);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetDeviceId(), "dev-1");
}

TEST_F(UserPrincipalManagerTest, DeviceIdThatCannotBeDecryptedHere) {
  const std::string token = MakeDeviceToken("user-1");
  // No identifier (the encryption failed at save): the principal without its device id.
  ASSERT_EQ(ZynLibFactory::GetInstance()->CreateUserPrincipalDao()->Write("ZYN_CREATOR_ID", token, ""), 0u);
  PrincipalMgrStatus status = 99;
  auto principal = Read(status);
  EXPECT_EQ(status, 0u);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetDeviceId(), "");

  // Saved on another machine: another key gives bytes that are not UTF-8.
  const std::string deviceId = "3f2a9c4e-1b7d-4e8a-9c0f-5d6e7a8b9c0d";
  ASSERT_EQ(Save(token, deviceId), 0u);
  const std::string savedKey = internal::GetPrincipalBindingKey();
  UseSerial("SERIAL-B");
  const std::string otherKey = internal::GetPrincipalBindingKey();
  ASSERT_NE(otherKey, savedKey);
  ASSERT_FALSE(OSUtils::IsValidUtf8(Rc4(Base64Decode(StoredIdentifier()), otherKey)));
  principal = Read(status);
  EXPECT_EQ(status, 6u);
  EXPECT_EQ(principal, nullptr);
  EXPECT_FALSE(ZynLibFactory::UseSeparateDeviceTokenItem());
}

TEST_F(UserPrincipalManagerTest, DisagreeingCiphersAreReportedWithoutTheSecrets) {
  const std::string token = MakeDeviceToken("user-1");
  struct Case {
    PrincipalCipher comparison;
    const char* outcome;
  };
  const Case cases[] = {{{&Fails, &Fails}, "failure"}, {{&GivesOther, &GivesOther}, "success"}};
  const std::string key = internal::GetPrincipalBindingKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    ClearAll();
    PrincipalCiphers ciphers = internal::DefaultPrincipalCiphers();
    ciphers.comparison = c.comparison;
    ASSERT_EQ(ManagerWith(ciphers)->SavePrincipal(token, "dev-1", false, "{}"), 0u);
    auto saved = EventsOf(504);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].statusCode, 506);
    EXPECT_EQ(saved[0].errorCode, "-1");
    EXPECT_EQ(saved[0].osError, -1);
    EXPECT_EQ(saved[0].details.storeType, 0);
    EXPECT_EQ(saved[0].description, std::string(c.outcome) + "|" + Sha256("dev-1") + "|" + Sha256(key));

    // Only the primary implementation's result counts.
    PrincipalMgrStatus status = 99;
    const auto principal = ManagerWith(ciphers)->GetPrincipal(status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(principal->GetDeviceId(), "dev-1");
    auto read = EventsOf(505);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].statusCode, 507);
    EXPECT_EQ(read[0].description, std::string(c.outcome) + "|" + StoredIdentifier() + "|" + Sha256(key));
    EXPECT_EQ(LinesWith("UserPrincipalManager", kLogError, key), 0u);
  }

  // A failed primary encryption stores no identifier and is not compared.
  ClearAll();
  PrincipalCiphers broken = internal::DefaultPrincipalCiphers();
  broken.primary.encrypt = &Fails;
  ASSERT_EQ(ManagerWith(broken)->SavePrincipal(token, "dev-1", false, "{}"), 0u);
  EXPECT_EQ(StoredIdentifier(), "");
  EXPECT_TRUE(EventsOf(504).empty());
}

TEST_F(UserPrincipalManagerTest, EmptyDeviceIdTakesTheFactorysAndNewTokensGoAsSuch) {
  const std::string current = ZynLibFactory::GetInstance()->GetCurrentDeviceId(false);
  ASSERT_EQ(current.size(), 36u);
  const std::string token = MakeDeviceToken("user-2");
  ASSERT_EQ(Save(token, "", true), 0u);
  PrincipalMgrStatus status = 99;
  EXPECT_EQ(Read(status)->GetDeviceId(), current);
  const auto sent = CommandsNamed("--newdevicetoken", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Carries(sent[0], "<mode>newdevicetoken</mode>"));
  EXPECT_TRUE(Carries(sent[0], "<deviceid>" + current + "</deviceid>"));
}

TEST_F(UserPrincipalManagerTest, DeletionSignsOutOnlyAReadablePrincipal) {
  ASSERT_EQ(Save(MakeDeviceToken("user-9"), "dev-9"), 0u);
  EXPECT_EQ(Manager()->DeletePrincipal(), 0u);
  EXPECT_EQ(StoredPrincipal(), "");
  const auto signOuts = CommandsNamed("--signout", 2);
  ASSERT_EQ(signOuts.size(), 1u);
  EXPECT_TRUE(Carries(signOuts[0], "<userguid>user-9</userguid>"));

  // Nothing stored: not found, the store's delete fails, nobody is signed out.
  PrincipalMgrStatus status = 99;
  EXPECT_EQ(Read(status), nullptr);
  EXPECT_EQ(status, 6u);
  EXPECT_EQ(Manager()->DeletePrincipal(), 1u);

  // The tool cannot start: the deletion still succeeds.
  ASSERT_EQ(Save(MakeDeviceToken("user-10"), "dev-10"), 0u);
  Commands(3);
  std::filesystem::remove(tool_.ToolPath());
  EXPECT_EQ(Manager()->DeletePrincipal(), 0u);
  EXPECT_EQ(StoredPrincipal(), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CommandsNamed("--signout", 3).size(), 1u);
}

TEST_F(UserPrincipalManagerTest, ProfileIsKeptEncryptedUnderThePrincipalsDeviceId) {
  const std::string token = MakeDeviceToken("user-3");
  const std::string profile = R"({"authId":"A1","accountType":"type1"})";
  EXPECT_EQ(Manager()->SaveUserProfile("", "dev-3"), 12u);
  EXPECT_EQ(Manager()->SaveUserProfile(profile, ""), 12u);
  EXPECT_FALSE(ProfileStored());

  // Nothing stored: nothing else is asked of storage (no principal read, no deletion).
  ClearAll();
  std::string read = "untouched";
  EXPECT_EQ(Manager()->GetUserProfile(read), 12u);
  EXPECT_EQ(Lookups(kUserProfileKey), 1u);
  EXPECT_EQ(ItemEvents().size(), 1u);

  ASSERT_EQ(Manager()->SavePrincipalAndProfile(token, profile, "dev-3"), 0u);
  EXPECT_EQ(Rc4(Base64Decode(StoredProfile()), "dev-3"), profile);
  // No token answer came with the token: the tool gets a fetched one.
  EXPECT_EQ(fetchedFor_, std::vector<std::string>{token});
  const auto updates = CommandsNamed("--updateidentity", 1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(Carries(updates[0], "<userprofile>" + std::string(kFetchedAnswer) + "</userprofile>"));
  EXPECT_EQ(Manager()->GetUserProfile(read), 0u);
  EXPECT_EQ(read, profile);

  // A principal read that fails for the moment, or is refused, leaves the profile alone.
  kc::injectFault(kc::Call::kCopyMatching, 0);  // the profile's own read goes through
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, 700ms);
  EXPECT_EQ(Manager()->GetUserProfile(read), 12u);
  kc::injectFault(kc::Call::kCopyMatching, 0);
  kc::injectFault(kc::Call::kCopyMatching, kc::kIO);
  EXPECT_EQ(Manager()->GetUserProfile(read), 12u);
  EXPECT_TRUE(ProfileStored());

  // A failed principal save gives its status and keeps the profile.
  const std::string before = StoredProfile();
  ASSERT_EQ(Manager()->DeletePrincipal(), 0u);
  kc::injectFault(kc::Call::kCreate, -25292);
  EXPECT_EQ(Manager()->SavePrincipalAndProfile(token, R"({"authId":"B"})", "dev-3"), 5u);
  EXPECT_EQ(StoredProfile(), before);

  // Without its principal the profile is of no use and goes.
  EXPECT_EQ(Manager()->GetUserProfile(read), 12u);
  EXPECT_FALSE(ProfileStored());

  // A profile that does not decrypt with the principal's device id goes as well.
  ASSERT_EQ(Manager()->SavePrincipalAndProfile(token, profile, "dev-3"), 0u);
  ASSERT_EQ(ZynLibFactory::GetInstance()->CreateUserPrincipalDao()->Write("ZYN_CREATOR_ID", token, ""), 0u);
  EXPECT_EQ(Manager()->GetUserProfile(read), 12u);
  EXPECT_FALSE(ProfileStored());
}

TEST_F(UserPrincipalManagerTest, CurrentDeviceIdFollowsTheStoredPrincipal) {
  const auto factory = ZynLibFactory::GetInstance();
  const std::string generated = factory->GetCurrentDeviceId(false);
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(factory->GetCurrentDeviceId(false), generated);
  EXPECT_TRUE(EventsOf(448).empty());

  // The saved principal's id takes over, once reported.
  ASSERT_EQ(Save(MakeDeviceToken("user-4"), "dev-4"), 0u);
  EXPECT_EQ(factory->GetCurrentDeviceId(false), "dev-4");
  const auto changes = EventsOf(448);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].statusCode, 508);
  EXPECT_EQ(changes[0].description, "Device id modified from " + generated + " to dev-4");

  // Skipping the principal keeps the id it has; a reset forgets it.
  ASSERT_EQ(Manager()->DeletePrincipal(), 0u);
  EXPECT_EQ(factory->GetCurrentDeviceId(true), "dev-4");
  EXPECT_EQ(factory->GetCurrentDeviceId(false), "dev-4");
  ZynLibFactory::ResetSdk();
  const std::string fresh = ZynLibFactory::GetInstance()->GetCurrentDeviceId(false);
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_NE(fresh, generated);
}

TEST_F(UserPrincipalManagerTest, CoreSavesNewDeviceTokensAndClearsTheUsersData) {
  const std::string token = MakeDeviceToken("user-5");
  newTokens_ = 1;
  EXPECT_EQ(ZynCommonLib::SavePrincipalWithDeviceId(token, R"({"refresh_token":"R"})"), 0);
  PrincipalMgrStatus status = 99;
  const auto principal = Read(status);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetDeviceToken(), token);
  EXPECT_EQ(principal->GetDeviceId(), ZynLibFactory::GetInstance()->GetCurrentDeviceId(true));
  EXPECT_EQ(CommandsNamed("--newdevicetoken", 1).size(), 1u);

  ASSERT_EQ(Manager()->SaveUserProfile("{}", principal->GetDeviceId()), 0u);
  ZynCommonLib::ClearCachedUserData();
  EXPECT_EQ(StoredPrincipal(), "");
  EXPECT_FALSE(ProfileStored());
  EXPECT_EQ(CommandsNamed("--signout", 2).size(), 1u);

  // Storage refuses the write: the SDK's code for refused access.
  kc::injectFault(kc::Call::kCreate, -25292);
  EXPECT_EQ(ZynCommonLib::SavePrincipalWithDeviceId(token, "{}"), 238);
}

}  // namespace
}  // namespace orvix::zyn

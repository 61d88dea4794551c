// The principal and profile stores on the named items, with the keychain stand-in's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "zyn/identity/principal/UserPrincipalDao.h"
#include "zyn/identity/tests/PrincipalTestSupport.h"

namespace orvix::zyn {
namespace {

using namespace std::chrono_literals;
using internal::PrincipalDaoStatus;
using test::MakeDeviceToken;
namespace kc = compat::keychain;

// Adds to the principal fixture new store objects from the factory and a raw write of the
// principal item, so each case can plant text past the store and see how the store reads it.
class PrincipalStoreTest : public test::PrincipalTest {
 protected:
  // A new store object on every call, so each read, write or delete below goes through a freshly
  // made one.
  std::unique_ptr<internal::UserPrincipalDao> Dao() { return ZynLibFactory::GetInstance()->CreateUserPrincipalDao(); }
  std::unique_ptr<internal::UserProfileDao> ProfileDao() {
    return ZynLibFactory::GetInstance()->CreateUserProfileDao();
  }
  // The item is written directly, skipping the store's own formatting; in a void helper a failed
  // ASSERT returns only from this helper, not from the test.
  void Store(const std::string& text) {
    ASSERT_EQ(KeychainWrite(kUserInfoService, kUserDeviceTokenKey, text), kStorageSuccess);
  }
  // The read's status; a failed read gives no principal.
  PrincipalDaoStatus ReadStatus() {
    // 99 is no status any case expects, so a Read that never sets the status fails the comparison.
    PrincipalDaoStatus status = 99;
    const auto principal = Dao()->Read(status);
    // Holds the store's rule that a principal comes back exactly when the status is 0.
    EXPECT_EQ(principal != nullptr, status == 0);
    return status;
  }
};

// Storage status 0 stays 0; on reads, 8 becomes 9 and 9 becomes 8; on writes, 9 becomes 7; every
// other listed status gives 2 on reads and 1 on writes.
TEST(PrincipalDaoStatusTest, StorageStatusesCrossOverAsTheFamilyReadsThem) {
  struct Case {
    SecureStorageStatus storage;
    PrincipalDaoStatus read;
    PrincipalDaoStatus write;
  };
  const Case cases[] = {{0, 0, 0}, {1, 2, 1},  {2, 2, 1},  {3, 2, 1},  {5, 2, 1},  {7, 2, 1},
                        {8, 9, 1}, {9, 8, 7},  {10, 2, 1}, {13, 2, 1}, {14, 2, 1}, {21, 2, 1}};
  for (const Case& c : cases) {
    // Streaming the storage status names the failing row.
    EXPECT_EQ(internal::PrincipalReadStatus(c.storage), c.read) << c.storage;
    EXPECT_EQ(internal::PrincipalWriteStatus(c.storage), c.write) << c.storage;
  }
}

// Statuses by cause: 3 for text that is not a JSON object or has a field of the wrong type, 5 for
// an object lacking any one of creatorId, creationTimestamp, modificationTimestamp or deviceToken,
// and 4 for a device token whose claims the store cannot use.
TEST_F(PrincipalStoreTest, StoredTextsThatGiveNoPrincipal) {
  const std::string token = MakeDeviceToken("user-1");
  // Every required field except deviceToken, so a case can add the token, drop a field or repeat
  // one.
  const std::string complete = "\"creatorId\":\"c\",\"creationTimestamp\":1,\"modificationTimestamp\":2";
  struct Case {
    std::string text;
    PrincipalDaoStatus status;
  };
  // The third case repeats creationTimestamp as a string after the number; the string is what the
  // store sees, so it gives the type status 3 rather than success.
  const Case cases[] = {
      {"{", 3},
      {"[]", 3},
      {"{" + complete + ",\"deviceToken\":\"" + token + "\",\"creationTimestamp\":\"123\"}", 3},
      {"null", 5},
      {"{}", 5},
      {"{\"deviceToken\":\"" + token + "\",\"creationTimestamp\":1,\"modificationTimestamp\":2}", 5},
      {"{\"deviceToken\":\"" + token + "\",\"creatorId\":\"c\",\"modificationTimestamp\":2}", 5},
      {"{\"deviceToken\":\"" + token + "\",\"creatorId\":\"c\",\"creationTimestamp\":1}", 5},
      {"{" + complete + "}", 5},
      {"{" + complete + ",\"deviceToken\":\"eyJhbGciOiJSUzI1NiJ9.eyJ1c2VyX2lkIjoidSJ9\"}", 4},
      {"{" + complete + ",\"deviceToken\":\"a.bm90IGpzb24.c\"}", 4},
  };
  for (const Case& c : cases) {
    // All cases share one loop, so a failure is tagged with the text that caused it.
    SCOPED_TRACE(c.text);
    Store(c.text);
    EXPECT_EQ(ReadStatus(), c.status);
  }
  // The reader's default settings: comments, a trailing comma and text after the root are taken.
  Store("// kept by another application\n{" + complete + ",\"deviceToken\":\"" + token + "\",} trailing");
  EXPECT_EQ(ReadStatus(), 0u);
}

// Takes one item through absence, injected keychain faults on read, delete and create, and the
// status each path gives.
TEST_F(PrincipalStoreTest, MissingAndRefusedItems) {
  EXPECT_EQ(ReadStatus(), 9u);
  EXPECT_EQ(Dao()->Delete(), 1u);  // nothing to delete

  ASSERT_EQ(Dao()->Write("c", MakeDeviceToken("u"), "id"), 0u);
  // A slow refusal is not retried.
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, 700ms);
  EXPECT_EQ(ReadStatus(), 8u);
  kc::injectFault(kc::Call::kCopyMatching, kc::kIO);
  // An I/O fault lands in the catch-all read status 2.
  EXPECT_EQ(ReadStatus(), 2u);
  kc::injectFault(kc::Call::kDelete, kc::kWritePermission);
  // 7 is the same value the table gives writes for storage status 9.
  EXPECT_EQ(Dao()->Delete(), 7u);
  EXPECT_EQ(ReadStatus(), 0u);  // still there

  // Removes the item for real, so the next writes have to create it, which is where the faults are
  // injected.
  ASSERT_EQ(Dao()->Delete(), 0u);
  kc::injectFault(kc::Call::kCreate, -25292);
  EXPECT_EQ(Dao()->Write("c", MakeDeviceToken("u"), "id"), 7u);
  kc::injectFault(kc::Call::kAccessCreate, -108);
  // A fault on the access step gives the generic write status 1; the read after it shows neither
  // faulted write left an item.
  EXPECT_EQ(Dao()->Write("c", MakeDeviceToken("u"), "id"), 1u);
  EXPECT_EQ(ReadStatus(), 9u);
}

// Checks the stored text's exact layout and what the read principal exposes.
TEST_F(PrincipalStoreTest, WrittenPrincipalReadsBackWithTheTokensUserAndTheWritesTimes) {
  const std::string token = MakeDeviceToken("user-7", "claimed-device");
  ASSERT_EQ(Dao()->Write("ZYN_CREATOR_ID", token, "aWQ="), 0u);
  // The fixture pins the wall clock at this instant, in milliseconds, so both timestamps equal it.
  const uint64_t first = test::kPrincipalClockStartMs;
  // The JSON library's styled output: keys in sorted order, tab indents and " : " between key and
  // value.
  EXPECT_EQ(StoredPrincipal(), "{\n\t\"creationTimestamp\" : " + std::to_string(first) +
                                   ",\n\t\"creatorId\" : \"ZYN_CREATOR_ID\",\n\t\"deviceToken\" : \"" + token +
                                   "\",\n\t\"identifierForKeyrixInteraction\" : \"aWQ=\",\n\t"
                                   "\"modificationTimestamp\" : " +
                                   std::to_string(first) + "\n}");
  PrincipalDaoStatus status = 99;
  auto principal = Dao()->Read(status);
  ASSERT_EQ(status, 0u);
  ASSERT_NE(principal, nullptr);
  EXPECT_EQ(principal->GetUserId(), "user-7");
  EXPECT_EQ(principal->GetDeviceToken(), token);
  EXPECT_EQ(principal->GetIdentifierForKeyrixInteraction(), "aWQ=");
  EXPECT_EQ(principal->GetDeviceId(), "");  // not the token's claim: the manager fills it

  // A rewrite takes both times anew.
  test::PrincipalClock::Instance().MoveWall(90s);
  ASSERT_EQ(Dao()->Write("ZYN_CREATOR_ID", token, "aWQ="), 0u);
  // 90 s on the clock is 90000 ms added to the start instant.
  const std::string second = std::to_string(first + 90000);
  // Both times now hold the same value, so each match is anchored on the character after its own
  // field: a comma, or the final newline.
  EXPECT_NE(StoredPrincipal().find("\"creationTimestamp\" : " + second + ","), std::string::npos);
  EXPECT_NE(StoredPrincipal().find("\"modificationTimestamp\" : " + second + "\n"), std::string::npos);
}

TEST_F(PrincipalStoreTest, ProfileStorePassesTheTextAndGivesThreeForAnyFailure) {
  std::string profile = "old";
  EXPECT_EQ(ProfileDao()->Read(profile), 3u);
  // The failed read empties the output rather than leaving the old value in place.
  EXPECT_EQ(profile, "");
  EXPECT_EQ(ProfileDao()->Delete(), 3u);

  // The text comes back exactly as written: this store neither decodes nor parses it.
  EXPECT_EQ(ProfileDao()->Write("c2VjcmV0"), 0u);
  EXPECT_EQ(ProfileDao()->Read(profile), 0u);
  EXPECT_EQ(profile, "c2VjcmV0");
  kc::injectFault(kc::Call::kCopyMatching, kc::kAuthFailed, 700ms);
  EXPECT_EQ(ProfileDao()->Read(profile), 3u);
  kc::injectFault(kc::Call::kDelete, kc::kWritePermission);
  EXPECT_EQ(ProfileDao()->Delete(), 3u);
  // Once the faulted delete has returned, a plain delete succeeds and the item is gone.
  EXPECT_EQ(ProfileDao()->Delete(), 0u);
  EXPECT_FALSE(ProfileStored());
}

}  // namespace
}  // namespace orvix::zyn

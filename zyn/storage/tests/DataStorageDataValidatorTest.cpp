/*
 * Checks the validator's byte limits on names, keys, attribute lists and stored values, and the
 * Error lines and telemetry events it records through the fixture, plus the text form of a status.
 * Each case pairs an expected verdict with the call's result, so one table covers both sides of
 * each limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "zyn/platform/logging/LogLevel.h"
#include "zyn/storage/common/DataStorageDataValidator.h"
#include "zyn/storage/common/SecureStorageStatus.h"
#include "zyn/storage/tests/StorageTestSupport.h"

namespace orvix::zyn {
namespace {

constexpr char kValidator[] = "DataStorageDataValidator";

class ValidatorTest : public test::StorageTest {};

// Joins `times` copies of `unit`, used to build a name whose byte length is twice its character
// count.
std::string Repeated(const std::string& unit, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += unit;
  return text;
}

// A list of `count` equal pairs whose name and value have the given byte lengths; Pairs(1, 0, 0)
// is one pair of two empty strings.
NameValueList Pairs(size_t count, size_t nameBytes = 1, size_t valueBytes = 1) {
  return NameValueList(count, {std::string(nameBytes, 'n'), std::string(valueBytes, 'v')});
}

TEST_F(ValidatorTest, NamesKeysAndAttributeListsByByteLength) {
  using namespace DataStorageDataValidator;
  const NameValueList pairs64 = Pairs(64), pairs65 = Pairs(65), value256 = Pairs(1, 1, 256),
                      name257 = Pairs(1, 257, 1), emptyPair = Pairs(1, 0, 0);
  struct Case {
    const char* what;
    bool accepted;
    bool result;
  };
  // Limits are counted in bytes: 128 two-byte characters make 256 bytes, one past the 255 a name
  // may have, so that name fails like the 256-byte one. A 256-byte value passes, but a 257-byte
  // name does not.
  const Case cases[] = {
      {"name 255", true, ValidateResourceName(std::string(255, 'r'))},
      {"name 256", false, ValidateResourceName(std::string(256, 'r'))},
      {"name empty", false, IsValidServiceName("")},
      {"name of 128 two-byte characters", false, ValidateResourceName(Repeated("\xc3\xa9", 128))},
      {"key 513", true, ValidateKey(std::string(513, 'k'))},
      {"key 514", false, IsValidAccountName(std::string(514, 'k'))},
      {"key empty", false, ValidateKey("")},
      {"no list", true, ValidateAttributes(nullptr)},
      {"64 pairs", true, ValidateAttributes(&pairs64)},
      {"65 pairs", false, IsValidAttributeList(&pairs65)},
      {"256-byte value", true, ValidateAttributes(&value256)},
      {"257-byte name", false, ValidateAttributes(&name257)},
      {"empty pair", true, ValidateAttributes(&emptyPair)},
      {"keychain data", true, IsValidItemValue("a")},
      {"empty keychain data", false, ValidateKeychainData("")},
  };
  size_t refusals = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, c.accepted) << c.what;
    // Each false verdict counts once, giving the number of Error lines expected below.
    refusals += !c.accepted;
  }
  EXPECT_EQ(Lines(kValidator, kLogError), refusals);  // one Error line per refusal, none for a pass
  EXPECT_TRUE(events_.empty());
}

TEST_F(ValidatorTest, FileStoreDataReportsSizeAboveTheSoftLimitAndRefusesAboveTheHardLimit) {
  struct Case {
    size_t bytes;
    bool accepted;
    int subCategory;  // 0: no event
  };
  // 0 bytes is refused with an Error line and no event; up to 51200 passes silently; 51201 through
  // 512000 passes with one 484 event; 512001 is refused with a 483 event.
  const Case cases[] = {{0, false, 0},         {1, true, 0},          {51200, true, 0},
                        {51201, true, 484},    {512000, true, 484},   {512001, false, 483}};
  for (const Case& c : cases) {
    // Records are cleared for each case, so each case's event and line counts stand alone.
    ClearRecords();
    EXPECT_EQ(IsValidFileStoreValue(std::string(c.bytes, 'd')), c.accepted) << c.bytes;
    if (c.subCategory == 0) {
      EXPECT_TRUE(events_.empty()) << c.bytes;
      EXPECT_EQ(Lines(kValidator, kLogError), c.accepted ? 0u : 1u) << c.bytes;
      continue;
    }
    ASSERT_EQ(events_.size(), 1u) << c.bytes;
    const StorageEvent& event = events_[0];
    EXPECT_EQ(event.subCategory, c.subCategory);
    EXPECT_EQ(event.statusCode, 503);
    EXPECT_EQ(event.errorCode, "-1");
    EXPECT_EQ(event.description, std::to_string(c.bytes));
    EXPECT_EQ(event.osError, -1);
    EXPECT_EQ(event.details.storeType, kFileStoreType);
    EXPECT_EQ(Lines(kValidator, kLogError), 1u) << c.bytes;
  }
}

TEST(SecureStorageStatusTest, TextForm) {
  EXPECT_EQ(GetSecureStorageStatusString(8), "SecureStorageStatus:8");
  EXPECT_EQ(GetSecureStorageStatusString(14), "SecureStorageStatus:14");
  // The status prints as an unsigned decimal, so 2^32 - 1 appears as 4294967295 and not as a
  // negative number.
  EXPECT_EQ(GetSecureStorageStatusString(4294967295u), "SecureStorageStatus:4294967295");
}

}  // namespace
}  // namespace orvix::zyn

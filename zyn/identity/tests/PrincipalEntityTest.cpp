// The principal records, their stored JSON and the profile result record.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zyn/identity/principal/GetZynProfileResult.h"
#include "zyn/identity/principal/PrincipalEntity.h"

namespace orvix::zyn {
namespace {

using internal::UserPrincipalEntity;
using internal::UserPrincipalStoredEntity;

// If parsing fails, the EXPECT records it, but the value is still returned, so the caller goes on
// with a null value.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// ToJson replaces the old text. Keys come out sorted, tab-indented with " : " separators, and
// UINT64_MAX is written in full as an unsigned number.
TEST(PrincipalEntityTest, StoredJsonIsTheFamilysExactForm) {
  const UserPrincipalStoredEntity stored("ZYN_CREATOR_ID", 1767225600123u, UINT64_MAX, "h.p.s", "aWQ=");
  std::string text = "old";
  ASSERT_TRUE(stored.ToJson(text));
  EXPECT_EQ(text,
            "{\n"
            "\t\"creationTimestamp\" : 1767225600123,\n"
            "\t\"creatorId\" : \"ZYN_CREATOR_ID\",\n"
            "\t\"deviceToken\" : \"h.p.s\",\n"
            "\t\"identifierForKeyrixInteraction\" : \"aWQ=\",\n"
            "\t\"modificationTimestamp\" : 18446744073709551615\n"
            "}");
  // Characters outside ASCII are escaped.
  ASSERT_TRUE(UserPrincipalStoredEntity("cr\xc3\xa9", 1, 2, "", "").ToJson(text));
  EXPECT_NE(text.find("\"creatorId\" : \"cr\\u00e9\""), std::string::npos) << text;

  // What is written reads back as it was.
  ASSERT_TRUE(stored.ToJson(text));
  const auto back = UserPrincipalStoredEntity::FromJson(Parse(text));
  EXPECT_EQ(back->GetCreatorId(), "ZYN_CREATOR_ID");
  EXPECT_EQ(back->GetCreationTimestamp(), 1767225600123u);
  EXPECT_EQ(back->GetModificationTimestamp(), UINT64_MAX);
  EXPECT_EQ(back->GetDeviceToken(), "h.p.s");
  EXPECT_EQ(back->GetIdentifierForKeyrixInteraction(), "aWQ=");
}

TEST(PrincipalEntityTest, StoredValuesConvertAsTheJsonLibraryDoesOrThrow) {
  struct Expected {
    std::string creatorId;
    uint64_t created;
    uint64_t modified;
    std::string deviceToken;
    std::string identifier;
  };
  struct Case {
    const char* text;
    std::optional<Expected> expected;  // none: the conversion throws
  };
  // Conversions follow jsoncpp: numbers and bools become text, true becomes 1, 12.9 truncates to
  // 12, null and false become empty or 0, and unknown members are skipped. Text, negative or
  // overflowing timestamps, arrays or objects where a scalar is needed, and any top-level value
  // other than an object or null all throw Json::Exception.
  const Case cases[] = {
      {R"({"creatorId":5,"creationTimestamp":true})", Expected{"5", 1, 0, "", ""}},
      {R"({"creatorId":true,"deviceToken":-3,"identifierForKeyrixInteraction":1.5})",
       Expected{"true", 0, 0, "-3", "1.5"}},
      {R"({"creationTimestamp":12.9,"modificationTimestamp":false})", Expected{"", 12, 0, "", ""}},
      {R"({"deviceToken":null,"modificationTimestamp":null,"creatorId":"c"})", Expected{"c", 0, 0, "", ""}},
      {R"({"userId":"u1","deviceId":"d1","creatorId":"c","extra":[1]})", Expected{"c", 0, 0, "", ""}},
      {"null", Expected{"", 0, 0, "", ""}},
      {R"({"creationTimestamp":"123"})", std::nullopt},
      {R"({"creationTimestamp":-1})", std::nullopt},
      {R"({"modificationTimestamp":1e30})", std::nullopt},
      {R"({"creationTimestamp":[1]})", std::nullopt},
      {R"({"creatorId":{"a":1}})", std::nullopt},
      {R"({"deviceToken":["t"]})", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json::Value value = Parse(c.text);
    // A case without expected values must throw, and nothing is read from it.
    if (!c.expected) {
      EXPECT_THROW(UserPrincipalStoredEntity::FromJson(value), Json::Exception);
      continue;
    }
    const auto stored = UserPrincipalStoredEntity::FromJson(value);
    EXPECT_EQ(stored->GetCreatorId(), c.expected->creatorId);
    EXPECT_EQ(stored->GetCreationTimestamp(), c.expected->created);
    EXPECT_EQ(stored->GetModificationTimestamp(), c.expected->modified);
    EXPECT_EQ(stored->GetDeviceToken(), c.expected->deviceToken);
    EXPECT_EQ(stored->GetIdentifierForKeyrixInteraction(), c.expected->identifier);
  }
}

TEST(PrincipalEntityTest, PrincipalGivesItsValuesAndTakesItsDeviceIdLater) {
  // The device id is not a constructor argument, so it reads empty until SetDeviceId sets it; the
  // identifier comes before the device token here, unlike in the stored entity.
  UserPrincipalEntity principal("ZYN_CREATOR_ID", 1, 2, "user-1", "aWQ=", "h.p.s");
  EXPECT_EQ(principal.GetUserId(), "user-1");
  EXPECT_EQ(principal.GetIdentifierForKeyrixInteraction(), "aWQ=");
  EXPECT_EQ(principal.GetDeviceToken(), "h.p.s");
  EXPECT_EQ(principal.GetDeviceId(), "");
  // SetDeviceId returns the object itself, so calls can be chained.
  EXPECT_EQ(&principal.SetDeviceId("dev-1"), &principal);
  EXPECT_EQ(principal.GetDeviceId(), "dev-1");
  principal.SetDeviceId("");
  EXPECT_EQ(principal.GetDeviceId(), "");
}

TEST(GetZynProfileResultTest, KeepsTheProfileBytesAndCopiesAreIndependent) {
  GetZynProfileResult result;
  EXPECT_EQ(result.GetUserProfile(), "");
  // This is 18 bytes with an embedded NUL, kept because the length is given; the profile is stored
  // as bytes and never parsed.
  const std::string notJson("{\"authId\":\0 broken", 18);
  result.SetUserProfile(notJson);
  EXPECT_EQ(result.GetUserProfile(), notJson);
  // Changing the copy leaves the original's profile as it was.
  GetZynProfileResult copy = result;
  copy.SetUserProfile("{}");
  EXPECT_EQ(copy.GetUserProfile(), "{}");
  EXPECT_EQ(result.GetUserProfile(), notJson);
}

}  // namespace
}  // namespace orvix::zyn

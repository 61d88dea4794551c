/*
 * Checks ParseJwtClaims on tokens built here from a base64 header, a payload from each test and a
 * fixed third part. The fixture's outputs start as "old-…" values, so a test can see which ones
 * were written. The recording journal counts the log lines a failure wrote. A wrong part count
 * fails with no log, an unreadable or non-object payload fails with one error line, and a null
 * payload clears every output.
 */
#include <gtest/gtest.h>

#include "zyn/platform/config/TokenClaims.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/tests/RecordingTarget.h"

namespace orvix::zyn {
namespace {

std::string Part(const std::string& text) {
  return Base64EncodeWithAlphabet(text.data(), static_cast<uint32_t>(text.size()), false);
}

std::string Token(const std::string& payload) {
  return Part(R"({"alg":"RS256"})") + "." + Part(payload) + ".c2lnbmF0dXJl";
}

class TokenClaimsTest : public test::FactoryLogTest {
 protected:
  bool Parse(const std::string& token) {
    // Outputs are passed as device, user, id, client. Claims are matched by name, not by their
    // order in the JSON.
    return ParseJwtClaims("DeviceTokenParser", token, deviceId_, userId_, id_, clientId_);
  }
  void ExpectOutputs(const char* device, const char* user, const char* id, const char* client) {
    EXPECT_EQ(deviceId_, device);
    EXPECT_EQ(userId_, user);
    EXPECT_EQ(id_, id);
    EXPECT_EQ(clientId_, client);
  }
  // A failure must log exactly one error-level line, tagged with the sub-component name passed to
  // the parser and with an empty error id.
  void ExpectOneErrorLine() {
    ASSERT_EQ(journal_->records.size(), 1u);
    EXPECT_EQ(journal_->records[0].level, kLogError);
    EXPECT_EQ(journal_->records[0].subComponent, "DeviceTokenParser");
    EXPECT_EQ(journal_->records[0].errorId, "");
  }

  std::string deviceId_ = "old-device";
  std::string userId_ = "old-user";
  std::string id_ = "old-id";
  std::string clientId_ = "old-client";
};

TEST_F(TokenClaimsTest, ClaimsGoToTheirOutputsInArgumentOrder) {
  ASSERT_TRUE(Parse(Token(R"({"client_id":"C","id":"I","user_id":"U","device_id":"D","other":1})")));
  ExpectOutputs("D", "U", "I", "C");
  // A final dot after three parts does not count as a fourth part.
  ASSERT_TRUE(Parse(Token(R"({"user_id":12345,"device_id":true})") + "."));
  // Non-string values are written as their JSON text (12345, true). Claims missing from the
  // payload clear their outputs to "".
  ExpectOutputs("true", "12345", "", "");
  // The reader's defaults: comments allowed, text after the object tolerated.
  ASSERT_TRUE(Parse(Token("/* c */ {\"id\":\"I2\"} trailing")));
  EXPECT_EQ(id_, "I2");
  EXPECT_TRUE(journal_->records.empty());
}

TEST_F(TokenClaimsTest, WrongPartCountFailsSilently) {
  // Two parts, four parts and no dots all return false without writing any output or any log line.
  for (const std::string& token : {Part("{}") + ".sig", std::string("a.b.c.d"), std::string("nodots")}) {
    EXPECT_FALSE(Parse(token)) << token;
  }
  ExpectOutputs("old-device", "old-user", "old-id", "old-client");
  EXPECT_TRUE(journal_->records.empty());
}

TEST_F(TokenClaimsTest, EmptyPayloadIsNotJson) {
  // An empty middle part is still three parts, so it reaches the JSON reader, fails there and
  // logs.
  EXPECT_FALSE(Parse("header..sig"));
  ExpectOneErrorLine();
  ExpectOutputs("old-device", "old-user", "old-id", "old-client");
}

TEST_F(TokenClaimsTest, ArrayPayloadFailsWithOneLine) {
  EXPECT_FALSE(Parse(Token(R"(["id","user_id"])")));
  ExpectOneErrorLine();
  ExpectOutputs("old-device", "old-user", "old-id", "old-client");
}

TEST_F(TokenClaimsTest, NullPayloadEmptiesEveryOutput) {
  EXPECT_TRUE(Parse(Token("null")));
  ExpectOutputs("", "", "", "");
  EXPECT_TRUE(journal_->records.empty());
}

// Claims already read keep their new values when a later one cannot be read as text.
TEST_F(TokenClaimsTest, ObjectClaimFailsAfterEarlierClaims) {
  // "id" is written before "user_id" fails as an object, while device and client keep their old
  // values; earlier writes are not undone.
  EXPECT_FALSE(Parse(Token(R"({"id":"I","user_id":{"nested":1}})")));
  ExpectOneErrorLine();
  ExpectOutputs("old-device", "old-user", "I", "old-client");
}

}  // namespace
}  // namespace orvix::zyn

/*
 * Checks how EventPreset turns a submitted event into a payload. The payload is an envelope of
 * project, environment, ingest type and time around a data object. That object merges the
 * submitted members, per-event fields, common attributes, presets and defaults. The fixture builds
 * the preset from the config fixture. payload copies the event text because getEventPayload
 * replaces its argument with the finished data, and dataOf keeps only that data. Common
 * attributes, the session guid and identity data are set on the preset between calls and show up
 * in later payloads. Identity data is the Keyrix profile and zyn data, added only when
 * addIdentityData is given the flag.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "event_test_support.h"
#include "telvor/core/network/networkmonitor.h"
#include "telvor/core/tests/manual_clock.h"
#include "telvor/core/tests/test_support.h"
#include "telvor/core/types/errors.h"
#include "telvor/ingest/event/event_preset.h"
#include "telvor/ingest/event/keyrix_profile.h"

namespace telvor {
namespace {

using test::has;
using test::parseJson;
using test::str;

std::vector<std::string> memberNames(const rapidjson::Value& object) {
  std::vector<std::string> names;
  // Names come in document order, which rapidjson keeps as inserted, so tests can check member
  // order too.
  for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) names.emplace_back(m->name.GetString());
  return names;
}

// The code of the std::system_error that `fn` throws, or none.
template <class Fn>
std::error_code thrownCode(Fn&& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code();
  }
  // Reached when fn returns normally. Exceptions other than std::system_error are not caught here.
  return {};
}

class EventPresetTest : public ::testing::Test {
 protected:
  // validate defaults to 1 and the envelope to an empty object, which are the values most tests
  // want.
  std::string payload(const std::string& event, int validate = 1, const std::string& envelope = "{}") {
    std::string data = event;
    return preset.getEventPayload(data, validate, envelope);
  }
  rapidjson::Document dataOf(const std::string& event) {
    rapidjson::Document doc = parseJson(payload(event));
    rapidjson::Document data;
    // A deep copy into data's own allocator, so the result outlives doc, whose allocator owns the
    // parsed strings.
    data.CopyFrom(doc["data"], data.GetAllocator());
    return data;
  }

  test::ScopedCapture capture;
  test::ConfigFixture fixture;
  EventPreset preset{fixture.provider()};
};

TEST_F(EventPresetTest, EmptyEventGetsEnvelopePresetsPerEventFieldsAndDefaults) {
  // Offline first, so the offline flags below read "true".
  setNetworkOnline(false);
  std::string data = "{}";
  const std::string text = preset.getEventPayload(data, 1, "{}");
  const rapidjson::Document doc = parseJson(text);
  ASSERT_TRUE(doc.IsObject()) << text;
  // The envelope members come in this order, with data last.
  EXPECT_EQ(memberNames(doc), (std::vector<std::string>{"project", "environment", "ingesttype", "time", "data"}));
  EXPECT_EQ(str(doc, "project"), "unknown-project-key");
  EXPECT_EQ(str(doc, "environment"), "stage");
  EXPECT_EQ(str(doc, "ingesttype"), "telvor");

  const rapidjson::Value& d = doc["data"];
  // The caller's text is replaced by the finished event object.
  EXPECT_EQ(parseJson(data), d);
  const rapidjson::Value& sdk = d["entity.datasdk"];
  EXPECT_EQ(memberNames(sdk), (std::vector<std::string>{"version"}));
  EXPECT_EQ(str(sdk, "version"), "1.41.0+20240103");
  EXPECT_TRUE(d["entity.device"].IsObject());
  EXPECT_TRUE(has(d["entity.device"], "hdd_size"));
  EXPECT_TRUE(has(d["entity.source"], "platform"));
  // source.platform repeats the platform held in entity.source.
  EXPECT_EQ(str(d, "source.platform"), str(d["entity.source"], "platform"));
  EXPECT_EQ(str(d, "event.category"), "UNKNOWN");
  // The data's end time equals the envelope's time.
  EXPECT_EQ(str(d, "event.dts_end"), str(doc, "time"));
  // 36 characters is the textual guid form.
  EXPECT_EQ(str(d, "event.guid").size(), 36u);
  EXPECT_TRUE(has(d["entity.env"], "dts_end"));
  EXPECT_EQ(str(d["entity.env"], "offline"), "true");
  EXPECT_EQ(str(d, "event.offline"), "true");
  EXPECT_NE(str(d, "event.language"), "<absent>");
  // Absent because no session guid has been set.
  EXPECT_FALSE(has(d, "event.session_guid"));
  EXPECT_EQ(str(d, "event.workflow"), "Unknown");
  EXPECT_EQ(str(d, "event.subcategory"), "Unknown");
  EXPECT_EQ(str(d, "event.type"), "unknown");
  EXPECT_EQ(str(d, "event.subtype"), "unknown");

  setNetworkOnline(true);
  const rapidjson::Document online = dataOf("{}");
  EXPECT_EQ(str(online, "event.offline"), "false");
  EXPECT_EQ(str(online["entity.env"], "offline"), "false");
  // Restores offline so later tests start from the same network state.
  setNetworkOnline(false);
}

TEST_F(EventPresetTest, PayloadsOfOneMillisecondShareTheTimeButNotTheGuid) {
  test::ScopedManualClock frozen;  // time stands still
  const rapidjson::Document a = parseJson(payload("{}"));
  const rapidjson::Document b = parseJson(payload("{}"));
  EXPECT_EQ(str(a, "time"), str(b, "time"));
  // With equal times, each payload still draws a new guid.
  EXPECT_NE(str(a["data"], "event.guid"), str(b["data"], "event.guid"));
}

TEST_F(EventPresetTest, SubmittedMembersAndEnvelopeWinAndGroupsMergeMemberByMember) {
  const rapidjson::Document doc = parseJson(
      payload(R"({"event.category":"WEB","source.platform":"p","entity.device":{"cpu_num_cores":"99"}})", 1,
              R"({"project":"other","extra":"x"})"));
  const rapidjson::Value& d = doc["data"];
  EXPECT_EQ(str(d, "event.category"), "WEB");
  EXPECT_EQ(str(d, "source.platform"), "p");
  EXPECT_EQ(str(d["entity.device"], "cpu_num_cores"), "99");
  EXPECT_TRUE(has(d["entity.device"], "hdd_size"));  // the other device members stay
  EXPECT_EQ(str(doc, "project"), "other");
  EXPECT_EQ(str(doc, "extra"), "x");
  // ingesttype is kept though the envelope does not name it.
  EXPECT_EQ(str(doc, "ingesttype"), "telvor");
}

TEST_F(EventPresetTest, CommonAttributeNamedLikeAPerEventMemberGivesOneMemberThePerEventOneWinning) {
  // Common attributes that share a name with per-event members must not produce duplicate keys.
  for (const char* name : {"event.guid", "event.dts_end", "entity.env"}) preset.addCommonAttribute(name, "from-host");
  const std::string text = payload("{}");
  for (const char* name : {"\"event.guid\"", "\"event.dts_end\"", "\"entity.env\""}) {
    const size_t first = text.find(name);
    ASSERT_NE(first, std::string::npos) << name;
    // Searching again from just past the first hit proves the name occurs once in the raw text,
    // which a parsed document could hide, since rapidjson keeps duplicate members.
    EXPECT_EQ(text.find(name, first + 1), std::string::npos) << name << " twice in " << text;
  }
  const rapidjson::Document doc = parseJson(text);
  const rapidjson::Value& d = doc["data"];
  EXPECT_EQ(str(d, "event.guid").size(), 36u);
  EXPECT_EQ(str(d, "event.dts_end"), str(doc, "time"));
  EXPECT_TRUE(d["entity.env"].IsObject());
  // The submitted event still wins over the per-event members.
  EXPECT_EQ(str(parseJson(payload(R"({"event.guid":"mine"})", 0))["data"], "event.guid"), "mine");
}

TEST_F(EventPresetTest, TextThatIsNoJsonObjectIsRefused) {
  // An array, truncated text and a bare number: none of them is a JSON object.
  for (const char* bad : {"[1]", "{\"a\":", "5"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(thrownCode([&] { payload(bad); }), telvor_error::invalid_json);
    // The same three texts fail the same way when given as the envelope.
    EXPECT_EQ(thrownCode([&] { payload("{}", 1, bad); }), telvor_error::invalid_json);
  }
  // Only the empty envelope string is accepted here.
  EXPECT_NO_THROW(payload("{}", 1, ""));  // an empty envelope counts as "{}"
  // A rule broken by the submitted event passes through unchanged.
  EXPECT_EQ(thrownCode([&] { payload(R"({"event.type":"Click"})"); }), telvor_error::invalid_event_format);
}

TEST_F(EventPresetTest, CommonAttributesThatNeedEscapingAreRefusedAndTheOldOnesStay) {
  preset.setCommonAttributes({{"a", "1"}, {"b", "2"}});
  preset.setCommonAttributes({{"a", "changed"}});  // present keys keep their value
  preset.addCommonAttribute("b", "3");              // ... unless set one by one
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"q", "say \"hi\""}, {"q", "a\",\"x\":\"y"}, {"q\"", "v"}, {"q", "back\\slash"}, {"q", "line\nfeed"}}) {
    SCOPED_TRACE(key + "=" + value);
    EXPECT_EQ(thrownCode([&] { preset.addCommonAttribute(key, value); }), telvor_error::invalid_argument);
  }
  // setCommonAttributes refuses such a value the same way.
  EXPECT_EQ(thrownCode([&] { preset.setCommonAttributes({{"c", "\""}}); }), telvor_error::invalid_argument);

  rapidjson::Document d = dataOf("{}");
  // The refused calls left the earlier attributes as they were.
  EXPECT_EQ(str(d, "a"), "1");
  EXPECT_EQ(str(d, "b"), "3");
  for (const char* absent : {"q", "x", "q\"", "c"}) EXPECT_FALSE(has(d, absent)) << absent;

  d = dataOf(R"({"a":"mine"})");  // the submitted event wins over an attribute
  EXPECT_EQ(str(d, "a"), "mine");
  preset.removeCommonAttribute("a");
  // Removing a name that was never set is accepted without error.
  preset.removeCommonAttribute("never-set");
  d = dataOf("{}");
  EXPECT_FALSE(has(d, "a"));
  EXPECT_EQ(str(d, "b"), "3");
}

TEST_F(EventPresetTest, SessionGuidIsAStaticPresetWhenGiven) {
  // An empty guid adds no member.
  preset.setSessionGuid("");
  EXPECT_FALSE(has(dataOf("{}"), "event.session_guid"));
  preset.setSessionGuid("session-1");
  EXPECT_EQ(str(dataOf("{}"), "event.session_guid"), "session-1");
}

TEST_F(EventPresetTest, IdentityIsAddedAtBatchTimeOnlyWithTheFlag) {
  preset.setZynData({{"zk", "zv"}});
  const std::string stored = payload("{}");  // stored before any profile arrived

  service::keyrix::Profile bare;
  bare.account_type = "type1";
  bare.userId = "user-1";
  preset.setKeyrixData(bare);
  // Without the flag, the stored payload comes back unchanged even though a profile is set.
  EXPECT_EQ(preset.addIdentityData(stored, false), stored);

  rapidjson::Document d = parseJson(preset.addIdentityData(stored, true));
  const rapidjson::Value& keyrix = d["data"]["entity.keyrix"];
  // A bare profile yields only these three members, and unset permission fields come out as empty
  // strings.
  EXPECT_EQ(memberNames(keyrix), (std::vector<std::string>{"accounttype", "mrkt_perm", "mrkt_perm_email"}));
  EXPECT_EQ(str(keyrix, "accounttype"), "type1");
  EXPECT_EQ(str(keyrix, "mrkt_perm"), "");
  // The profile's user id becomes the event's user guid.
  EXPECT_EQ(str(d["data"], "event.user_guid"), "user-1");
  for (const char* key : {"user.service_code", "user.service_level", "user.service_status"})
    EXPECT_FALSE(has(d["data"], key)) << key;
  // The zyn data set before the payload was stored still goes under entity.zyn.
  EXPECT_EQ(str(d["data"]["entity.zyn"], "zk"), "zv");
  EXPECT_TRUE(has(d["data"], "event.guid"));  // the stored event is kept

  service::keyrix::Profile full = bare;
  full.preferred_languages = {"fr_FR", "en_US"};
  full.serviceAccounts = {{"id", "code1", "level1", "status1"}, {"id2", "code2", "level2", "status2"}};
  full.mrktPerm = "yes";
  full.mrktPermEmail = "no";
  preset.setKeyrixData(full);
  d = parseJson(preset.addIdentityData(stored, true));
  const rapidjson::Value& k = d["data"]["entity.keyrix"];
  // Only the first preferred language and the first service account are used.
  EXPECT_EQ(str(k, "lang"), "fr_FR");
  EXPECT_EQ(str(k, "service_code"), "code1");
  EXPECT_EQ(str(k, "service_level"), "level1");
  EXPECT_EQ(str(k, "service_status"), "status1");
  EXPECT_EQ(str(k, "mrkt_perm"), "yes");
  EXPECT_EQ(str(k, "mrkt_perm_email"), "no");
  // Service code and status are also copied to the top level of data.
  EXPECT_EQ(str(d["data"], "user.service_code"), "code1");
  EXPECT_EQ(str(d["data"], "user.service_status"), "status1");

  preset.clearKeyrixData();
  d = parseJson(preset.addIdentityData(stored, true));
  // After clearKeyrixData, both the Keyrix entity and the user guid are gone.
  EXPECT_FALSE(has(d["data"], "entity.keyrix"));
  EXPECT_FALSE(has(d["data"], "event.user_guid"));
}

TEST(BatchBody, JoinsPayloadsVerbatimOnePerLine) {
  // Each payload is copied unchanged onto its own line, joined by a comma and newline, between the
  // fixed opening and closing.
  EXPECT_EQ(makeBatchBody({"{\"a\":1}"}), "{\"events\":[\n{\"a\":1}\n]}");
  EXPECT_EQ(makeBatchBody({"{\"a\":1}", "{\"b\":2}"}), "{\"events\":[\n{\"a\":1},\n{\"b\":2}\n]}");
  EXPECT_EQ(makeBatchBody({}), "{\"events\":[\n]}");
  // The empty body is 11 characters of opening, a newline and the 2-character close: 14.
  EXPECT_EQ(makeBatchBody({}).size(), 14u);
}

}  // namespace
}  // namespace telvor

/*
 * Tests how telemetry events turn into JSON, and the helpers that feed them. It checks the full
 * envelope of a storage event, how the envelope changes with device, user, configuration and
 * description, the members each event kind writes, the storage and keychain code tables, workflow
 * size text and the success counters. Machine facts and configuration come from the test support,
 * so the expected values are fixed texts.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/ingest/IngestApiKey.h"
#include "zyn/ingest/IngestReporting.h"
#include "zyn/ingest/ZynIngestConfig.h"
#include "zyn/ingest/ZynIngestEventKinds.h"
#include "zyn/ingest/tests/IngestTestSupport.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/ids/UmiInfo.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn::internal {
namespace {

class EventTest : public test::IngestTest {
 protected:
  // The user profile is reset to "{}" before and after each test, so a user guid set by one case
  // does not reach another.
  void SetUp() override {
    IngestTest::SetUp();
    GetIngestConfig().SetUserProfileInfo("{}");
  }
  void TearDown() override {
    GetIngestConfig().SetUserProfileInfo("{}");
    IngestTest::TearDown();
  }
  // A keychain storage event for sub-category 415 with status 241 and OS code "-1". The commas in
  // its default description come out as "a;b;c" in event.error_desc.
  static std::shared_ptr<ZynIngestStorageEvent> StorageEvent(const std::string& description = "a,b,c") {
    StorageEventDetails details(2);
    return std::make_shared<ZynIngestStorageEvent>(415, 241, "-1", description, kIngestLevelError, 1, details);
  }
};

TEST_F(EventTest, TheEnvelopeCarriesTheSdkStateOfItsMaking) {
  Configure("http://127.0.0.1:9");
  auto event = StorageEvent();
  Json::Value json;
  ASSERT_TRUE(event->ToJson(json));

  // The envelope's session guid is the session id cut at its first '.'.
  std::string session = GetSessionId();
  session.resize(session.find('.'));
  std::string osVersion;
  OSUtils::GetOSVersionString(osVersion);
  // The test expects this one stamp in "time", "event.dts_start" and "event.dts_end".
  const std::string stamp = "2021-03-04T05:06:07.089+0100";
  Json::Value expected = test::ParseJson(R"({
    "data": {
      "content.category": "Storage", "content.type": "KEYCHAIN",
      "env.com.name": "Zyn Library", "env.com.version": "1.40.0.10",
      "event.category": "DESKTOP", "event.count": "1", "event.device_guid": "device-1",
      "event.error_code": "241", "event.error_desc": "a;b;c",
      "event.language": "en_US", "event.subcategory": "GetUserProfile", "event.subtype": "response",
      "event.type": "error", "event.value": "Storage", "event.workflow": "Storage Access",
      "source.client_id": "cid", "source.name": "AppA", "source.platform": "Mac-x86:64", "source.version": "2.5",
      "user.service_code": "openid_profile", "zyn.os_error_code": "-1",
      "zyn.umi_id_list": "device-1,device-2", "zyn.umi_version": "u01"
    },
    "environment": "dev", "ingesttype": "telvor", "project": "sdk-desktop-event"
  })");
  expected["time"] = stamp;
  expected["data"]["event.dts_start"] = stamp;
  expected["data"]["event.dts_end"] = stamp;
  expected["data"]["event.guid"] = event->GetEventGuid();
  expected["data"]["event.session_guid"] = session;
  expected["data"]["source.device"] = ZynLibFactory::GetInstance()->GetMachineName();
  expected["data"]["source.os_version"] = osVersion;
  EXPECT_EQ(json, expected) << json.toStyledString();
  // Event guids are 36 characters long and differ from one event to the next.
  EXPECT_EQ(event->GetEventGuid().size(), 36u);
  EXPECT_NE(StorageEvent()->GetEventGuid(), event->GetEventGuid());

  // The project is the ingest key setting; the machine facts are the factory's own by default.
  test::ScopedEnv key(kIngestApiKeySetting, "abc-def-ghijklmno");
  // With no device-facts reader, the device guid and umi version come from the factory's machine
  // id list: its primary id and its version.
  SetIngestDeviceFactsReader(nullptr);
  Json::Value real;
  ASSERT_TRUE(StorageEvent()->ToJson(real));
  EXPECT_EQ(real["project"], "abc-def-ghijklmno");
  const auto list = ZynLibFactory::GetInstance()->GetMachineIdList();
  EXPECT_EQ(real["data"].get("event.device_guid", "").asString(), list->GetPrimaryId());
  EXPECT_EQ(real["data"]["zyn.umi_version"], list->GetVersion());
}

// The envelope fails (false, one error line) only when there is neither a device id nor a user
// guid. Without an SDK configuration the event is still built, with environment "unspecified", an
// empty source.name and one error line. VDI mode leaves out both umi members, and an empty
// description leaves out event.error_desc.
TEST_F(EventTest, TheEnvelopeVariesWithDeviceUserConfigurationAndDescription) {
  const struct {
    const char* name;
    bool configured;
    bool vdi;
    const char* deviceId;
    const char* userGuid;
    const char* description;
    bool built;
    const char* environment;
    size_t errorLines;
  } kCases[] = {
      {"machine list", true, false, "device-1", "", "", true, "dev", 0},
      {"VDI", true, true, "vdi-device", "", "x", true, "dev", 0},
      {"user only", true, true, "", "user-9", "x", true, "dev", 0},
      {"nobody", true, true, "", "", "x", false, "dev", 1},
      {"no configuration", false, false, "device-1", "", "x", true, "unspecified", 1},
  };
  for (const auto& c : kCases) {
    // The SDK is reset for every case, so the unconfigured case really has no configuration.
    ZynLibFactory::ResetSdk();
    if (c.configured) Configure("http://127.0.0.1:9");
    SetIngestDeviceFactsReader([&c] {
      IngestDeviceFacts facts = test::TestMachine();
      facts.vdiMode = c.vdi;
      (c.vdi ? facts.deviceId : facts.primaryId) = c.deviceId;
      return facts;
    });
    // The user guid reaches the envelope through the profile's "authId".
    GetIngestConfig().SetUserProfileInfo(std::string(R"({"authId":")") + c.userGuid + "\"}");
    ClearLog();
    Json::Value json;
    EXPECT_EQ(StorageEvent(c.description)->ToJson(json), c.built) << c.name;
    const Json::Value& data = json["data"];
    EXPECT_EQ(json["environment"], c.environment) << c.name;
    EXPECT_EQ(ErrorLines("ZynIngestEvent"), c.errorLines) << c.name;
    EXPECT_EQ(data.get("event.device_guid", "").asString(), c.deviceId) << c.name;
    EXPECT_EQ(data.get("event.user_guid", "").asString(), c.userGuid) << c.name;
    EXPECT_EQ(data.isMember("zyn.umi_version"), !c.vdi) << c.name;
    EXPECT_EQ(data.isMember("zyn.umi_id_list"), !c.vdi) << c.name;
    EXPECT_EQ(data.isMember("event.error_desc"), *c.description != '\0') << c.name;
    // The kind's members are written even when the envelope fails.
    EXPECT_EQ(data["event.error_code"], "241") << c.name;
    EXPECT_EQ(data["source.name"], c.configured ? "AppA" : "") << c.name;
  }
}

// Scope lists are joined with '|' ("a,b" gives "a|b"). A network event builds its description from
// the HTTP status and response error text. The event count is written as text ("3").
TEST_F(EventTest, EachKindWritesItsOwnMembers) {
  Configure("http://127.0.0.1:9");
  Json::Value network;
  ZynIngestNetworkEvent(404, "client", "a,b", 220, 404, "nope", -1001, "/token", "ctx-1", kIngestLevelError, 3)
      .ToJson(network);
  EXPECT_EQ(network["data"]["user.service_code"], "a|b");
  EXPECT_EQ(network["data"]["event.error_desc"], "HttpResponse:404 ResponseError: nope");
  EXPECT_EQ(network["data"]["zyn.os_error_code"], "-1001");
  EXPECT_EQ(network["data"]["event.count"], "3");
  EXPECT_EQ(network["data"]["event.workflow"], "Network Access");
  EXPECT_EQ(network["data"]["env.api.name"], "/token");
  EXPECT_EQ(network["data"]["event.context_guid"], "ctx-1");

  Json::Value workflow;
  ZynIngestWorkflowEvent(13, "client", "s1,s2", "name", "id", "cat", "https://entry", "https://dest", "", 0, "",
                         "", kIngestLevelInfo, 1)
      .ToJson(workflow);
  EXPECT_EQ(workflow["data"]["user.service_code"], "s1|s2");
  EXPECT_EQ(workflow["data"]["event.value"], "Subsequent");
  EXPECT_EQ(workflow["data"]["event.error_type"], "RESPONSE_PROVISIONAL");
  EXPECT_EQ(workflow["data"]["event.type"], "info");
  EXPECT_EQ(workflow["data"]["event.subtype"], "notifcation");
  EXPECT_EQ(workflow["data"]["zyn.os_error_code"], "");
  EXPECT_EQ(workflow["data"]["content.size"], "");
  // rfind at position 0 tests only that the user agent starts with "WK-".
  EXPECT_EQ(workflow["data"]["event.user_agent"].asString().rfind("WK-", 0), 0u);

  // A profile event's event.value follows its sub-category: 2 gives "Inital" and 4 gives
  // "Subsequent".
  for (const auto& [subCategory, value] : {std::pair{2, "Inital"}, std::pair{4, "Subsequent"}}) {
    Json::Value profile;
    ZynIngestProfileEvent(subCategory, "client", "scope", 408, 13, 5).ToJson(profile);
    EXPECT_EQ(profile["data"]["event.value"], value);
    EXPECT_EQ(profile["data"]["event.error_type"], "RESPONSE_SIGNOUT");
    EXPECT_EQ(profile["data"]["content.status"], "408");
    EXPECT_EQ(profile["data"]["event.type"], "error");
  }

  // A storage event with default details writes none of the path, user-agent, resource or content
  // members. Details built with 1 give content type FILESYSTEM, and a set resourcePresent is
  // written as its table name.
  StorageEventDetails details;
  Json::Value plain;
  ZynIngestStorageEvent(410, 0, "0", "", kIngestLevelInfo, 2, details).ToJson(plain);
  for (const char* key : {"zyn.lud_installed_path", "zyn.lud_shared_libraries_path", "event.user_agent",
                          "zyn.resource_present", "content.type", "content.action", "content.name"}) {
    EXPECT_FALSE(plain["data"].isMember(key)) << key;
  }
  EXPECT_EQ(plain["data"]["event.value"], "Principal");
  details = StorageEventDetails(1);
  details.installedPath = "/Apps/LUD";
  details.resourcePresent = 8;
  details.contentName = "User DT";
  Json::Value full;
  ZynIngestStorageEvent(410, 0, "0", "", kIngestLevelInfo, 2, details).ToJson(full);
  EXPECT_EQ(full["data"]["zyn.lud_installed_path"], "/Apps/LUD");
  EXPECT_EQ(full["data"]["zyn.resource_present"], "LUD_ZYNWF_ZYNWFHELPER_NOTINSTALLED");
  EXPECT_EQ(full["data"]["content.type"], "FILESYSTEM");
  EXPECT_EQ(full["data"]["content.name"], "User DT");
  EXPECT_FALSE(full["data"].isMember("content.action"));
}

// Each row pairs an item name and an operation number with the expected sub-category and error
// code. Names with extra characters around them and repeated names with other operations are
// included as well.
TEST_F(EventTest, StorageCodesFollowTheirTables) {
  const struct {
    const char* key;
    int32_t operation;
    int32_t subCategory;
    int32_t errorCode;
  } kItems[] = {
      {"Password", 4, 430, 241},     {"Username", 9, 402, 103},   {"xUser DTx", 2, 410, 239},
      {"User DT", 1, 401, 219},      {"xUsernamex", 3, 400, 503}, {"xPasswordx", 7, 400, 503},
      {"User OS Info", 7, 473, 257}, {"My User Profile", 8, 479, 258}, {"AppConfig", 3, 462, 240},
      {"Config", 9, 460, 503},       {"Fallback", 2, 465, 239},   {"Fallback", 5, 464, 503},
  };
  for (const auto& c : kItems) {
    const IngestStorageCode code = GetStorageItemCode(c.key, c.operation);
    EXPECT_EQ(code.subCategory, c.subCategory) << c.key << " " << c.operation;
    EXPECT_EQ(code.errorCode, c.errorCode) << c.key << " " << c.operation;
  }
  // Keychain access codes are keyed by operation alone, with 0 giving 400/503.
  const std::pair<int32_t, IngestStorageCode> kAccess[] = {
      {1, {409, 503}}, {2, {400, 239}}, {3, {400, 240}}, {4, {400, 241}}, {5, {400, 239}}, {6, {408, 503}}, {0, {400, 503}}};
  for (const auto& [operation, expected] : kAccess) {
    EXPECT_EQ(GetKeychainAccessCode(operation).subCategory, expected.subCategory) << operation;
    EXPECT_EQ(GetKeychainAccessCode(operation).errorCode, expected.errorCode) << operation;
  }
  // GetStorageSubType maps sub-categories to sub-types: 403 and 1 give 0, and both 803 and 6 give
  // 6.
  const std::pair<int32_t, int32_t> kSubTypes[] = {{410, 3}, {402, 2}, {445, 1}, {457, 5}, {480, 4},
                                                   {803, 6}, {6, 6},   {403, 0}, {1, 0}};
  for (const auto& [subCategory, subType] : kSubTypes) EXPECT_EQ(GetStorageSubType(subCategory), subType) << subCategory;
}

// Only the dimension objects the descriptor has are named, in the order Init, Min, Max; with none
// of them the text is empty.
TEST_F(EventTest, AWorkflowDescriptorsSizeTextNamesTheDimensionsItHas) {
  const struct {
    const char* sizes;
    const char* text;
  } kCases[] = {
      {R"("initialDimensions":{"width":800,"height":600})", "Init:[800x600]"},
      {R"("initialDimensions":{"width":800,"height":600},"minDimensions":{"width":400,"height":300},)"
       R"("maxDimensions":{"width":1600,"height":1200})",
       "Init:[800x600] Min:[400x300] Max:[1600x1200]"},
      {R"("x":1)", ""},
  };
  for (const auto& c : kCases) {
    bool ok = false;
    auto descriptor = WorkflowEntity::Parse(std::string(R"({"id":"w","type":"t",)") + c.sizes + "}", ok);
    ASSERT_TRUE(ok && descriptor) << c.sizes;
    EXPECT_EQ(GetWorkflowContentSize(*descriptor), c.text);
  }
}

// Before the service runs, CountIngestSuccess and Add leave no entry at all.
TEST_F(EventTest, SuccessesAreCountedOnlyWhileTheServiceRuns) {
  ZynIngestEventCountMonitor& counters = ZynIngestEventCountMonitor::GetInstance();
  counters.Clear();
  CountIngestSuccess(103, kIngestCategoryNetwork);
  counters.Add(103, kIngestCategoryNetwork);
  EXPECT_FALSE(counters.Contains(103));

  Configure("http://127.0.0.1:9");
  StartIngestOnly();
  for (int i = 0; i < 5; ++i) CountIngestSuccess(103, kIngestCategoryNetwork);
  // Six hits in all are expected for 103: five counts plus this Add. The later category does not
  // replace Network.
  counters.Add(103, kIngestCategoryStorage);  // the first category stays
  CountIngestSuccess(104, kIngestCategoryWorkflow);
  EXPECT_EQ(counters.TakeCount(104), 1u);
  EXPECT_EQ(counters.GetCategory(103), kIngestCategoryNetwork);
  // TakeCount returns the count and resets it to 0 but keeps the key, so GetKeys still lists 103
  // and 104. An unknown key gives 0 from TakeCount, but GetCategory throws std::out_of_range for
  // it.
  EXPECT_EQ(counters.TakeCount(103), 6u);
  EXPECT_EQ(counters.TakeCount(103), 0u);
  EXPECT_EQ(counters.TakeCount(105), 0u);
  EXPECT_EQ(counters.GetKeys(), (std::set<int32_t>{103, 104}));
  EXPECT_THROW(counters.GetCategory(105), std::out_of_range);
  counters.Clear();
  EXPECT_TRUE(counters.GetKeys().empty());
}

}  // namespace
}  // namespace orvix::zyn::internal

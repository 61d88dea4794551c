/*
 * Checks the ingest configuration's number-to-text lookups and how its user GUID follows the
 * profiles it is given. The first test walks a table of lookup functions. It clears the log before
 * each lookup, so the count of error lines under ZynIngestConfig belongs to that one lookup alone.
 * The second test feeds profile texts in turn to the shared configuration, so each step's expected
 * GUID depends on the steps before it. It then checks the two other routes that set the profile.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zyn/ingest/ZynIngestConfig.h"
#include "zyn/ingest/tests/IngestTestSupport.h"

namespace orvix::zyn::internal {
namespace {

using NamesTest = test::IngestTest;

TEST_F(NamesTest, NumbersBecomeTheirTextsAndUnknownOnesTheirFallback) {
  const struct {
    // Holding each lookup as a std::function lets every int32_t-to-string lookup share one table.
    std::function<std::string(int32_t)> name;
    int32_t value;
    const char* text;
    // Expected count of ZynIngestConfig error lines: one when an unknown number falls back to
    // NotDefine, and zero for fallbacks such as unknown, RESPONSE_UNDEFINED or NONE, which are not
    // logged.
    size_t errorLines;
  } kCases[] = {
      {GetIngestApiName, 1, "GetProfile", 0},
      {GetIngestApiName, 104, "GetProfile", 0},
      {GetIngestApiName, 803, "FeatureFlagValues", 0},
      {GetIngestApiName, 403, "NotDefine", 1},
      {GetIngestApiName, 999, "NotDefine", 1},
      {GetIngestCategoryName, 3, "Network Access", 0},
      {GetIngestCategoryName, 0, "NotDefine", 1},
      {GetIngestLevelName, -1, "error", 0},
      {GetIngestLevelName, 2, "unknown", 0},
      {GetIngestTypeName, 0, "notifcation", 0},
      {GetIngestTypeName, 1, "response", 0},
      {GetIngestSubTypeName, 7, "Inital", 0},
      {GetIngestSubTypeName, 0, "NotDefine", 1},
      {GetIngestProfileResponseName, 5, "RESPONSE_SIGNOUT", 0},
      {GetIngestProfileResponseName, 6, "RESPONSE_SIGNOUT", 0},
      {GetIngestProfileResponseName, 7, "RESPONSE_UNDEFINED", 0},
      {GetIngestStorageOpName, 4, "DELETE_KEY", 0},
      {GetIngestStorageOpName, 9, "ZynIngestStorageOp_UNDEFINED", 0},
      {GetIngestStorageTypeName, 3, "CREDENTIAL_MANAGER", 0},
      {GetIngestStorageTypeName, 0, "NONE", 0},
      {GetIngestLudInstallStateName, 4, "LUD_INSTALLED_ZYNWF_ZYNWFHELPER_NOTINSTALLED", 0},
      {GetIngestLudInstallStateName, 9, "NONE", 0},
  };
  for (const auto& c : kCases) {
    // Cleared per case, so the error-line count below covers only this lookup.
    ClearLog();
    EXPECT_EQ(c.name(c.value), c.text) << c.value;
    EXPECT_EQ(ErrorLines("ZynIngestConfig"), c.errorLines) << c.value;
  }
  // The implementer's names of category 1 and sub-type 1 are real names, without a line.
  ClearLog();
  // Only inequality is asserted, so the test does not depend on the exact names these numbers get.
  EXPECT_NE(GetIngestCategoryName(1), "NotDefine");
  EXPECT_NE(GetIngestSubTypeName(1), "NotDefine");
  EXPECT_EQ(ErrorLines("ZynIngestConfig"), 0u);
}

TEST_F(NamesTest, TheUserGuidFollowsTheProfilesThatParse) {
  ZynIngestConfig& config = GetIngestConfig();
  // The reference and the shared pointer must be the same object, so the setters below act on what
  // GetIngestConfigShared hands out.
  EXPECT_EQ(GetIngestConfigShared().get(), &config);
  const struct {
    const char* profile;
    const char* guid;
  } kSteps[] = {
      {R"({"authId":"user-1","name":"A"})", "user-1"},
      {"", "user-1"},                      // no profile text: unchanged
      {"not json", "user-1"},              // does not parse: unchanged
      {R"({"authId":{"x":1}})", "user-1"},  // not a text: unchanged
      {R"({"name":"B"})", ""},             // parses without "authId": emptied
      {R"({"authId":"user-2"})", "user-2"},
  };
  // Order matters: each row's expected GUID assumes the GUID left by the row before it.
  for (const auto& step : kSteps) {
    config.SetUserProfileInfo(step.profile);
    EXPECT_EQ(config.GetUserGuid(), step.guid) << step.profile;
  }
  // Through a profile request's result, and through the component factory's hook.
  auto payload = std::make_shared<GetZynProfileResult>();
  payload->SetUserProfile(R"({"authId":"user-3"})");
  config.SetUserProfileInfo(APIStatusResult<GetZynProfileResult>(0, payload));
  EXPECT_EQ(config.GetUserGuid(), "user-3");
  // A result without a payload leaves the GUID as it was.
  config.SetUserProfileInfo(APIStatusResult<GetZynProfileResult>(0, nullptr));
  EXPECT_EQ(config.GetUserGuid(), "user-3");
  // The factory hook reaches the same configuration instance.
  ZynLibFactory::GetInstance()->SetIngestUserProfile(R"({"authId":"user-4"})");
  EXPECT_EQ(config.GetUserGuid(), "user-4");
  // A profile that parses without authId empties the GUID, so later tests do not inherit user-4.
  config.SetUserProfileInfo(R"({"name":"nobody"})");
}

}  // namespace
}  // namespace orvix::zyn::internal

/*
 * Tests three small pieces of the workflow layer. WorkflowResult is a value type: only its result
 * URL changes, and its predefined constants can be copied and changed by callers. The workflow
 * error category turns integer codes into workflow id messages.
 * WorkflowCodeUtils::ParseWorkflowResponse reads a JSON answer into typed WorkflowResponseInfo
 * members and returns 1 for an error and 0 otherwise.
 */
#include <gtest/gtest.h>

#include <string>

#include "zyn/identity/workflow/WorkflowCodeCategory.h"
#include "zyn/identity/workflow/WorkflowCodeUtils.h"
#include "zyn/identity/workflow/WorkflowResult.h"

namespace orvix {
namespace {

using zyn::WorkflowResult;
using zyncontroller::WorkflowCodeUtils;
using zyncontroller::WorkflowResponseInfo;

TEST(WorkflowResultTest, NewResultsCarryOnlyTheirTextsAndOnlyTheUrlChanges) {
  // The arguments are id, instanceId, version, type and result URL; extra text, flag and events
  // start empty.
  WorkflowResult result("system_browser_login", "inst", "2", "SYSTEM_BROWSER_WORKFLOW", "https://a.example/r?code=1");
  EXPECT_EQ(result.GetExtraText(), "");
  EXPECT_FALSE(result.GetFlag());
  EXPECT_TRUE(result.GetEvents().empty());
  result.SetResultUrl("https://a.example/r?retry_request=true");
  EXPECT_EQ(result.GetResultUrl(), "https://a.example/r?retry_request=true");
  EXPECT_EQ(result.GetId(), "system_browser_login");
  EXPECT_EQ(result.GetInstanceId(), "inst");
  EXPECT_EQ(result.GetVersion(), "2");
  EXPECT_EQ(result.GetType(), "SYSTEM_BROWSER_WORKFLOW");

  // The event keeps its six arguments as given, including a negative code.
  zyn::WorkflowResultEvent event(-1, 8, 3, "a", "b", "c");
  EXPECT_EQ(event.GetCode(), -1);
  EXPECT_EQ(event.GetKind(), 8);
  EXPECT_EQ(event.GetValue(), 3);
  EXPECT_EQ(event.GetText1() + event.GetText2() + event.GetText3(), "abc");
}

TEST(WorkflowResultTest, PredefinedResultsForTheController) {
  struct Case {
    const WorkflowResult& result;
    const char* id;
    const char* url;
  };
  // Each constant uses its id as its instance id, with version "1" and type "MOCKED_WORKFLOW".
  const Case cases[] = {
      {zyn::DeviceTokenAddedResult(), "device_token_added", "zyn_lib://workflow_result?error_code=device_token_added"},
      {zyn::DeviceTokenInvalidatedResult(), "device_token_invalidated",
       "zyn_lib://workflow_result?error_code=device_token_invalidated&invalidated_user="},
      {zyn::SignoutUserWithoutConfirmationResult(), "signout_user_without_confirmation",
       "zyn_lib://workflow_result?trigger_code=workflow_module_signout_action"},
      {zyn::SigninUserResult(), "signin_user", "zyn_lib://workflow_result?trigger_code=signin_menu_click"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.GetId(), c.id);
    EXPECT_EQ(c.result.GetInstanceId(), c.id);
    EXPECT_EQ(c.result.GetResultUrl(), c.url);
    EXPECT_EQ(c.result.GetVersion(), "1");
    EXPECT_EQ(c.result.GetType(), "MOCKED_WORKFLOW");
  }
  // The controller works on copies; the constant stays as it was.
  WorkflowResult copy = zyn::DeviceTokenInvalidatedResult();
  copy.SetResultUrl(copy.GetResultUrl() + "user%40a");
  EXPECT_EQ(zyn::DeviceTokenInvalidatedResult().GetResultUrl(),
            "zyn_lib://workflow_result?error_code=device_token_invalidated&invalidated_user=");
}

TEST(WorkflowCodeTest, MessagesAreWorkflowIds) {
  const std::error_code offline = zyncontroller::MakeWorkflowErrorCode(9);
  EXPECT_STREQ(offline.category().name(), "WorkflowCode");
  // Every code shares one category object, so comparing addresses checks that they use the same
  // instance.
  EXPECT_EQ(&offline.category(), &zyncontroller::MakeWorkflowErrorCode(0).category());
  // Codes the table does not cover, such as 13, 32, 39 and -1, all give "UNSUPPORTED", but value()
  // still returns the code unchanged.
  const std::pair<int, const char*> codes[] = {
      {0, "BROWSER_NAV_ERROR"},       {9, "MACHINE_OFFLINE"},
      {12, "MACHINE_OFFLINE_RESIDUAL_WITH_EC"}, {30, "PROXY_AUTH_REQUIRED_SYSTEM_PREF"},
      {33, "KEYRIX_RESILIENCE_SIGNIN"}, {38, "SYSTEM_ERROR_RESIDUAL"},
      {13, "UNSUPPORTED"},            {32, "UNSUPPORTED"},
      {39, "UNSUPPORTED"},            {-1, "UNSUPPORTED"},
  };
  for (const auto& [code, message] : codes) {
    EXPECT_EQ(zyncontroller::MakeWorkflowErrorCode(code).message(), message) << code;
    EXPECT_EQ(zyncontroller::MakeWorkflowErrorCode(code).value(), code);
  }
}

TEST(WorkflowCodeTest, AnswerParserFillsTypedMembersAndReportsErrors) {
  struct Case {
    std::string answer;
    int status;
    WorkflowResponseInfo expected;
  };
  const auto info = [](const char* type, const char* version, const char* id, bool chained = false) {
    WorkflowResponseInfo filled;
    filled.type = type;
    filled.version = version;
    filled.id = id;
    filled.chainedWorkflow = chained;
    return filled;
  };
  // A non-empty "error" gives 1 wherever it sits, yet members read before or after it, such as id,
  // are still filled; an empty or null error does not count. Members of the wrong type stay empty:
  // a string chainedWorkflow, 3000000000 (outside int range) and 2.0 (a real). A negative int is
  // kept as "-4". Names must match case exactly. An empty object gives 1, but an object with only
  // unknown members gives 0.
  const Case cases[] = {
      {R"({"type":"EMBEDDED_BROWSER_SPINNER_WORKFLOW","id":"MACHINE_OFFLINE","version":2})", 0,
       info("EMBEDDED_BROWSER_SPINNER_WORKFLOW", "2", "MACHINE_OFFLINE")},
      {R"({"error":"x","id":"a"})", 1, info("", "", "a")},
      {R"({"id":"a","error":"x"})", 1, info("", "", "a")},
      {R"({"error":""})", 0, info("", "", "")},
      {R"({"error":null})", 0, info("", "", "")},
      {R"({"chainedWorkflow":"true"})", 0, info("", "", "")},
      {R"({"chainedWorkflow":true,"version":"7"})", 0, info("", "7", "", true)},
      {R"({"Type":"X","ID":"y"})", 0, info("", "", "")},
      {R"({"version":-4})", 0, info("", "-4", "")},
      {R"({"version":3000000000})", 0, info("", "", "")},
      {R"({"version":2.0})", 0, info("", "", "")},
      {R"({"type":{"a":1},"id":["b"]})", 0, info("", "", "")},
      {"", 1, {}},
      {"{}", 1, {}},
      {"null", 1, {}},
      {"{\"id\":", 1, {}},
      {"[]", 1, {}},
      {"\"MACHINE_OFFLINE\"", 1, {}},
      // Nested deeper than the JSON reader's limit: not JSON, and nothing thrown.
      {std::string(2000, '[') + std::string(2000, ']'), 1, {}},
      // An array with elements has no member names to ask for.
      {R"([{"id":"a"},2])", 1, {}},
  };
  // One instance serves every case; each result depends only on that case's answer.
  WorkflowCodeUtils utils;
  for (const Case& c : cases) {
    // A fresh info for each case, so members the answer leaves out are compared at their defaults.
    WorkflowResponseInfo read;
    EXPECT_EQ(utils.ParseWorkflowResponse(read, c.answer), c.status) << c.answer;
    EXPECT_EQ(read.type, c.expected.type) << c.answer;
    EXPECT_EQ(read.version, c.expected.version) << c.answer;
    EXPECT_EQ(read.id, c.expected.id) << c.answer;
    EXPECT_EQ(read.chainedWorkflow, c.expected.chainedWorkflow) << c.answer;
  }

  // Members absent from the answer keep their earlier values, so the type and chained flag set
  // beforehand survive while the three members present are filled.
  WorkflowResponseInfo kept;
  kept.type = "EMBEDDED_BROWSER_SPINNER_WORKFLOW";
  kept.chainedWorkflow = true;
  EXPECT_EQ(utils.ParseWorkflowResponse(kept, R"({"instanceId":"i","entryUrl":"e","interceptUrl":"u"})"), 0);
  EXPECT_EQ(kept.type, "EMBEDDED_BROWSER_SPINNER_WORKFLOW");
  EXPECT_TRUE(kept.chainedWorkflow);
  EXPECT_EQ(kept.instanceId + kept.entryUrl + kept.interceptUrl, "ieu");
}

}  // namespace
}  // namespace orvix

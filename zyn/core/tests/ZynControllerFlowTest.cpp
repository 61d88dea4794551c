// The controller's profile processing, state checks, web workflows, continuation and token
// operations, on a scripted SDK entry; and one whole sign-in against the local services.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tools/services/services_launcher.h"
#include "zyn/core/tests/ControllerTestSupport.h"
#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/tests/MachineTestSupport.h"

namespace orvix::zyn {
namespace {

namespace fs = std::filesystem;
using test::ControllerTest;
using test::Eventually;
using test::Fetched;
using test::ProfileAnswer;

// Parses text as JSON; on a parse error the test fails non-fatally with the text attached and
// carries on with whatever root holds.
Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::istringstream stream(text);
  Json::CharReaderBuilder builder;
  std::string error;
  EXPECT_TRUE(Json::parseFromStream(builder, stream, &root, &error)) << text;
  return root;
}

std::string Descriptor(const std::string& id, const std::string& type, const std::string& instanceId,
                       const std::string& entryUrl, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","type":")" + type + R"(","version":"1","instanceId":")" + instanceId +
         R"(","entryUrl":")" + entryUrl + R"(","interceptUrl":"https://intercept/")" + extra + "}";
}

class ControllerFlowTest : public ControllerTest {
 protected:
  // A controller in state 2 with the application's notifiers.
  ZynController& Ready(ZynAppLibConfig config = Config()) {
    ZynController& controller = Make(config);
    // The stored-profile read (no stored profile: 207) is over before the test's steps.
    EXPECT_TRUE(Eventually([&] { return Access().Latest().status != 1; }));
    Apply();
    // The notifiers are set only after the startup read, so the notes_ lists the tests inspect
    // hold only notifications from the test's own steps.
    Access().SetNotifiers(notes_.ProfileReady(), notes_.WorkflowReady());
    return controller;
  }
  // A launched request with no work of its own.
  std::shared_ptr<Request> NewRequest(RequestDataAPI api, RequestNotifier notifier = nullptr) {
    // The work function is null, so the launched request does nothing of its own; Process, Deliver
    // and the outcome calls then act on it as a running request.
    const RequestId id = Access().Issue(api, nullptr, std::move(notifier));
    auto request = Access().Table().FindRequest(id);
    // Waits until the request has launched once, so the next step does not race its start; the
    // result of this wait is not checked.
    Eventually([&] { return request->launchCount.load() == 1; });
    return request;
  }
  // Lists, in storing order, the statuses of the profile results on a request. The cast holds only
  // for requests whose results are ZynProfileStatusResult, as for every request this file passes
  // in.
  std::vector<int32_t> Stored(RequestId id) {
    auto request = Access().Table().FindRequest(id);
    std::vector<int32_t> out;
    for (const auto& result : static_cast<TypedRequest<ZynProfileStatusResult>&>(*request).results)
      out.push_back(result->status);
    return out;
  }
  // Parses the descriptor the controller currently holds for the request; an empty one fails the
  // test's parse.
  Json::Value LastWorkflow(RequestId id) { return ParseJson(controller_->GetWorkflowResult(id)); }
};

// Process runs one profile answer of the given response kind through the request. In the row
// "sign-out while signed in", kind 5 from state 3 stores 0, 408 and 404, notifies once and ends in
// state 1, after which the request reports 404. The same sign-out from state 1 stores the same but
// notifies nobody. Kind 1 marks the first profile delivered and starts the recurring check; with
// an authId it ends signed in (3), and without one it stays at 1.
TEST_F(ControllerFlowTest, ResponseKindsDriveSignInStateResultsAndNotifications) {
  struct Case {
    const char* name;
    int32_t kind;
    int32_t stateBefore;
    std::string userProfile;
    std::vector<int32_t> stored;
    bool notified;
    int32_t stateAfter;
    int32_t delivered;
  } cases[] = {
      {"sign-out while signed in", 5, 3, "{}", {0, 408, 404}, true, 1, 0},
      {"sign-out while signed out", 5, 1, "{}", {0, 408, 404}, false, 1, 0},
      {"sign-out and quit while signed out", 6, 1, "{}", {0}, true, 1, 0},
      {"initial without a user", 1, 1, "{}", {0}, true, 1, 1},
      {"initial with a user", 1, 1, "{\"authId\":\"u\"}", {0}, true, 3, 1},
      // Before the first profile a sign-in answer takes the failure rules: the usable current
      // profile (no stored one: 207) answers as "Cached".
      {"sign-in before the first profile", 4, 1, "{\"authId\":\"u\"}", {0, 207}, true, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    // Setting the sign-in state directly makes the row's starting state independent of earlier
    // answers.
    Access().SignInState() = c.stateBefore;
    auto request = NewRequest(kRequestSignIn);
    Access().Process(request->requestId, ProfileAnswer(0, c.userProfile), c.kind);
    EXPECT_EQ(Stored(request->requestId), c.stored);
    EXPECT_EQ(notes_.Copy(notes_.profile).size(), c.notified ? 1u : 0u);
    EXPECT_EQ(Access().SignInState().load(), c.stateAfter);
    EXPECT_EQ(Access().Delivered().load(), c.delivered);
    if (c.kind == 5) {
      EXPECT_EQ(controller_->GetProfileResultStatus(request->requestId).status, 404);
    }
    if (c.kind == 1) {
      EXPECT_TRUE(Access().CheckStarted());
    }
    // Resetting the controller makes the next Ready build a new one. Profile notifications are
    // cleared under the notes' mutex, the same lock the notifiers append under.
    controller_.reset();
    std::lock_guard<std::mutex> lock(notes_.mutex);
    notes_.profile.clear();
  }
}

// A provisional 408 answer without a workflow of its own still gives the application a page: the
// locally stored generic failure page with code 1. That page counts as one workflow in flight, and
// the current profile becomes the 408 answer.
TEST_F(ControllerFlowTest, ProvisionalAnswerWithoutWorkflowDeliversTheGenericFailurePage) {
  Ready();
  auto request = NewRequest(kRequestSignIn);
  Access().Process(request->requestId, ProfileAnswer(408), 0);
  ASSERT_EQ(notes_.Copy(notes_.workflow), std::vector<RequestId>{request->requestId});
  const Json::Value page = LastWorkflow(request->requestId);
  EXPECT_EQ(page["id"].asString(), "BROWSER_NAV_ERROR_WITH_EC");
  EXPECT_EQ(page["type"].asString(), "LOCALLY_STORED_WORKFLOW");
  EXPECT_EQ(page["workflowIdCode"].asInt(), 1);
  EXPECT_EQ(Access().InFlight().load(), 1);
  EXPECT_EQ(Access().Latest().status, 408);
}

// Each row sets a current profile of status latest for user u and a delivered count, then passes a
// failing answer with response kind 9. For a proxy answer (103) with a usable current profile (0),
// the request stores 103 then 0, gets the residual proxy page, and the current profile stays 0.
// With nothing usable (404) it stores 103 and 404 and gets the plain proxy page. After the first
// profile, a failed sign-in stores only its own status and shows the residual server page, while a
// failed refresh shows nothing.
TEST_F(ControllerFlowTest, FailuresAnswerWithTheStoredProfileOrAWorkflow) {
  struct Case {
    const char* name;
    int32_t status;
    RequestDataAPI api;
    int32_t delivered;
    int32_t latest;  // status of the current profile before the answer
    std::vector<int32_t> stored;
    const char* workflow;  // "" for none
    bool notified;
    int32_t latestAfter;
  } cases[] = {
      {"proxy, profile usable", 103, kRequestSignIn, 1, 0, {103, 0}, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", false, 0},
      {"proxy, none usable", 103, kRequestSignIn, 0, 404, {103, 404}, "PROXY_AUTH_REQUIRED_SYSTEM_PREF", false, 404},
      {"session mismatch", 249, kRequestSignIn, 1, 0, {249, 404}, "", false, 404},
      {"status 14", 14, kRequestSignIn, 0, 0, {14, 404}, "", false, 404},
      {"no content, stored profile usable", 110, kRequestSignIn, 0, 0, {110, 0}, "", true, 0},
      {"first failure, nothing usable", 102, kRequestSignIn, 0, 404, {102, 404}, "MACHINE_OFFLINE_WITH_EC", false,
       404},
      {"later failure", 102, kRequestSignIn, 1, 0, {102}, "SERVER_ERROR_RESIDUAL_WITH_EC", false, 0},
      {"later refresh failure", 102, kRequestProfileRefresh, 1, 0, {102}, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    Access().SetLatest(ProfileAnswer(c.latest, "{\"authId\":\"u\"}"));
    Access().Delivered() = c.delivered;
    auto request = NewRequest(c.api);
    // The answer's own status equals its status; for 249 and 14, that own status is what the new
    // current profile carries afterwards.
    Access().Process(request->requestId, ProfileAnswer(c.status, "", "", c.status), 9);
    EXPECT_EQ(Stored(request->requestId), c.stored);
    EXPECT_EQ(notes_.Copy(notes_.profile).size(), c.notified ? 1u : 0u);
    EXPECT_EQ(Access().Latest().status, c.latestAfter);
    // An empty workflow name means the row expects no workflow notification at all.
    if (*c.workflow) {
      ASSERT_EQ(notes_.Copy(notes_.workflow).size(), 1u);
      EXPECT_EQ(LastWorkflow(request->requestId)["id"].asString(), c.workflow);
    } else {
      EXPECT_TRUE(notes_.Copy(notes_.workflow).empty());
    }
    if (c.status == 249 || c.status == 14) {
      EXPECT_EQ(Access().Latest().payload->GetOwnStatus(), c.status);
    }
    // A 110 answer with a usable stored profile counts as the first delivery and starts the
    // recurring sign-in check.
    if (c.status == 110) {
      EXPECT_EQ(Access().Delivered().load(), 1);
      EXPECT_TRUE(Access().CheckStarted());
    }
    controller_.reset();
    std::lock_guard<std::mutex> lock(notes_.mutex);
    notes_.profile.clear();
    notes_.workflow.clear();
  }
}

// A 220 answer to a refresh, while signed in and after the first delivery, asks for a sign-in
// state check with trigger 1 and shows no workflow.
TEST_F(ControllerFlowTest, InvalidDeviceTokenAfterTheFirstProfileChecksTheSignInStateOnce) {
  Ready();
  Access().Delivered() = 1;
  Access().SignInState() = 3;
  auto request = NewRequest(kRequestProfileRefresh);
  Access().Process(request->requestId, ProfileAnswer(220, "", "", 220), 9);
  EXPECT_EQ(Access().CheckTrigger(), 1);
  EXPECT_TRUE(notes_.Copy(notes_.workflow).empty());
}

// The initial profile request (id 1) is denied when its fetch is still running at the timer's end.
// On the fake clock it is still pending (1) after 74 seconds and answered one second later:
// notified once, with status 404 and own status 106.
TEST_F(ControllerFlowTest, InitialTimerDeniesTheProfileWhenAFetchOutlastsItsWindow) {
  compat::FakeClock& clock = UseFakeClock();
  std::atomic<bool> fetching{false};
  std::atomic<bool> release{false};
  // No stored profile: the cached read answers 404, and InitializeProfile has made that the
  // current profile by the time it returns.
  script_->cached = [] { return ProfileAnswer(404, "", "", 404); };
  // The fetch blocks its worker until release is set, which keeps the fetch running past the
  // timer's end.
  script_->latest = [&](const WorkflowResult*, int32_t, int32_t) {
    fetching = true;
    Eventually([&] { return release.load(); });
    return Fetched(102, 9);
  };
  ZynController& controller = Make();
  controller.InitializeProfile(notes_.ProfileReady(), notes_.WorkflowReady(), 5000);
  ASSERT_EQ(Access().Latest().status, 404);
  Apply();
  ASSERT_TRUE(Eventually([&] { return fetching.load(); }));
  clock.advance(std::chrono::seconds(74));
  // The short real sleep gives the controller's threads time to act on the advanced clock before
  // the status is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Access().Table().GetResult<ZynProfileStatusResult>(1)->status, 1);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(notes_.WaitFor(notes_.profile, 1));
  EXPECT_EQ(notes_.Copy(notes_.profile).front(), 1u);
  const auto denied = controller.GetProfileResultStatus(1);
  EXPECT_EQ(denied.status, 404);
  EXPECT_EQ(denied.payload->GetOwnStatus(), 106);
  // Releasing the blocked fetch lets its worker return.
  release = true;
  controller_.reset();  // before the clock and the flag go
}

// Without any fetch, the timer request stays pending for 364 days and answers 404 one day later.
// With a pending current profile (1), the next timer stays pending even after 400 more days.
TEST_F(ControllerFlowTest, InitialTimerWithoutAFetchWaitsAYearAndEndsAtOnceWhileUsable) {
  compat::FakeClock& clock = UseFakeClock();
  Ready();
  Access().SetLatest(ProfileAnswer(404));
  // Issues the timer as request 1 of this controller.
  Access().Timer();
  clock.advance(std::chrono::hours(24 * 364));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Access().Table().GetResult<ZynProfileStatusResult>(1)->status, 1);
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(ResultOf(1).status, 404);

  // With a usable (pending) profile in runtime mode 4 the timer ends without an answer.
  Access().SetLatest(ProfileAnswer(1));
  Access().Timer();
  // The second timer is request 2. Waiting for its launch before advancing the clock makes the 400
  // days count against a running timer.
  auto second = Access().Table().FindRequest(2);
  ASSERT_TRUE(Eventually([&] { return second->launchCount.load() == 1; }));
  clock.advance(std::chrono::hours(24 * 400));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Access().Table().GetResult<ZynProfileStatusResult>(2)->status, 1);
  controller_.reset();
}

// LocalWorkflow builds a locally stored page from a status, whether the current profile is usable
// (0) or not (404), and error details. For 102 it gives SERVER_ERROR_WITH_EC code 4 when unusable
// and the residual page code 5 when usable; with a storage detail it gives SYSTEM_ERROR 37, or its
// residual 38. For 403 it gives MACHINE_OFFLINE_WITH_EC code 11 unless a storage detail and a
// usable profile make it SYSTEM_ERROR_RESIDUAL. Both 503 rows give BROWSER_NAV_ERROR_WITH_EC code
// 1.
TEST_F(ControllerFlowTest, LocalWorkflowsCarryTheirCodeNameQueryAndAFreshInstance) {
  Ready();
  const ErrorDetailList none;
  const ErrorDetailList storage{ErrorDetail{kErrorCategoryStorage, 21003, -25308, ""}};
  struct Case {
    int32_t status;
    bool usable;
    const ErrorDetailList* details;
    const char* name;
    int32_t code;
  } cases[] = {
      {503, false, &none, "BROWSER_NAV_ERROR_WITH_EC", 1},
      {503, true, &storage, "BROWSER_NAV_ERROR_WITH_EC", 1},
      {102, false, &none, "SERVER_ERROR_WITH_EC", 4},
      {102, true, &none, "SERVER_ERROR_RESIDUAL_WITH_EC", 5},
      {102, false, &storage, "SYSTEM_ERROR", 37},
      {102, true, &storage, "SYSTEM_ERROR_RESIDUAL", 38},
      {403, false, &none, "MACHINE_OFFLINE_WITH_EC", 11},
      {403, true, &none, "MACHINE_OFFLINE_WITH_EC", 11},
      {403, true, &storage, "SYSTEM_ERROR_RESIDUAL", 38},
      {103, false, &none, "PROXY_AUTH_REQUIRED_SYSTEM_PREF", 30},
      {103, true, &none, "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL", 31},
  };
  // The application name goes into every query built below, and with the empty locale the queries
  // carry en_US.
  Access().SetAppName("App", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.usable ? " usable" : ""));
    Access().SetLatest(ProfileAnswer(c.usable ? 0 : 404));
    const Json::Value page = ParseJson(Access().LocalWorkflow(c.status, nullptr, *c.details));
    EXPECT_EQ(page["id"].asString(), c.name);
    EXPECT_EQ(page["workflowIdCode"].asInt(), c.code);
    EXPECT_EQ(page["version"].asInt(), 1);
    EXPECT_FALSE(page["chainedWorkflow"].asBool());
    EXPECT_EQ(page["entryResourceId"].asString(), "");
    const std::string query = page["entryQueryString"].asString();
    // rfind from position 0 checks that the query begins with this text; of the table's statuses,
    // only 103 leaves out the &code= part.
    EXPECT_EQ(query.rfind(std::string("?workflow=") + c.name + "&locale=en_US&application=App", 0), 0u) << query;
    EXPECT_EQ(query.find("&code=") != std::string::npos, c.status != 103) << query;
    EXPECT_EQ(query.find("again"), std::string::npos);
  }
  // Status 404 builds no page at all, and two builds of the same 403 page differ in instanceId.
  EXPECT_EQ(Access().LocalWorkflow(404, nullptr, none), "");
  const std::string one = Access().LocalWorkflow(403, nullptr, none);
  const std::string two = Access().LocalWorkflow(403, nullptr, none);
  EXPECT_NE(ParseJson(one)["instanceId"].asString(), ParseJson(two)["instanceId"].asString());

  // The same page again is marked; a quote or backslash in the names stays inside its string.
  auto request = NewRequest(kRequestSignIn);
  Access().Deliver(request, notes_.WorkflowReady(), one);
  Access().SetAppName("My \"Quoted\" App\\", "fr_FR");
  // Passing the request whose last delivered page was this same 403 page adds &again=true. The
  // name and locale enter the query as given, and the page still parses, so the quotes and
  // backslash are escaped within the JSON string.
  const std::string again = Access().LocalWorkflow(403, request, none);
  const std::string query = ParseJson(again)["entryQueryString"].asString();
  EXPECT_EQ(query.rfind("?workflow=MACHINE_OFFLINE_WITH_EC&locale=fr_FR&application=My \"Quoted\" App\\&again=true", 0),
            0u)
      << query;
  // Behind a waiting page of a sign-in request the page before counts, once three are recorded.
  const std::string spinner = Descriptor("wait", "EMBEDDED_BROWSER_SPINNER_WORKFLOW", "s-1", "https://wait");
  // Delivers the recorded pages in order to a fresh sign-in request, builds the 403 page for it
  // and reports whether it is marked again. With other, one, spinner the page before the spinner
  // is this same page, so it gives true. One, spinner gives false with only two pages recorded.
  // One, other, spinner gives false because the page before the spinner is another.
  const auto againAfter = [&](const std::vector<std::string>& recorded) {
    auto fresh = NewRequest(kRequestSignIn);
    for (const auto& text : recorded) Access().Deliver(fresh, notes_.WorkflowReady(), text);
    const std::string built = Access().LocalWorkflow(403, fresh, none);
    return ParseJson(built)["entryQueryString"].asString().find("&again=true") != std::string::npos;
  };
  const std::string other = Descriptor("other", "EMBEDDED_BROWSER_WORKFLOW", "o-1", "https://o");
  EXPECT_TRUE(againAfter({other, one, spinner}));
  EXPECT_FALSE(againAfter({one, spinner}));
  EXPECT_FALSE(againAfter({one, other, spinner}));
}

// With the external browser configured, a sign-in page is converted only once
// EnableExternalBrowserAuth is set. Its type becomes the external browser workflow and entryUrl
// the internal start URL, and the old URL is kept as originalEntryUrl. The puser, hints, idp_flow
// and dc parameters are copied, in that order, onto the external start URL, and other is dropped.
TEST_F(ControllerFlowTest, SignInWorkflowGoesToTheExternalBrowserOnlyWhenAllowed) {
  // The AuthInfo preference is written under the test's scoped root before any controller is
  // built.
  test::WritePlist(roots_.Root() + "/Library/Preferences/com.orvix.ZYN.AuthInfo.plist",
                   "<key>AuthInfo</key><dict><key>k</key><string>v</string></dict>");
  // Scripts the URL fetch to fill both start URLs and answer 0; the non-zero answer scripted later
  // makes the conversion fail.
  script_->urls = [](std::string& internalUrl, std::string& externalUrl) {
    internalUrl = "https://internal/start";
    externalUrl = "https://external/start";
    return 0;
  };
  const std::string signIn = Descriptor("zuzu_auth_workflow", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "inst-1",
                                        "https://keyrix/authorize?dc=d1&other=o&hints=h1&idp_flow=f&puser=p1");
  ZynAppLibConfig config = Config();
  config.extBrowserAuth.configured = true;

  // Not allowed (no preference, no flag): the page goes out as it came.
  Ready(config);
  auto plain = NewRequest(kRequestSignIn);
  Access().Process(plain->requestId, ProfileAnswer(408, "", signIn), 0);
  EXPECT_EQ(LastWorkflow(plain->requestId)["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  controller_.reset();

  Ready(config);
  EnableFlag("EnableExternalBrowserAuth");
  auto request = NewRequest(kRequestSignIn);
  Access().Process(request->requestId, ProfileAnswer(408, "", signIn), 0);
  const Json::Value page = LastWorkflow(request->requestId);
  EXPECT_EQ(page["type"].asString(), "zuzu_auth_external_browser_workflow");
  EXPECT_EQ(page["entryUrl"].asString(), "https://internal/start");
  EXPECT_EQ(page["originalEntryUrl"].asString(), "https://keyrix/authorize?dc=d1&other=o&hints=h1&idp_flow=f&puser=p1");
  EXPECT_EQ(page["externalBrowserAuthWFUrl"].asString(),
            "https://external/start?puser=p1&hints=h1&idp_flow=f&dc=d1");
  // A successful conversion records one workflow-descriptor event 13 with error code 0.
  auto events = Events(ControllerEvent::kWorkflowDescriptor, 13);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].errorCode, 0);

  // A conversion that fails reports it and shows the generic failure page.
  script_->urls = [](std::string&, std::string&) { return 1; };
  auto failing = NewRequest(kRequestSignIn);
  Access().Process(failing->requestId, ProfileAnswer(408, "", signIn), 0);
  EXPECT_EQ(LastWorkflow(failing->requestId)["id"].asString(), "BROWSER_NAV_ERROR_WITH_EC");
  events = Events(ControllerEvent::kWorkflowDescriptor, 13);
  ASSERT_EQ(events.size(), 2u);
  // The failure is a second event 13, with error 256, OS error "-1" and its own description.
  EXPECT_EQ(events[1].errorCode, 256);
  EXPECT_EQ(events[1].osErrorCode, "-1");
  EXPECT_EQ(events[1].description, "External Browser WF OTAC Fail");

  // Switched off by a flag: the page goes out as it came and the switch is counted.
  EnableFlag("DisableExternalBrowserAuth");
  auto disabled = NewRequest(kRequestSignIn);
  Access().Process(disabled->requestId, ProfileAnswer(408, "", signIn), 0);
  EXPECT_EQ(LastWorkflow(disabled->requestId)["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  // The switch-off is counted as workflow event 12, not reported, and adds no descriptor event,
  // whose count stays at two.
  const auto switchedOff = Events(ControllerEvent::kWorkflow, 12);
  ASSERT_EQ(switchedOff.size(), 1u);
  EXPECT_FALSE(switchedOff[0].report);
  EXPECT_EQ(Events(ControllerEvent::kWorkflowDescriptor, 13).size(), 2u);

  std::string converted;
  std::string instanceId;
  // Convert answers 236 for a descriptor of another type while still reading its instanceId, and
  // 236 for text that is not JSON, leaving instanceId empty.
  EXPECT_EQ(Access().Convert(Descriptor("zuzu_auth_workflow", "OTHER", "inst-2", "https://x"), converted, instanceId),
            236);
  EXPECT_EQ(instanceId, "inst-2");
  EXPECT_EQ(Access().Convert("not json", converted, instanceId), 236);
  EXPECT_EQ(instanceId, "");
}

// Deliver records a workflow for a request only when the descriptor parses, and calls the
// application's workflow notifier once for each page it records.
TEST_F(ControllerFlowTest, DeliveryRecordsParsableDescriptorsAndRewritesThem) {
  Ready();
  auto request = NewRequest(kRequestSignIn);
  // Unreadable: recorded nowhere, nobody told.
  Access().Deliver(request, notes_.WorkflowReady(), "{broken");
  EXPECT_TRUE(notes_.Copy(notes_.workflow).empty());
  EXPECT_EQ(controller_->GetWorkflowResult(request->requestId), "");

  // The system browser's workflow is not counted in flight; any other is.
  Access().Deliver(request, notes_.WorkflowReady(),
                   Descriptor("system_browser_login", "SYSTEM_BROWSER_WORKFLOW", "sb-1", "https://x"));
  EXPECT_EQ(Access().InFlight().load(), 0);
  // The system browser page is still bound to its request by its instance id sb-1.
  EXPECT_EQ(Access().Table().GetWorkflowRequest("sb-1"), request->requestId);
  // A page with an empty instance id is still recorded and counted in flight.
  Access().Deliver(request, notes_.WorkflowReady(), Descriptor("page", "EMBEDDED_BROWSER_WORKFLOW", "", "https://x"));
  EXPECT_EQ(Access().InFlight().load(), 1);
  EXPECT_EQ(notes_.Copy(notes_.workflow).size(), 2u);

  // Only error workflows learn whether the application can run.
  const std::pair<std::string, std::string> cases[] = {
      {Descriptor("ERR_WF_OFFLINE", "T", "e1", "https://err?x=1"), "https://err?x=1&zyn_app_can_run=true"},
      {Descriptor("ERR_WF_OFFLINE", "T", "e2", "https://err"), "https://err?zyn_app_can_run=true"},
      {Descriptor("X_ERR_WF_OFFLINE", "T", "e3", "https://err"), "https://err"},
  };
  // AddAppCanRun rewrites the descriptor in place. Only the id ERR_WF_OFFLINE, matched whole,
  // gains zyn_app_can_run=true, joined with & after an existing query and with ? otherwise;
  // X_ERR_WF_OFFLINE keeps its URL.
  for (const auto& [text, url] : cases) {
    std::string rewritten = text;
    Access().AddAppCanRun(rewritten);
    EXPECT_EQ(ParseJson(rewritten)["entryUrl"].asString(), url);
  }

  // Initial authorization: the entry URL, form-encoded once, becomes the continue token's target.
  script_->connector = [] { return std::pair<std::error_code, std::string>{test::Code(0), "cached-token"}; };
  script_->continueToken = [](const std::string&, const std::string&, const std::string&) {
    auto answer = std::make_shared<GetKeyrixContinueTokenApiResult>();
    answer->continueResponse = R"({"jump":"https://jump/signed-in"})";
    return ZynApiAnswer<GetKeyrixContinueTokenApiResult>{test::Code(0), answer};
  };
  const std::string auth = R"(,"initialAuth":{"clientId":"web","scope":"openid"},"unauthenticatedEntryUrl":"https://anon")";
  auto withAuth = NewRequest(kRequestSignIn);
  Access().Deliver(withAuth, notes_.WorkflowReady(),
                   Descriptor("page", "EMBEDDED_BROWSER_WORKFLOW", "ia-1", "https://web/a b?c=d", auth));
  EXPECT_EQ(LastWorkflow(withAuth->requestId)["entryUrl"].asString(), "https://jump/signed-in");
  ASSERT_EQ(script_->continueCalls.size(), 1u);
  EXPECT_EQ(script_->continueCalls[0], "cached-token|web|https%3a%2f%2fweb%2fa+b%3fc%3dd");

  script_->continueToken = nullptr;  // no jump: the unauthenticated entry URL
  auto anonymous = NewRequest(kRequestSignIn);
  Access().Deliver(anonymous, notes_.WorkflowReady(),
                   Descriptor("page", "EMBEDDED_BROWSER_WORKFLOW", "ia-2", "https://web/a", auth));
  EXPECT_EQ(LastWorkflow(anonymous->requestId)["entryUrl"].asString(), "https://anon");
}

// ContinueRequestAfterWorkflow reads the outcome URL of instance w-1, delivered to the request.
// workflow_completed=true runs the work again with launch count 2 and the outcome URL as the
// pending result. retry_request=false finishes, calling the request's notifier and, for a sign-in,
// the application's profile notifier. retry_request given as false then true runs again as a
// retry, with launch count 1 and no pending result. action=signout continues with the predefined
// sign-out result URL.
TEST_F(ControllerFlowTest, OutcomesRetryContinueOrFinishTheirRequest) {
  struct Case {
    const char* name;
    RequestDataAPI api;
    std::string url;
    int32_t launches;          // of the work, the first included
    std::string pendingUrl;    // what a continued run found
    size_t notifierCalls;      // the request's own notifier
    size_t profileReadyCalls;  // the application's
  } cases[] = {
      {"continue", kRequestSignIn, "https://intercept/?workflow_completed=true", 2,
       "https://intercept/?workflow_completed=true", 0, 0},
      {"finish", kRequestSignIn, "https://intercept/?workflow_completed=true&retry_request=false", 1, "", 1, 1},
      {"both parameters retry", kRequestSignIn, "https://intercept/?retry_request=false&retry_request=true", 2, "", 0,
       0},
      {"sign-out continues with the predefined result", kRequestSignIn, "https://intercept/?action=signout", 2,
       "zyn_lib://workflow_result?trigger_code=workflow_module_signout_action", 0, 0},
      {"sign-out that finishes", kRequestSignIn, "https://intercept/?action=signout&retry_request=false", 1, "", 1, 1},
      {"token request finishes", kRequestAccessToken, "https://intercept/?retry_request=false", 1, "", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    std::atomic<int> own{0};
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> runs;  // launch count and pending result URL
    // The work records, per run, its launch count and the pending result it takes, so a second run
    // shows whether it was continued or retried.
    const RequestId id = Access().Issue(
        c.api,
        [&](RequestId id) {
          auto request = Access().Table().FindRequest(id);
          auto pending = request->TakePendingWorkflowResult();
          std::lock_guard<std::mutex> lock(mutex);
          runs.emplace_back(request->launchCount.load(), pending ? pending->GetResultUrl() : "");
        },
        [&](RequestId) { ++own; });
    auto request = Access().Table().FindRequest(id);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return runs.size() == 1;
    }));
    Access().Deliver(request, notes_.WorkflowReady(), Descriptor("page", "EMBEDDED_BROWSER_WORKFLOW", "w-1", "https://x"));
    ASSERT_EQ(Access().InFlight().load(), 1);
    controller_->ContinueRequestAfterWorkflow(WorkflowResult("page", "w-1", "1", "EMBEDDED_BROWSER_WORKFLOW", c.url));
    // Rows with launches 2 expect a second run; the others expect only the first.
    const size_t expectedRuns = c.launches == 2 ? 2 : 1;
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return runs.size() == expectedRuns && static_cast<size_t>(own.load()) == c.notifierCalls &&
             notes_.Copy(notes_.profile).size() == c.profileReadyCalls;
    }));
    // The short sleep lets any extra run or notification arrive before the counts are checked
    // exactly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(runs.size(), expectedRuns);
      if (expectedRuns == 2) {
        const bool retried = c.pendingUrl.empty();
        EXPECT_EQ(runs[1].first, retried ? 1 : 2);
        EXPECT_EQ(runs[1].second, c.pendingUrl);
      }
    }
    EXPECT_EQ(own.load(), static_cast<int>(c.notifierCalls));
    EXPECT_EQ(notes_.Copy(notes_.profile).size(), c.profileReadyCalls);
    // A second outcome finds the same request; the count stops at 0; unknown instances do nothing.
    controller_->ContinueRequestAfterWorkflow(WorkflowResult("page", "w-1", "1", "T", "https://i/?retry_request=false"));
    controller_->ContinueRequestAfterWorkflow(WorkflowResult("page", "nobody", "1", "T", "https://i/"));
    EXPECT_EQ(Access().InFlight().load(), 0);
    controller_.reset();
    std::lock_guard<std::mutex> lock(notes_.mutex);
    notes_.profile.clear();
    notes_.workflow.clear();
  }
}

// A profile answer without a response fails its request cleanly: nothing of it is read, the
// request keeps no result, and the controller goes on and shuts down as usual.
TEST_F(ControllerFlowTest, ProfileAnswerWithoutAResponseFailsItsRequestCleanly) {
  // Every profile fetch answers 503 with no result object.
  script_->latest = [](const WorkflowResult*, int32_t, int32_t) {
    return APIStatusResult<GetZynProfileResultInternal>(503, nullptr);
  };
  Ready();
  const RequestId timer = Access().Table().PeekNextRequestId();
  Access().InitialRequest();  // the initial timer, then the initial profile request
  const RequestId initial = timer + 1;
  const RequestId signIn = controller_->StartSignInWorkflow();
  // Waits until both the initial fetch and the sign-in fetch have run.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->fetches.size() >= 2;
  }));
  // A request's task has ended once its future is ready; the future is read under the request's
  // launch mutex.
  ASSERT_TRUE(Eventually([&] {
    for (RequestId id : {initial, signIn}) {
      auto request = Access().Table().FindRequest(id);
      std::lock_guard<std::mutex> lock(request->launchMutex);
      if (request->taskFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    }
    return true;
  }));
  // Neither request stored a result, and the controller is still in state 2.
  EXPECT_TRUE(Stored(initial).empty());
  EXPECT_TRUE(Stored(signIn).empty());
  EXPECT_EQ(controller_->GetControllerState(), 2);
  controller_.reset();
}

// On the fake clock, with trigger 1 due after 10 s and trigger 4 after 20 s, nothing is issued by
// 15 s. At 20 s a single profile refresh follows, of type NoUser with no workflow id. Trigger 1
// with no delay while signed in issues a local sign-out and then an Invalidated refresh, whose
// result URL names the cached guid form-encoded ("user a/b" as "user+a%2fb"), and it clears the
// user guid.
TEST_F(ControllerFlowTest, StateTriggersSignOutRefreshOrResyncAsTheStateRequires) {
  compat::FakeClock& clock = UseFakeClock();
  // This cached guid is what the invalidated_user parameter later carries.
  InMemoryStorage::GetInstance()->SetCachedGuid("user a/b");
  Ready();
  Access().SignInState() = 3;
  Access().StartCheck();

  // Of two triggers within the first one's delay only the second acts, at its own time.
  const RequestId before = Access().Table().PeekNextRequestId();
  Access().CheckAuthState(1, 10);
  Access().CheckAuthState(4, 20);
  clock.advance(std::chrono::seconds(15));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The next request id is unchanged at 15 s, so the first trigger, due at 10 s, issued nothing.
  EXPECT_EQ(Access().Table().PeekNextRequestId(), before);
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return Access().Table().FindRequest(before) != nullptr; }));
  EXPECT_EQ(Access().Table().FindRequest(before)->api, kRequestProfileRefresh);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->fetches.size() == 1;
  }));
  EXPECT_EQ(script_->fetches[0].type, kProfileTypeNoUser);
  EXPECT_EQ(script_->fetches[0].workflowId, "");
  // That refresh has ended: its answer no longer moves the sign-in state set below.
  Access().Table().WaitForAllRequests();

  // Trigger 1 while signed in: a local sign-out, then a refresh naming the invalidated user.
  Access().SignInState() = 3;
  // The user guid set here is empty again after the local sign-out.
  InMemoryStorage::GetInstance()->SetUserGuid("device-token");
  {
    std::lock_guard<std::mutex> lock(script_->mutex);
    // The scripted fetch is swapped under the script mutex, which every reader of the script also
    // holds.
    script_->latest = [](const WorkflowResult*, int32_t, int32_t) { return Fetched(408, 5, "{}"); };
  }
  Access().CheckAuthState(1, 0);
  ASSERT_TRUE(Eventually([&] { return Access().Table().FindRequest(before + 2) != nullptr; }));
  EXPECT_EQ(Access().Table().FindRequest(before + 1)->api, kRequestLocalSignout);
  EXPECT_EQ(Access().Table().FindRequest(before + 2)->api, kRequestProfileRefresh);
  EXPECT_EQ(Access().SignInState().load(), 1);
  EXPECT_EQ(ResultOf(before + 1).status, 408);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->fetches.size() == 2;
  }));
  EXPECT_EQ(script_->fetches[1].type, kProfileTypeInvalidated);
  EXPECT_EQ(script_->fetches[1].workflowId, "device_token_invalidated");
  EXPECT_EQ(script_->fetches[1].resultUrl,
            "zyn_lib://workflow_result?error_code=device_token_invalidated&invalidated_user=user+a%2fb");
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetUserGuid(), "");

  // Signed out: trigger 4 only resyncs, trigger 1 issues nothing.
  Access().SignInState() = 1;
  const RequestId quiet = Access().Table().PeekNextRequestId();
  Access().CheckAuthState(4, 0);
  Access().CheckAuthState(1, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The next request id is unchanged, so while signed out neither trigger issued a request within
  // 150 ms.
  EXPECT_EQ(Access().Table().PeekNextRequestId(), quiet);
  controller_.reset();
}

// A delivered first profile schedules a refresh in 6 hours, which is skipped while signed out and
// while a workflow is in flight. Each Process with kind 3 reschedules it. Only in state 3 with
// nothing in flight do the next 7 hours bring one fetch, of type SignedIn.
TEST_F(ControllerFlowTest, ProfileRefreshWaitsWhileSignedOutOrAWorkflowIsInFlight) {
  compat::FakeClock& clock = UseFakeClock();
  Ready();
  auto request = NewRequest(kRequestSignIn);
  Access().Process(request->requestId, ProfileAnswer(0, "{}"), 1);  // delivered; refresh in 6 h
  ASSERT_TRUE(Access().CheckStarted());
  const auto fetches = [&] {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->fetches.size();
  };
  clock.advance(std::chrono::hours(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(fetches(), 0u);  // signed out
  Access().SignInState() = 3;
  Access().InFlight() = 1;
  Access().Process(request->requestId, ProfileAnswer(0, "{}"), 3);  // reschedules
  clock.advance(std::chrono::hours(7));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(fetches(), 0u);  // a workflow is in flight
  Access().InFlight() = 0;
  Access().Process(request->requestId, ProfileAnswer(0, "{}"), 3);
  clock.advance(std::chrono::hours(7));
  ASSERT_TRUE(Eventually([&] { return fetches() == 1; }));
  EXPECT_EQ(script_->fetches[0].type, kProfileTypeSignedIn);
  controller_.reset();
}

// The token answer decides who is told. Status 0 calls the own notifier and starts a NoUser
// profile refresh. A 317 answer with a jump goes to the request's workflow notifier if one is
// given, else to the application's; a bound request without one, or a workflow already in flight,
// falls back to the own notifier. 220 and 218 call the own notifier and ask for trigger 1. 103
// with a jump calls only the own notifier.
TEST_F(ControllerFlowTest, AccessTokenAnswersPickTheirNotifiersAndFollowUps) {
  struct Case {
    const char* name;
    int32_t status;
    bool jump;
    bool requestWorkflowNotifier;
    bool bound;
    int32_t inFlight;
    int ownCalls;
    int requestWorkflowCalls;
    size_t appWorkflowCalls;
    bool refresh;     // one profile refresh of type 1 follows
    int32_t trigger;  // the sign-in state check asked for afterwards
  } cases[] = {
      {"success", 0, false, true, false, 0, 1, 0, 0, true, -1},
      {"jump to the request's workflow notifier", 317, true, true, false, 0, 0, 1, 0, false, -1},
      {"jump to the application's", 317, true, false, false, 0, 0, 0, 1, false, -1},
      {"jump of a bound request without one", 317, true, false, true, 0, 1, 0, 0, false, -1},
      {"jump while a workflow is in flight", 317, true, true, false, 1, 1, 0, 0, false, -1},
      {"invalid device token", 220, false, true, false, 0, 1, 0, 0, false, 1},
      {"no principal", 218, false, true, false, 0, 1, 0, 0, false, 1},
      {"proxy", 103, true, true, false, 0, 1, 0, 0, false, -1},
  };
  // A silent profile answer: the refresh tells the application nothing.
  script_->latest = [](const WorkflowResult*, int32_t, int32_t) { return Fetched(0, 3, "{}"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script captures the row by reference, so each row's status and jump reach the token
    // call.
    script_->token = [&](bool) {
      auto answer = std::make_shared<GetKeyrixAccessTokenApiResult>();
      answer->tokenResponse = R"({"access_token":"a"})";
      if (c.jump) answer->jumpWorkflow = Descriptor("jump", "EMBEDDED_BROWSER_WORKFLOW", "j-1", "https://jump");
      return ZynApiAnswer<GetKeyrixAccessTokenApiResult>{test::Code(c.status), answer};
    };
    ZynController& controller = Ready();
    Access().SignInState() = 3;  // no recurring check: a requested check stays recorded
    Access().InFlight() = c.inFlight;
    std::atomic<int> own{0};
    std::atomic<int> requestWorkflow{0};
    auto entry = std::make_shared<ZynSDKInterface>();
    const RequestId id = controller.GetKeyrixAccessToken(
        [&](RequestId) { ++own; }, c.requestWorkflowNotifier ? RequestNotifier([&](RequestId) { ++requestWorkflow; }) : nullptr,
        true, c.bound, entry);
    // Waits until the answer is no longer pending (1), then a little longer so late notifications
    // and follow-ups are counted.
    ASSERT_TRUE(Eventually([&] { return controller.GetKeyrixAccessTokenResult(id).status != 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(controller.GetKeyrixAccessTokenResult(id).status, c.status);
    EXPECT_EQ(own.load(), c.ownCalls);
    EXPECT_EQ(requestWorkflow.load(), c.requestWorkflowCalls);
    EXPECT_EQ(notes_.Copy(notes_.workflow).size(), c.appWorkflowCalls);
    EXPECT_TRUE(notes_.Copy(notes_.profile).empty());
    {
      std::lock_guard<std::mutex> lock(script_->mutex);
      EXPECT_EQ(script_->fetches.size(), c.refresh ? 1u : 0u);
      if (c.refresh) {
        EXPECT_EQ(script_->fetches[0].type, kProfileTypeNoUser);
      }
    }
    // Rows that ask for no sign-in state check expect -1 here.
    EXPECT_EQ(Access().CheckTrigger(), c.trigger);
    controller_.reset();
    std::lock_guard<std::mutex> lock(notes_.mutex);
    notes_.workflow.clear();
    script_->fetches.clear();
  }
  ZynController& controller = Make();
  // An unknown request id answers status 7 with no payload.
  EXPECT_EQ(controller.GetKeyrixAccessTokenResult(42).status, 7);
  EXPECT_EQ(controller.GetKeyrixAccessTokenResult(42).payload, nullptr);
}

TEST_F(ControllerFlowTest, ContinueTokenFallsBackToAFreshAccessTokenAndJsonReadersNeverThrow) {
  Make();
  script_->token = [](bool force) {
    EXPECT_TRUE(force);
    auto answer = std::make_shared<GetKeyrixAccessTokenApiResult>();
    answer->tokenResponse = R"({"access_token":"fresh"})";
    return ZynApiAnswer<GetKeyrixAccessTokenApiResult>{test::Code(0), answer};
  };
  script_->continueToken = [](const std::string& bearer, const std::string&, const std::string&) {
    auto answer = std::make_shared<GetKeyrixContinueTokenApiResult>();
    answer->continueResponse = R"({"jump":"https://jump/)" + bearer + R"("})";
    return ZynApiAnswer<GetKeyrixContinueTokenApiResult>{test::Code(0), answer};
  };
  EXPECT_EQ(Access().ContinueToken(), "https://jump/fresh");  // no cached token
  script_->token = [](bool) { return ZynApiAnswer<GetKeyrixAccessTokenApiResult>{test::Code(102), nullptr}; };
  EXPECT_EQ(Access().ContinueToken(), "");

  // AccessTokenFromJson answers "" for empty text, non-JSON, an object value or a missing key. It
  // turns the number 5 into "5" and returns a string value as it is.
  const std::pair<const char*, const char*> tokens[] = {
      {"", ""}, {"not json", ""}, {R"({"access_token":{}})", ""}, {R"({"access_token":5})", "5"},
      {R"({"other":1})", ""}, {R"({"access_token":"t"})", "t"}};
  for (const auto& [json, token] : tokens) EXPECT_EQ(ZynControllerTestAccess::AccessTokenFromJson(json), token) << json;
  // JumpFromJson reads the jump field and answers "" for text that does not parse.
  EXPECT_EQ(Access().JumpFromJson(R"({"jump":"j"})"), "j");
  EXPECT_EQ(Access().JumpFromJson("[1"), "");

  // A fresh controller has no user guid, while the device id call answers 0 with some text.
  EXPECT_EQ(controller_->GetUserGuid(), "");
  const StatusWithText device = controller_->GetDeviceId();
  EXPECT_EQ(device.status, 0);
  EXPECT_FALSE(device.text.empty());
}

// IsDeviceTokenPresent logs profile event 3 only when the presence changes, and a scripted
// principal with an empty result counts as present. Called from the profile notifier during
// Process, it returns false and logs exactly one new event.
TEST_F(ControllerFlowTest, DeviceTokenPresenceChangesAreReportedEvenFromANotifier) {
  Ready();
  const auto principalPresent = [this](bool present) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (present) {
      script_->principal = [] {
        return ZynApiAnswer<GetPrincipalApiResult>{test::Code(0), std::make_shared<GetPrincipalApiResult>()};
      };
    } else {
      script_->principal = nullptr;
    }
  };
  principalPresent(true);
  controller_->IsDeviceTokenPresent();  // the presence is process-wide: start from a known one
  const size_t before = Events(ControllerEvent::kProfile, 3).size();
  EXPECT_TRUE(controller_->IsDeviceTokenPresent());  // present also with an empty token
  EXPECT_EQ(Events(ControllerEvent::kProfile, 3).size(), before);

  // The application asks from its profile notifier, which runs while the profile is being processed.
  principalPresent(false);
  std::atomic<int> answers{0};
  Access().SetNotifiers(
      [&](RequestId) {
        EXPECT_FALSE(controller_->IsDeviceTokenPresent());
        ++answers;
      },
      nullptr);
  auto request = NewRequest(kRequestSignIn);
  Access().Process(request->requestId, ProfileAnswer(0, "{}"), 1);
  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(Events(ControllerEvent::kProfile, 3).size(), before + 1);
  controller_.reset();
}

// One whole sign-in: the sign-in page, the browser's code, the continuation and the profile.
class ControllerSignInTest : public ControllerTest {
 protected:
  // Starts the local services and points ZYN_SERVICE_BASE_URL at them for this test.
  void SetUp() override {
    ControllerTest::SetUp();
    ASSERT_TRUE(services_.start());
    servicesBase_.emplace("ZYN_SERVICE_BASE_URL", services_.url());
  }
  // The base teardown runs first, while the services still answer; then the variable is restored
  // and the services stop.
  void TearDown() override {
    ControllerTest::TearDown();
    servicesBase_.reset();
    services_.stop();
  }
  void SignIn(RequestId& id);

  services_launch::ServicesLauncher services_;
  std::optional<test::ScopedEnv> servicesBase_;
};

// Signs the user in through the sign-in page, the browser's code and the continuation, on a
// controller built as the installer builds it; `id` is the sign-in request's.
void ControllerSignInTest::SignIn(RequestId& id) {
  // The device token is three dot-joined parts, the middle one being the base64 claims for user-1
  // and dev-claim. The token endpoint returns it with access token acc-1, which the log upload
  // test later finds in its Authorization header.
  const std::string claims = R"({"user_id":"user-1","device_id":"dev-claim"})";
  std::string encoded;
  encoded = Base64EncodeWithAlphabet(claims.data(), static_cast<uint32_t>(claims.size()), false);
  const std::string deviceToken = "eyJhbGciOiJSUzI1NiJ9." + encoded + ".c2ln";
  ASSERT_TRUE(services_.setReply("/keyrix/token/v4",
                                 {200, {}, R"({"device_token":")" + deviceToken + R"(","access_token":"acc-1"})"}));
  // The profile endpoint answers user-1, which the sign-in test then finds in the stored profile.
  ASSERT_TRUE(services_.setReply("/keyrix/profile/v1", {200, {}, R"({"authId":"user-1","email":"u@example.com"})"}));

  ZynAppLibConfig config = Config();
  // The controller is built directly from the config, and its flag fetch is replaced by one that
  // does nothing.
  controller_ = std::make_unique<ZynController>(config);
  access_.emplace(*controller_);
  Access().SetFlagFetch([] {});
  ZynController& controller = *controller_;
  controller.InitializeProfile(notes_.ProfileReady(), notes_.WorkflowReady(), 5000);
  controller.ApplyWorkflowParams({"en_US", "App", "1.0"}, true);

  // A started sign-in answers a non-zero id, and the test waits for its page to reach the
  // application's workflow notifier.
  id = controller.StartSignInWorkflow();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Eventually([&] {
    for (RequestId notified : notes_.Copy(notes_.workflow))
      if (notified == id) return true;
    return false;
  }));
  const Json::Value page = ParseJson(controller.GetWorkflowResult(id));
  EXPECT_EQ(page["id"].asString(), "zuzu_auth_workflow");
  EXPECT_EQ(page["type"].asString(), "EMBEDDED_BROWSER_AUTH_WORKFLOW");
  const std::string intercept = page["interceptUrl"].asString();
  EXPECT_NE(page["entryUrl"].asString().find("/keyrix/authorize"), std::string::npos);

  // The browser's answer is the intercept URL with code abc, tied to the page by the page's id,
  // instance and type.
  const WorkflowResult code(page["id"].asString(), page["instanceId"].asString(), "1", page["type"].asString(),
                            intercept + "?code=abc");
  // Exchanging the code takes the device token from the token reply, so it is present before the
  // continuation.
  EXPECT_EQ(controller.ProcessAuthorizationResult(code).status, 0);
  ASSERT_TRUE(controller.IsDeviceTokenPresent());
  controller.ContinueRequestAfterWorkflow(WorkflowResult(page["id"].asString(), page["instanceId"].asString(), "1",
                                                         page["type"].asString(),
                                                         intercept + "?workflow_completed=true"));
  // The sign-in ends once the application's profile notifier is called for this request.
  ASSERT_TRUE(Eventually([&] {
    for (RequestId notified : notes_.Copy(notes_.profile))
      if (notified == id) return true;
    return false;
  }));
}

// After the whole sign-in, the request's profile answers 0 with user-1 and the controller is
// signed in (3).
TEST_F(ControllerSignInTest, SignInWorkflowEndsSignedInWithTheProfile) {
  RequestId id = 0;
  ASSERT_NO_FATAL_FAILURE(SignIn(id));
  const auto profile = controller_->GetProfileResultStatus(id);
  EXPECT_EQ(profile.status, 0);
  ASSERT_NE(profile.payload, nullptr);
  EXPECT_NE(profile.payload->GetUserProfile().find("user-1"), std::string::npos);
  EXPECT_EQ(Access().SignInState().load(), 3);
}

// The recurring log upload of a signed-in controller sends the rotated copies of the running
// version with the user's access token and marks each one sent.
TEST_F(ControllerSignInTest, RecurringLogUploadSendsTheRotatedCopiesWithTheAccessToken) {
  compat::FakeClock& clock = UseFakeClock();
  ASSERT_TRUE(services_.setReply("/dravo/v1", {204, {}, ""}));
  RequestId id = 0;
  ASSERT_NO_FATAL_FAILURE(SignIn(id));
  // Two copies of 600 KB: together above the frequent post's 1000 KB.
  const std::string folder = roots_.SdkLogFolder();
  // The copies take the running log's base name, ZYNClient_App1.0, followed by a time stamp. Each
  // is filled with a single letter so its body can be told apart.
  const std::vector<std::pair<std::string, char>> copies = {{"ZYNClient_App1.0 2026-01-02 10-11-12-345", 'a'},
                                                            {"ZYNClient_App1.0 2026-01-02 11-11-12-345", 'b'}};
  for (const auto& [name, fill] : copies) test::WriteAll(folder + "/" + name + ".log", std::string(600 * 1024, fill));

  clock.advance(std::chrono::minutes(31));  // past the first frequent deadline, whenever it fell
  // The -x name marks a copy as sent; the wait ends once both copies carry it.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [name, fill] : copies)
      if (!fs::exists(folder + "/" + name + "-x.log")) return false;
    return true;
  }));
  for (const auto& [name, fill] : copies) EXPECT_FALSE(fs::exists(folder + "/" + name + ".log")) << name;
  std::vector<std::string> bodies;
  for (const services_launch::Recorded& upload : services_.requestsTo("/dravo/v1")) {
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.header("Authorization"), "Bearer acc-1");
    EXPECT_EQ(upload.header("X-Api-Key"), "cid");
    bodies.push_back(upload.body);
  }
  for (const auto& [name, fill] : copies) {
    // Each body matches exactly one whole copy once, so the two copies went up separately and
    // complete.
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), std::string(600 * 1024, fill)), 1) << name;
  }
}

}  // namespace
}  // namespace orvix::zyn

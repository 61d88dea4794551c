/*
 * Tests the wrapper over the SDK with the scripted controller from the sign-in test support: each
 * case sets what the controller answers and which callbacks it fires (before or after its own call
 * returns, or none), calls one wrapper method, and checks the result, the controller's recorded
 * calls and the error events. Cases in a table run one after another on the same fixture, with
 * renew() before each so calls and events start fresh. A case that may end by time-out runs inside
 * sctest::RunningClock so its wait ends.
 */
#include <gtest/gtest.h>

#include "signin-client/tests/signin_test_support.h"
#include "signin-client/zyn_wrapper.h"

namespace {

using sctest::Fire;
using sctest::Notify;
using sctest::When;
using sctest::zynStatus;

// A descriptor the wrapper accepts as a sign-in page; its id, instanceId, version, type and
// interceptUrl come back in the strings the wrapper passes to ProcessAuthorizationResult and
// ContinueRequestAfterWorkflow.
const std::string kSignInWorkflow =
    R"({"id":"zuzu_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","version":"3","instanceId":"inst-7",)"
    R"("entryUrl":"https://127.0.0.1/signin?x=1","interceptUrl":"https://127.0.0.1/intercept"})";

// Adds to SignInTest the two steps most cases share: reaching the ready state, and reading only
// the calls made after it.
class ZynWrapperTest : public sctest::SignInTest {
 protected:
  // Starts the wrapper and lets the first profile callback arrive.
  void startReady() {
    // The profile callback with id 1 is what ends the wait in waitForZynReadyCB below.
    controller_->fires["InitializeProfile"] = {{Notify::Profile, 1}};
    start();
    ASSERT_TRUE(wrapper_->waitForZynReadyCB());
  }
  // start() always records InitializeProfile then ApplyWorkflowParams (see the first test), so
  // dropping two leaves just the calls made by the method under test; std::min keeps erase in
  // range when fewer were recorded.
  std::vector<std::string> callsAfterStart() {
    std::vector<std::string> calls = controller_->calls();
    calls.erase(calls.begin(), calls.begin() + std::min<size_t>(2, calls.size()));
    return calls;
  }
};

// Only "STG", "stage" and "Test" give 2; "PROD", an empty value and "STAGING" all give 5. Every
// other field must come out the same for each environment.
TEST_F(ZynWrapperTest, BuildsTheSdkConfigurationAndStartsTheController) {
  struct Case {
    const char* environment;
    int32_t expected;
  };
  for (const Case& c : {Case{"STG", 2}, Case{"stage", 2}, Case{"Test", 2}, Case{"PROD", 5}, Case{"", 5},
                        Case{"STAGING", 5}}) {
    // A fresh context per case, so the exact list of calls checked below holds for this case
    // alone.
    renew();
    ctx_->configXml.setEnvironment(c.environment);
    start();
    EXPECT_EQ(config_.environment, c.expected) << c.environment;
    EXPECT_EQ(config_.appId, "LumoraInstaller1");
    EXPECT_EQ(config_.appVersion, "2.1");
    // The locale stays out of the configuration; it reaches the SDK only through
    // ApplyWorkflowParams.
    EXPECT_EQ(config_.appLocale, "");
    EXPECT_EQ(config_.clientId, "client-1");
    EXPECT_EQ(config_.clientSecret, "secret-guid");
    EXPECT_EQ(config_.scope, "openid,profile");
    EXPECT_EQ(config_.runtimeMode, 4);
    EXPECT_EQ(config_.startupProfileMode, 0);
    EXPECT_EQ(config_.resetFlag, 0);
    EXPECT_EQ(config_.extBrowserAuth.clientId, "");
    EXPECT_EQ(config_.extBrowserAuth.clientSecret, "");
    EXPECT_FALSE(config_.extBrowserAuth.configured);
    EXPECT_EQ(config_.helperToolFolder, "");
    EXPECT_FALSE(config_.appSandboxed);
    // The arguments of each call are joined with '|', so the second call carries locale, name,
    // version and a flag.
    EXPECT_EQ(controller_->calls(), (std::vector<std::string>{"InitializeProfile:5000",
                                                              "ApplyWorkflowParams:fr_FR|Zedezi Razivaziv|2.1|true"}));
  }
}

// The first callback of either kind ends the ready wait, whether it arrives before or after
// InitializeProfile returns; with none, the wait fails by time-out and leaves one error event.
TEST_F(ZynWrapperTest, ReadyOnTheFirstCallbackWhenEverItComes) {
  struct Case {
    std::vector<Fire> fires;
    bool ready;
  };
  const Case cases[] = {
      {{{Notify::Profile, 1, When::Before}}, true},
      {{{Notify::Profile, 1, When::After}}, true},
      {{{Notify::Workflow, 1, When::After}}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    renew();
    controller_->fires["InitializeProfile"] = c.fires;
    start();
    {
      sctest::RunningClock clock;
      // The size only tells the case without callbacks from the rest.
      EXPECT_EQ(wrapper_->waitForZynReadyCB(), c.ready) << c.fires.size();
    }
    if (c.ready) {
      EXPECT_TRUE(errorEvents().empty());
    } else {
      expectOnlyErrorEvent("InitializeProfile:-1:Timeout", "");
    }
    // The entry is gone: asking again neither waits nor fails.
    EXPECT_TRUE(wrapper_->waitForZynReadyCB());
  }
}

// A profile callback that arrives while a sign-in page is being requested counts as "already
// signed in" for statuses 0, 402, 403 and 407; with 404, 408 or 503 it is ignored and the request
// times out.
TEST_F(ZynWrapperTest, ProfileCallbackDuringSignInPageRequestRoutesByStatus) {
  struct Case {
    int status;
    bool signedIn;  // else the request keeps waiting and times out
  };
  for (const Case& c : {Case{0, true}, Case{402, true}, Case{403, true}, Case{407, true}, Case{404, false},
                        Case{408, false}, Case{503, false}}) {
    renew();
    startReady();
    controller_->profileStatus[9] = c.status;
    controller_->fires["StartSignInWorkflow"] = {{Notify::Profile, 9, When::After}};
    std::string url;
    SignInResult result;
    {
      sctest::RunningClock clock;
      EXPECT_FALSE(wrapper_->getZUZUURL(url, result)) << c.status;
    }
    // Lets a callback the controller fires after its call returns finish before the result and
    // events are read.
    controller_->join();
    if (c.signedIn) {
      EXPECT_EQ(result.status, 1) << c.status;
      EXPECT_EQ(result.reason, "User-Already-SignedIn");
      expectOnlyErrorEvent("GetZUZUURL:-1:User-Already-SignedIn", "");
    } else {
      EXPECT_EQ(result.status, -1) << c.status;
      EXPECT_EQ(result.reason, "Timeout");
      expectOnlyErrorEvent("GetZUZUURL:-1:Timeout", "");
    }
  }
  // Once the SDK found the user signed in, every later request says so, even with a page.
  controller_->workflows[10] = kSignInWorkflow;
  controller_->fires["StartSignInWorkflow"] = {{Notify::Workflow, 10}};
  renew();
  startReady();
  controller_->profileStatus[9] = 402;
  controller_->fires["StartSignInWorkflow"] = {{Notify::Profile, 9}};
  std::string url;
  SignInResult result;
  // The first request meets the profile callback with 402 and learns that the user is signed in.
  EXPECT_FALSE(wrapper_->getZUZUURL(url, result));
  controller_->workflows[10] = kSignInWorkflow;
  controller_->fires["StartSignInWorkflow"] = {{Notify::Workflow, 10}};
  // The workflow is valid this time, yet the url stays empty and the status stays 1.
  EXPECT_FALSE(wrapper_->getZUZUURL(url, result));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(url, "");
}

// A descriptor is taken only with id zuzu_auth_workflow, type EMBEDDED_BROWSER_AUTH_WORKFLOW and
// an entryUrl. An empty entryUrl is reported before a wrong id or type. The network state follows
// the id: MACHINE_OFFLINE gives 3, both PROXY_AUTH_REQUIRED_SYSTEM_PREF ids give 2, and the
// lower-case id gives 1, so the match is case-sensitive. Text that is not a JSON object fails
// parsing.
TEST_F(ZynWrapperTest, SignInPageFromTheWorkflowDescriptor) {
  struct Case {
    std::string descriptor;
    When when;
    bool ok;
    std::string url;
    std::string reason;
    int networkState;
    // For "url-empty" and "parsing-failed" this is the whole descriptor; for "invalid-id/type" it
    // reads "id : <id>, type : <type>".
    std::string eventValue;  // of the error event, when not ok
  };
  const std::string offline = R"({"id":"MACHINE_OFFLINE","type":"NETWORK"})";
  const std::string offlineWithUrl = R"({"id":"MACHINE_OFFLINE","type":"NETWORK","entryUrl":"https://127.0.0.1/o"})";
  const std::string proxy = R"({"id":"PROXY_AUTH_REQUIRED_SYSTEM_PREF","entryUrl":"https://127.0.0.1/p"})";
  const std::string residual = R"({"id":"PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL","type":"X"})";
  const std::string lowerCase = R"({"id":"machine_offline","type":"N","entryUrl":"https://127.0.0.1/o"})";
  const std::string wrongType =
      R"({"id":"zuzu_auth_workflow","type":"SYSTEM_BROWSER_WORKFLOW","entryUrl":"https://127.0.0.1/s"})";
  const Case cases[] = {
      {kSignInWorkflow, When::After, true, "https://127.0.0.1/signin?x=1", "", 1, ""},
      {kSignInWorkflow, When::Before, true, "https://127.0.0.1/signin?x=1", "", 1, ""},
      {offline, When::After, false, "", "url-empty", 3, offline},
      {offlineWithUrl, When::Before, false, "", "invalid-id/type", 3, "id : MACHINE_OFFLINE, type : NETWORK"},
      {proxy, When::After, false, "", "invalid-id/type", 2, "id : PROXY_AUTH_REQUIRED_SYSTEM_PREF, type : "},
      {residual, When::After, false, "", "url-empty", 2, residual},
      {lowerCase, When::After, false, "", "invalid-id/type", 1, "id : machine_offline, type : N"},
      {wrongType, When::After, false, "", "invalid-id/type", 1,
       "id : zuzu_auth_workflow, type : SYSTEM_BROWSER_WORKFLOW"},
      {"not json", When::After, false, "", "parsing-failed", 1, "not json"},
      {R"(["zuzu_auth_workflow"])", When::After, false, "", "parsing-failed", 1, R"(["zuzu_auth_workflow"])"},
  };
  for (const Case& c : cases) {
    renew();
    startReady();
    controller_->workflows[5] = c.descriptor;
    controller_->fires["StartSignInWorkflow"] = {{Notify::Workflow, 5, c.when}};
    // Starts non-empty, showing that every failure except a parse failure sets the url back to "".
    std::string url = "stale";
    SignInResult result;
    EXPECT_EQ(wrapper_->getZUZUURL(url, result), c.ok) << c.descriptor;
    EXPECT_EQ(result.status, c.ok ? 0 : -1) << c.descriptor;
    EXPECT_EQ(result.reason, c.reason) << c.descriptor;
    // After a parse failure the url is not checked.
    if (c.ok || c.reason != "parsing-failed") {
      EXPECT_EQ(url, c.url) << c.descriptor;
    }
    EXPECT_EQ(wrapper_->getNetworkState(), c.networkState) << c.descriptor;
    // The descriptor is kept for the completion of the sign-in.
    EXPECT_EQ(wrapper_->getWorkflowresultFromMap(0), c.descriptor);
    if (c.ok) {
      EXPECT_TRUE(errorEvents().empty()) << c.descriptor;
    } else {
      expectOnlyErrorEvent("GetZUZUURL:-1:" + c.reason, c.eventValue);
    }
  }
}

// The state starts at 1, a MACHINE_OFFLINE workflow raises it to 3, and proxy credentials the SDK
// accepts set it back to 1.
TEST_F(ZynWrapperTest, NetworkStateStartsNormalAndResetsWithProxyCredentials) {
  EXPECT_EQ(wrapper_->getNetworkState(), 1);
  controller_->workflows[1] = R"({"id":"MACHINE_OFFLINE"})";
  controller_->fires["InitializeProfile"] = {{Notify::Workflow, 1, When::After}};
  start();
  // The workflow also ends the wait for the first callback.
  EXPECT_TRUE(wrapper_->waitForZynReadyCB());
  EXPECT_EQ(wrapper_->getNetworkState(), 3);
  EXPECT_TRUE(wrapper_->setProxyCredentials("proxy-user", "proxy-pass", true));
  EXPECT_EQ(wrapper_->getNetworkState(), 1);

  // Status 238 makes the SDK refuse the second set; the call still reaches the controller and is
  // reported with the SDK's message.
  controller_->setProxyStatus = 238;
  EXPECT_FALSE(wrapper_->setProxyCredentials("proxy-user", "other", false));
  EXPECT_EQ(callsAfterStart(), (std::vector<std::string>{"SetProxyCredentials:proxy-user|proxy-pass|true",
                                                         "SetProxyCredentials:proxy-user|other|false"}));
  expectOnlyErrorEvent("StoreProxyCredentials:238:" + zynStatus(238).message(), "");
}

// With ssoSignIn set, the wrapper swaps the descriptor's id and type for system_browser_login and
// SYSTEM_BROWSER_WORKFLOW and passes the token as device_token; otherwise it keeps the descriptor
// and passes it as code. Either way it then continues with workflow_completed=true and waits for a
// profile callback (id 4). A refused result (236) adds retry_request=false and fails at once with
// "236 : <message>"; no callback means a time-out.
TEST_F(ZynWrapperTest, StoreDeviceTokenHandsTheSignInToTheSdk) {
  struct Case {
    bool sso;
    int processStatus;
    std::vector<Fire> onContinue;
    bool ok;
    std::string error;
    std::string processed;  // id|instanceId|version|type|resultUrl given to the SDK
    std::string continued;
    std::string eventDescription;
    std::string eventValue;
  };
  const std::string intercept = "https://127.0.0.1/intercept";
  const std::string sso = "system_browser_login|inst-7|3|SYSTEM_BROWSER_WORKFLOW|";
  const std::string page = "zuzu_auth_workflow|inst-7|3|EMBEDDED_BROWSER_AUTH_WORKFLOW|";
  const std::string refused = zynStatus(236).message();
  const Case cases[] = {
      {true, 0, {{Notify::Profile, 4, When::After}}, true, "", sso + intercept + "?device_token=tok-1",
       sso + intercept + "?workflow_completed=true", "", ""},
      {false, 0, {{Notify::Profile, 4, When::Before}}, true, "", page + intercept + "?code=tok-1",
       page + intercept + "?workflow_completed=true", "", ""},
      {false, 236, {}, false, "236 : " + refused, page + intercept + "?code=tok-1",
       page + intercept + "?workflow_completed=true&retry_request=false", "StoreDeviceToken:236:" + refused, ""},
      {true, 0, {}, false, "afterProcessAuthorizationResult-timeout", sso + intercept + "?device_token=tok-1",
       sso + intercept + "?workflow_completed=true", "StoreDeviceToken:-1:Timeout",
       "afterProcessAuthorizationResult-timeout"},
  };
  for (const Case& c : cases) {
    renew();
    startReady();
    ctx_->viewMediator->ssoSignIn = c.sso;
    // Slot 0 is where getZUZUURL keeps the descriptor, so this stands in for a page that was
    // opened.
    wrapper_->addWorkflowresultToMap(0, kSignInWorkflow);
    controller_->processAuthStatus = c.processStatus;
    controller_->fires["ContinueRequestAfterWorkflow"] = c.onContinue;
    // Collects the wrapper's log lines, used below to see whether it waited.
    apptest::CallbackCapture log;
    std::string error;
    {
      sctest::RunningClock clock;
      EXPECT_EQ(wrapper_->storeDeviceToken("tok-1", error), c.ok) << c.processed;
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(callsAfterStart(), (std::vector<std::string>{"ProcessAuthorizationResult:" + c.processed,
                                                           "ContinueRequestAfterWorkflow:" + c.continued}));
    // A refused result ends the request at once; nothing is waited for.
    EXPECT_EQ(log.contains("Inside waitForAPIEvent for API StoreDeviceToken"), c.processStatus == 0);
    if (c.ok) {
      EXPECT_TRUE(errorEvents().empty());
    } else {
      expectOnlyErrorEvent(c.eventDescription, c.eventValue);
    }
  }
}

// An empty descriptor, an empty token or a descriptor that does not parse fails before any SDK
// call, each with its own error text and one error event.
TEST_F(ZynWrapperTest, StoreDeviceTokenRefusesMissingInputWithoutAskingTheSdk) {
  struct Case {
    std::string descriptor;
    std::string token;
    std::string error;
    std::string eventValue;
  };
  const Case cases[] = {
      {"", "tok-1", "workflowResult-empty", ""},
      {kSignInWorkflow, "", "devicetoken-empty", ""},
      {"{\"id\":", "tok-1", "parsing-failed", "{\"id\":"},
  };
  startReady();
  for (const Case& c : cases) {
    // Clears the previous case's event, so each case sees only its own.
    clearEvents();
    wrapper_->addWorkflowresultToMap(0, c.descriptor);
    std::string error;
    EXPECT_FALSE(wrapper_->storeDeviceToken(c.token, error));
    EXPECT_EQ(error, c.error);
    expectOnlyErrorEvent("StoreDeviceToken:-1:" + c.error, c.eventValue);
  }
  EXPECT_TRUE(callsAfterStart().empty());
  // Each failure removed its entry, so the next completion registers and succeeds.
  clearEvents();
  wrapper_->addWorkflowresultToMap(0, kSignInWorkflow);
  controller_->fires["ContinueRequestAfterWorkflow"] = {{Notify::Profile, 4}};
  std::string error;
  EXPECT_TRUE(wrapper_->storeDeviceToken("tok-2", error)) << error;
}

TEST_F(ZynWrapperTest, ProfileCallbackPrefersTheFirstProfileWaitOverTheCompletion) {
  // Set before start(), so the profile callback is fired only on the completion's
  // ContinueRequestAfterWorkflow call.
  controller_->fires["ContinueRequestAfterWorkflow"] = {{Notify::Profile, 4}};
  start();  // no first callback yet: "InitializeProfile" stays registered
  wrapper_->addWorkflowresultToMap(0, kSignInWorkflow);
  std::string error;
  {
    sctest::RunningClock clock;
    EXPECT_FALSE(wrapper_->storeDeviceToken("tok-1", error));
  }
  EXPECT_EQ(error, "afterProcessAuthorizationResult-timeout");
  // The callback went to the first profile wait instead.
  EXPECT_TRUE(wrapper_->waitForZynReadyCB());
}

// getKeyrixProfile succeeds only when the access-token answer has status 0, a result and a
// non-empty profile. A non-zero status fails with "<status> : <message>" even when a body comes
// with it, and no callback ends in "timeout". On any failure json stays empty.
TEST_F(ZynWrapperTest, ProfileOnlyForASuccessfulRequestWithAProfile) {
  struct Case {
    sctest::AccessTokenAnswer answer;
    std::vector<Fire> fires;
    bool ok;
    std::string text;  // the profile, or the error text
    std::string eventDescription;
  };
  const std::string profile = R"({"userId":"u1","access_token":"at"})";
  const std::string success = zynStatus(0).message();
  const std::string fetchFailed = zynStatus(214).message();
  // Made whole before they go into the table (GCC 12 misreads a nested braced answer as possibly
  // uninitialised in the table's clean-up).
  auto answer = [](int status, bool hasResult, const std::string& body) {
    sctest::AccessTokenAnswer made;
    made.status = status;
    made.hasResult = hasResult;
    made.profile = body;
    return made;
  };
  const Case cases[] = {
      {answer(0, true, profile), {{Notify::AccessToken, 3, When::After}}, true, profile, ""},
      {answer(0, true, profile), {{Notify::AccessToken, 3, When::Before}}, true, profile, ""},
      {answer(0, true, ""), {{Notify::AccessToken, 3}}, false, "0 : " + success, "GetKeyrixProfile:0:" + success},
      {answer(214, false, ""), {{Notify::AccessToken, 3}}, false, "214 : " + fetchFailed,
       "GetKeyrixProfile:214:" + fetchFailed},
      {answer(214, true, R"({"partial":true})"), {{Notify::AccessToken, 3, When::After}}, false, "214 : " + fetchFailed,
       "GetKeyrixProfile:214:" + fetchFailed},
      {answer(0, true, profile), {}, false, "timeout", "GetKeyrixProfile:-1:Timeout"},
  };
  for (const Case& c : cases) {
    renew();
    startReady();
    controller_->accessTokens[3] = c.answer;
    controller_->fires["GetKeyrixAccessToken"] = c.fires;
    std::string json;
    std::string error;
    bool ok;
    {
      sctest::RunningClock clock;
      ok = wrapper_->getKeyrixProfile(json, error);
    }
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(ok ? json : error, c.text);
    if (!ok) {
      EXPECT_EQ(json, "");
    }
    // Each case makes exactly one SDK call, with the two flags "true|false".
    EXPECT_EQ(callsAfterStart(), std::vector<std::string>{"GetKeyrixAccessToken:true|false"});
    if (c.ok) {
      EXPECT_TRUE(errorEvents().empty());
    } else {
      expectOnlyErrorEvent(c.eventDescription, "");
    }
  }
  // A notifier that comes after the time-out finds nobody waiting and stores nothing.
  apptest::CallbackCapture log;
  // Fires the id-3 callback directly, after the last case had already timed out.
  controller_->fireNow(Notify::AccessToken, 3);
  EXPECT_TRUE(log.contains("not expecting any response from ZYN"));
}

// A device id is returned only with status 0 and a non-empty id; on either failure the output is
// left as it was and an event is reported.
TEST_F(ZynWrapperTest, DeviceIdAndProxyCredentials) {
  struct Case {
    std::pair<int, std::string> answer;
    bool ok;
    std::string eventDescription;
  };
  start();
  for (const Case& c : {Case{{0, "dev-9"}, true, ""}, Case{{0, ""}, false, "getKeyrixDeviceID:-1:Can't get DeviceID (empty)"},
                        Case{{503, ""}, false, "getKeyrixDeviceID:503:" + zynStatus(503).message()}}) {
    clearEvents();
    controller_->deviceId = c.answer;
    std::string id = "before";
    EXPECT_EQ(wrapper_->getKeyrixDeviceID(id), c.ok) << c.eventDescription;
    EXPECT_EQ(id, c.ok ? c.answer.second : "before");
    if (!c.ok) expectOnlyErrorEvent(c.eventDescription, "");
  }
  std::string user = "u0";
  std::string password = "p0";
  // With no proxy credentials on the controller, the call fails and leaves both outputs as they
  // were.
  EXPECT_FALSE(wrapper_->getProxyCredentials(user, password));
  EXPECT_EQ(user + password, "u0p0");
  // Once the controller has credentials, both user and password are copied out.
  controller_->proxyCredentials = std::make_shared<ZynProxyCredentials>(ZynProxyCredentials{"pu", "pp", true});
  EXPECT_TRUE(wrapper_->getProxyCredentials(user, password));
  EXPECT_EQ(user + "|" + password, "pu|pp");
}

}  // namespace

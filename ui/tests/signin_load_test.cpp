// The windowed mediator's sign-in: starting it and recognising the intercept addresses that
// the sign-in views load, against a recording window and a scripted sign-in client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/config/service_hosts.h"
#include "app/context/application_context.h"
#include "app/tests/states_test_support.h"
#include "app/workflow/workflow_state.h"
#include "ui/tests/ui_test_support.h"
#include "ui/view_mediator/intercept_url.h"

namespace uitest {
namespace {

const char kIntercept[] = "https://signin-intercept.test";

// The window's sign-in side, recorded.
class SignInHost : public RecordingHost {
 public:
  explicit SignInHost(Seen* s) : RecordingHost(s), s_(s) {}
  void showKeyrixView() override { s_->call("showKeyrixView"); }
  void loadKeyrixUrl(const std::string& url) override { s_->call("loadKeyrixUrl:" + url); }
  void createKeyrixType3View(const std::string& url, const std::string& title) override {
    s_->call("createKeyrixType3View:" + url + "|" + title);
  }
  void showKeyrixType3Window() override { s_->call("showKeyrixType3Window"); }

 private:
  Seen* s_;
};

// The sign-in client's answers of the sign-in start, scripted.
struct SignInScript {
  std::string pageUrl = "https://idp.test/signin?client=x";
  SignInUrlStatus status;
  bool urlsOk = true;
  std::string internalUrl = "https://idp.test/internal?a=1&delegated_request_id=r-1";
  std::string externalUrl = "https://idp.test/external";
  bool exchangeOk = true;
  bool browserOpens = true;
  std::vector<std::string> calls;
};

class SignInProfile : public statetest::ScriptedUserProfile {
 public:
  SignInProfile(wftest::Record* r, statetest::Script* s, SignInScript* sign) : ScriptedUserProfile(r, s), p_(sign) {}
  std::string getZUZUUrl(SignInUrlStatus& status) override {
    status = p_->status;
    return p_->pageUrl;
  }
  bool getDeviceTokenFromAuthCode(const std::string& code) override {
    p_->calls.push_back("exchange:" + code);
    if (p_->exchangeOk) deviceToken = "from-" + code;
    return p_->exchangeOk;
  }
  bool getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) override {
    webSSODebugId = "dbg-9";
    if (!p_->urlsOk) return false;
    internalUrl = p_->internalUrl;
    externalUrl = p_->externalUrl;
    return true;
  }
  void setWebSSOStartTime() override { p_->calls.push_back("setWebSSOStartTime"); }
  std::string getWebSSOElapsedSeconds() override { return "12"; }
  void setDelegatedRequestId(const std::string& id) override { p_->calls.push_back("delegated:" + id); }
  bool openInWebSSOBrowser(const std::string& url) override {
    p_->calls.push_back("browser:" + url);
    return p_->browserOpens;
  }

 private:
  SignInScript* p_;
};

struct ErrorEvent {
  std::string context, subcategory, subtype, description;
  int32_t code, subCode;
  std::map<std::string, std::string> extra;
};

class ErrorIngest : public RecordingIngest {
 public:
  ErrorIngest(Seen* s, std::vector<ErrorEvent>* errors) : RecordingIngest(s), errors_(errors) {}
  bool sendErrorEvent(const std::string& context, const std::string& subcategory, const std::string& subtype,
                      int32_t code, const std::string&, const std::string& description, int32_t subCode,
                      const std::map<std::string, std::string>& extra) override {
    errors_->push_back({context, subcategory, subtype, description, code, subCode, extra});
    return true;
  }

 private:
  std::vector<ErrorEvent>* errors_;
};

class SignInTest : public MediatorTest {
 protected:
  void SetUp() override {
    MediatorTest::SetUp();
    Seen* s = &seen_;
    auto* errors = &errors_;
    app::collaboratorFactories().ingest = [s, errors] { return std::unique_ptr<Ingest>(new ErrorIngest(s, errors)); };
    Ingest::destroyInstance();
    app::ServiceHosts::instance().setInterceptBaseUrl(kIntercept);
    auto profile = std::make_unique<SignInProfile>(&record_, &script_, &sign_);
    profile_ = profile.get();
    ctx_->userProfile = std::move(profile);
    auto host = std::make_unique<SignInHost>(&seen_);
    host_ = host.get();
    auto mediator = std::make_unique<ui::ViewMediatorUI>(std::move(host));
    mediator_ = mediator.get();
    mediator_->setPageActions(recordingActions());
    ui::SignInActions actions;
    actions.openInDefaultBrowser = [this](const std::string& url) {
      seen_.call("defaultBrowser:" + url);
      return true;
    };
    mediator_->setSignInActions(actions);
    ctx_->viewMediator = std::move(mediator);
    wm_->setCurrentState(SHOWING_SIGNIN_SCREEN);
  }
  bool has(const std::string& call) { return seen_.count(call) > 0; }
  std::vector<ErrorEvent> errorsOf(const std::string& subtype) {
    std::vector<ErrorEvent> out;
    for (const ErrorEvent& e : errors_)
      if (e.subtype == subtype) out.push_back(e);
    return out;
  }
  void reset() {
    seen_.calls.clear();
    seen_.events.clear();
    seen_.page.clear();
    errors_.clear();
    seen_.serviceEvents.clear();
    profile_->deviceToken.clear();
    wm_->updateWorkflowData([](WorkflowData& d) {
      d.reset();
      d.errorCode = 0;
    });
    wm_->setCurrentUIAction(kUIActionNone);
    wm_->setCurrentState(SHOWING_SIGNIN_SCREEN);
    wm_->setCurrentScreen(0);
  }

  SignInScript sign_;
  statetest::Script script_;
  SignInProfile* profile_ = nullptr;
  SignInHost* host_ = nullptr;
  ui::ViewMediatorUI* mediator_ = nullptr;
  std::vector<ErrorEvent> errors_;
};

TEST(InterceptUrlTest, OnlyTheConfiguredSchemeHostPortAndPathCount) {
  using K = ui::InterceptKind;
  struct Case {
    std::string url;
    K kind;
  };
  const std::string base = "http://127.0.0.1:8080/intercept";
  const Case cases[] = {
      {"http://127.0.0.1:8080/intercept/?device_token=t", K::kOther},
      {"http://127.0.0.1:8080/intercept?code=c", K::kOther},
      {"HTTP://127.0.0.1:8080/intercept/type3?redirect_uri=x", K::kType3},
      {"http://127.0.0.1:8080/intercept/delegation_end/", K::kDelegationEnd},
      {"http://127.0.0.1:8080/intercept/favicon.ico", K::kFavicon},
      {"http://127.0.0.1:8080/intercepted/?device_token=t", K::kNone},
      {"http://127.0.0.1:8080/zuzu/signin?device_token=t", K::kNone},
      {"https://127.0.0.1:8080/intercept/?device_token=t", K::kNone},
      {"http://127.0.0.1:8081/intercept/?device_token=t", K::kNone},
      {"http://127.0.0.1:8080@evil.test/intercept/?device_token=t", K::kNone},
      {"not a url", K::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(ui::matchInterceptUrl(c.url, base).kind, c.kind) << c.url;
  EXPECT_EQ(ui::matchInterceptUrl("https://signin-intercept.test.other.example/?device_token=t", kIntercept).kind,
            K::kNone);
  EXPECT_EQ(ui::matchInterceptUrl("https://Signin-Intercept.test:443/type3", kIntercept).kind, K::kType3);
  EXPECT_EQ(ui::urlForLog("https://h.test/p?device_token=secret&x=1#f"), "https://h.test/p?device_token=<hidden>&x=<hidden>");
  // Without a query the address still follows the one rule: no user info, no secret in a fragment.
  EXPECT_EQ(ui::urlForLog("https://u:pw@h.test/cb#access_token=secret&state=s"),
            "https://h.test/cb#access_token=****&state=s");
  EXPECT_EQ(ui::queryValue("a=1&redirect_uri=https%3A%2F%2Fx.test%2Fy&b", "redirect_uri", true), "https://x.test/y");
}

TEST(ServiceHostsTest, TheCommonBaseSetsHomeContentAndPutsTheInterceptBelowIt) {
  auto& hosts = app::ServiceHosts::instance();
  setenv("QEV_SERVICE_BASE_URL", "http://127.0.0.1:9/", 1);
  hosts.reset();
  EXPECT_EQ(hosts.homeContentBaseUrl(true), "http://127.0.0.1:9");
  EXPECT_EQ(hosts.homeContentBaseUrl(false), "http://127.0.0.1:9");
  EXPECT_EQ(hosts.interceptBaseUrl(), "http://127.0.0.1:9/intercept");
  setenv("QEV_SERVICE_INTERCEPT", "intercept.test", 1);
  setenv("QEV_SERVICE_HOME_CONTENT_STAGE", "http://127.0.0.1:10", 1);
  hosts.reset();
  EXPECT_EQ(hosts.interceptBaseUrl(), "https://intercept.test");
  EXPECT_EQ(hosts.homeContentBaseUrl(true), "http://127.0.0.1:10");
  for (const char* name : {"QEV_SERVICE_BASE_URL", "QEV_SERVICE_INTERCEPT", "QEV_SERVICE_HOME_CONTENT_STAGE"})
    unsetenv(name);
  hosts.reset();
  EXPECT_EQ(hosts.interceptBaseUrl(), "https://signin-intercept.orvix.example");
  EXPECT_EQ(hosts.homeContentBaseUrl(false), "https://homecontent.orvix.example");
}

TEST_F(SignInTest, StartLoadsThePageOrMovesOnOrFailsByWhatTheClientAnswers) {
  // Signed in already: on to the compatibility check, nothing loaded.
  sign_.status = {1, ""};
  mediator_->startSignIn();
  EXPECT_EQ(wm_->getCurrentState(), CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
  EXPECT_EQ(seen_.count("loadKeyrixUrl:" + sign_.pageUrl), 0);

  reset();
  sign_.status = {0, ""};
  mediator_->socialSignIn = true;
  mediator_->startSignIn();
  EXPECT_TRUE(has("loadKeyrixUrl:" + sign_.pageUrl));
  EXPECT_FALSE(mediator_->socialSignIn);
  EXPECT_EQ(data().screen, SPINNER_BETWEEN_WELCOME_ZUZU);
  EXPECT_EQ(seen_.serviceEvents.back(), "bosk-zuzu-load-start");

  // No page: a proxy asking for credentials is error 212, anything else a network failure.
  reset();
  sign_.pageUrl.clear();
  sign_.status = {-1, "no-network"};
  script_.networkState = kNetworkProxyAuthRequired;
  mediator_->startSignIn();
  EXPECT_EQ(data().errorCode, 212);

  reset();
  script_.networkState = kNetworkNormal;
  mediator_->startSignIn();
  EXPECT_EQ(data().errorDetail, "getZUZUUrl-failed : no-network");
}

TEST_F(SignInTest, BrowserSignInPollsOrLoadsTheInternalPageOrFallsBack) {
  mediator_->ssoSignIn = true;
  ctx_->configXml.setValue("enableWebSSOMac", "true");
  mediator_->startSignIn();
  EXPECT_EQ(sign_.calls, (std::vector<std::string>{"browser:" + sign_.externalUrl, "delegated:r-1"}));
  EXPECT_EQ(seen_.pageNamed("showSSOPollingScreen").size(), 1u);
  EXPECT_EQ(data().screen, SPINNER_BEFORE_WEBSSO_POLLING_SCREEN);

  // Without polling the internal page ends at the intercept address.
  reset();
  sign_.calls.clear();
  ctx_->configXml.setValue("disableSSOPollingMac", "true");
  mediator_->startSignIn();
  EXPECT_EQ(sign_.calls, (std::vector<std::string>{"browser:" + sign_.externalUrl, "setWebSSOStartTime"}));
  EXPECT_TRUE(has("loadKeyrixUrl:" + sign_.internalUrl));
  EXPECT_EQ(seen_.eventsOf("success", "sso-urls").size(), 1u);

  // No browser: the embedded page, and the browser flow off unless configured on.
  reset();
  sign_.browserOpens = false;
  ctx_->configXml.setValue("enableWebSSOMac", "false");
  mediator_->startSignIn();
  EXPECT_TRUE(has("loadKeyrixUrl:" + sign_.pageUrl));
  EXPECT_FALSE(mediator_->ssoSignIn);

  // The delegation URLs cannot be had: an error event and the network failure handling.
  reset();
  mediator_->ssoSignIn = true;
  sign_.urlsOk = false;
  mediator_->startSignIn();
  const auto failed = errorsOf("sso-urls");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].context, "bosk-webSSO-getUrls-failed");
  EXPECT_EQ(failed[0].code, 704);
  EXPECT_EQ(failed[0].extra, (std::map<std::string, std::string>{{"trn.number", "dbg-9"}}));
  EXPECT_FALSE(mediator_->ssoSignIn);
}

// A browser that does not open while the workflow polls for the browser sign-in: the embedded
// page takes its place and the polling ends with it, so that no failed poll raises an alert
// under the page the user signs in on.
TEST_F(SignInTest, AFallbackToTheEmbeddedPageEndsTheBrowserPolling) {
  ctx_->configXml.setValue("enableWebSSOMac", "true");
  ASSERT_TRUE(ctx_->configXml.isSsoPollingEnabledMac());
  mediator_->ssoSignIn = true;
  sign_.browserOpens = false;
  wm_->setCurrentState(SSO_POLLING_STATE);
  mediator_->startSignIn();
  EXPECT_TRUE(has("loadKeyrixUrl:" + sign_.pageUrl));
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_SIGNIN_SCREEN);
  // A poll for a delegation that was never handed to a browser fails; no step polls now.
  script_.pollResults = {kPollFailed};
  wm_->runWorkflowLoop();
  EXPECT_EQ(data().errorCode, 0);
  EXPECT_EQ(script_.pollResults.size(), 1u);
}

TEST_F(SignInTest, InterceptParametersCompleteOrRestartSignIn) {
  struct Case {
    std::string query;
    std::string token;  // held device token afterwards
    int32_t state;
  };
  const Case cases[] = {
      {"/?device_token=tok&state=s", "tok", SIGNIN_COMPLETE},
      {"/?code=c1&x=y", "c1", SIGNIN_COMPLETE},
      {"/?error=denied&code=c2", "c2", SIGNIN_COMPLETE},
      {"/?code=c3&error=e&device_token=t3", "t3", SIGNIN_COMPLETE},
      {"/?error=access_denied&reason=x", "", START_SIGNIN_WORKFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    reset();
    EXPECT_TRUE(mediator_->handleKeyrixLoad(kIntercept + c.query, true));
    EXPECT_EQ(profile_->deviceToken, c.token);
    EXPECT_EQ(wm_->getCurrentState(), c.state);
    if (c.state == SIGNIN_COMPLETE) {
      EXPECT_EQ(data().screen, SPINNER_AFTER_ZUZU_SCREEN);
      EXPECT_EQ(seen_.pageNamed("showSpinnerScreen").size(), 1u);
    }
  }
  // The error value keeps everything after "error=".
  const auto error = errorsOf("signin");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].context, "bosk-ZUZU-error");
  EXPECT_EQ(error[0].description, "access_denied&reason=x");

  // Only logged: the favicon; reported: any other intercept address.
  reset();
  EXPECT_FALSE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/favicon.ico", true));
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/elsewhere", true));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].description.rfind("unidentified-zuvu-redirect:https%3A%2F%2F", 0), 0u);
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_SIGNIN_SCREEN);
}

TEST_F(SignInTest, ALookalikeSiteIsAnOrdinaryPageAndTokensStayOutOfTheLog) {
  for (const std::string url : {"https://signin-intercept.test.other.example/?device_token=secret-1",
                                "http://signin-intercept.test/?device_token=secret-1",
                                "https://signin-intercept.test:8443/?device_token=secret-1"}) {
    reset();
    EXPECT_TRUE(mediator_->handleKeyrixLoad(url, false)) << url;
    EXPECT_EQ(profile_->deviceToken, "");
    EXPECT_EQ(data().screen, ZUZU_SCREEN);
    EXPECT_TRUE(has("showKeyrixView"));
    EXPECT_FALSE(mediator_->handleKeyrixLoad(url, true));
  }
  mediator_->handleKeyrixLoad(std::string(kIntercept) + "/other?device_token=secret-2", true);
  mediator_->onKeyrixLoadError(2, "https://idp.test/fail?code=secret-3", -1);
  for (const CapturedLine& line : recorder_.lines()) {
    EXPECT_EQ(line.message.find("secret-"), std::string::npos) << line.message;
  }
}

TEST_F(SignInTest, AnOrdinaryPageIsShownUnlessAQuitConfirmationIsPending) {
  wm_->updateWorkflowData([](WorkflowData& d) { d.quitConfirmationShown = 1; });
  EXPECT_TRUE(mediator_->handleKeyrixLoad("https://idp.test/signin", false));
  EXPECT_EQ(data().screen, ZUZU_SCREEN);
  EXPECT_EQ(seen_.serviceEvents.back(), "bosk-zuzu-load-end");
  EXPECT_FALSE(has("showKeyrixView"));
}

TEST_F(SignInTest, BrowserCodeIsExchangedForADeviceToken) {
  mediator_->ssoSignIn = true;
  profile_->webSSODebugId = "dbg-9";
  EXPECT_TRUE(mediator_->handleKeyrixLoad(mediator_->signInInterceptUrl() + "?code=abc", true));
  EXPECT_EQ(sign_.calls, std::vector<std::string>{"exchange:abc"});
  EXPECT_EQ(wm_->getCurrentState(), SIGNIN_COMPLETE);
  EXPECT_EQ(data().screen, SPINNER_AFTER_WEBSSO_POLLING_SCREEN);
  EXPECT_EQ(seen_.eventsOf("success", "device-token-from-auth-code").size(), 1u);

  reset();
  sign_.exchangeOk = false;
  EXPECT_TRUE(mediator_->handleKeyrixLoad(mediator_->signInInterceptUrl() + "?code=def", true));
  const auto failed = errorsOf("device-token-from-auth-code");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].extra, (std::map<std::string, std::string>{{"trn.number", "dbg-9"}, {"trn.quantity", "12"}}));
  EXPECT_FALSE(mediator_->ssoSignIn);
  EXPECT_NE(wm_->getCurrentState(), SIGNIN_COMPLETE);

  // An error parameter in the browser flow falls back to the embedded page.
  reset();
  mediator_->ssoSignIn = true;
  EXPECT_TRUE(mediator_->handleKeyrixLoad(mediator_->signInInterceptUrl() + "?error=x", true));
  EXPECT_FALSE(mediator_->ssoSignIn);
  ASSERT_EQ(errorsOf("signin").size(), 1u);
  EXPECT_EQ(errorsOf("signin")[0].context, "bosk-webSSO-switchToZUZU");
  EXPECT_EQ(errorsOf("signin")[0].extra,
            (std::map<std::string, std::string>{{"lui.loaded_url", "https%3A%2F%2Fsignin-intercept.test%2F%3Ferror%3Dx"},
                                                {"trn.number", "dbg-9"},
                                                {"trn.quantity", "12"}}));
  EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
}

TEST_F(SignInTest, DelegationAddressesDriveTheSocialSignIn) {
  const std::string start = std::string(kIntercept) +
                            "/delegation_start?internal_url=https%3A%2F%2Fidp.test%2Fin%3Fa%3D1"
                            "&external_url=https%3A%2F%2Fsocial.test%2Fgo";
  EXPECT_TRUE(mediator_->handleKeyrixLoad(start, true));
  EXPECT_TRUE(mediator_->socialSignIn);
  EXPECT_TRUE(has("loadKeyrixUrl:https://idp.test/in?a=1"));
  EXPECT_TRUE(has("defaultBrowser:https://social.test/go"));

  // Only what may go to a browser goes: the internal page still loads.
  for (const std::string external : {"file%3A%2F%2F%2Fetc%2Fpasswd%23https%3A%2F%2Fsocial.test", "-a%20Calculator",
                                     "http%3A%2F%2F127.0.0.1%3A9%2Fgo", "HTTPS%3A%2F%2Fsocial.test%2Fgo", "%20https%3A%2F%2Fx"}) {
    reset();
    EXPECT_TRUE(mediator_->handleKeyrixLoad(
        std::string(kIntercept) + "/delegation_start?internal_url=https%3A%2F%2Fidp.test%2Fin&external_url=" + external,
        true));
    EXPECT_TRUE(has("loadKeyrixUrl:https://idp.test/in")) << external;
    for (const std::string& call : seen_.calls) EXPECT_EQ(call.rfind("defaultBrowser:", 0), std::string::npos) << call;
  }

  // Ending without an internal page restarts sign-in.
  reset();
  EXPECT_TRUE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/delegation_end", true));
  EXPECT_TRUE(has("loadKeyrixUrl:" + sign_.pageUrl));
  EXPECT_FALSE(mediator_->socialSignIn);
  EXPECT_TRUE(has("bringApplicationToFront"));

  reset();
  EXPECT_TRUE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/delegation_error", true));
  EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
  ASSERT_EQ(seen_.pageNamed("showErrorAlert").size(), 1u);
  EXPECT_NE(seen_.pageNamed("showErrorAlert")[0].data.find("lui.error.keyrix.socialSignIn"), std::string::npos);
  ASSERT_EQ(errorsOf("signin").size(), 1u);
  EXPECT_EQ(errorsOf("signin")[0].description, "zuzu-social-error");
}

TEST_F(SignInTest, AnUnhandledViewErrorStopsLoadHandlingUntilSignInStarts) {
  mediator_->onKeyrixLoadError(2, "https://idp.test/page", -1003);
  const auto failed = errorsOf("signin");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].description, "keyrixHtmlLoadError");
  EXPECT_EQ(failed[0].subCode, -1003);
  EXPECT_FALSE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/?device_token=t", true));
  EXPECT_EQ(profile_->deviceToken, "");
  mediator_->startSignIn();
  EXPECT_TRUE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/?device_token=t", true));
  EXPECT_EQ(profile_->deviceToken, "t");

  // A host that cannot be reached is the proxy error; an intercept address that fails to
  // load is a normal ending.
  reset();
  mediator_->startSignIn();
  mediator_->onKeyrixLoadError(1, "https://idp.test/page", -1004);
  EXPECT_EQ(data().errorCode, 212);
  EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
  reset();
  mediator_->startSignIn();
  mediator_->onKeyrixLoadWarning(1, "https://idp.test/page", std::string(kIntercept) + "/?device_token=w", -1004);
  EXPECT_EQ(profile_->deviceToken, "w");
  EXPECT_EQ(wm_->getCurrentState(), SIGNIN_COMPLETE);
}

TEST_F(SignInTest, Type3SignInOpensItsWindowAndCompletesWithTheCode) {
  EXPECT_TRUE(mediator_->handleKeyrixLoad(std::string(kIntercept) +
                                              "/type3?redirect_uri=https%3A%2F%2Fidp.test%2Ft3%3Fx%3D1",
                                          true));
  EXPECT_TRUE(has("createKeyrixType3View:https://idp.test/t3?x=1|"));
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_TYPE3_SIGNIN_SCREEN);
  EXPECT_EQ(data().screen, SPINNER_BEFORE_ZUZU_TYPE3);
  // A short address has no redirect to cut out of it.
  EXPECT_TRUE(mediator_->handleKeyrixLoad(std::string(kIntercept) + "/type3", true));
  EXPECT_TRUE(has("createKeyrixType3View:|"));

  mediator_->handleKeyrixType3LoadComplete("https://idp.test/t3?x=1");
  EXPECT_TRUE(has("showKeyrixType3Window"));
  mediator_->handleKeyrixType3LoadComplete(std::string(kIntercept) + "/?code=c9&session=z");
  EXPECT_TRUE(has("hideType3Window"));
  EXPECT_EQ(profile_->deviceToken, "c9");
  EXPECT_EQ(data().screen, SPINNER_AFTER_ZUZU_TYPE3);
  EXPECT_EQ(wm_->getCurrentState(), SIGNIN_COMPLETE);
}

// An intercept address without a code (an error answer, a refusal, a bare address) stores no
// device token: the window closes and sign-in starts again.
TEST_F(SignInTest, Type3AddressWithoutACodeReturnsToTheSignInStart) {
  for (const char* tail : {"/?error=access_denied&error_description=x", "/", "/?code=&error=e"}) {
    SCOPED_TRACE(tail);
    reset();
    profile_->deviceToken = "earlier";
    mediator_->handleKeyrixType3LoadComplete(std::string(kIntercept) + tail);
    EXPECT_TRUE(has("hideType3Window"));
    EXPECT_EQ(profile_->deviceToken, "earlier");
    EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
    EXPECT_NE(data().screen, SPINNER_AFTER_ZUZU_TYPE3);
  }
}

TEST_F(SignInTest, Type3LoadErrorsByKind) {
  // 401: nothing changes.
  mediator_->onKeyrixType3LoadError(2, "https://idp.test/t3", 401);
  mediator_->handleKeyrixType3LoadComplete("https://idp.test/t3");
  EXPECT_TRUE(has("showKeyrixType3Window"));
  EXPECT_EQ(wm_->getCurrentState(), SHOWING_SIGNIN_SCREEN);

  for (int code : {-1202, -1022}) {
    SCOPED_TRACE(code);
    reset();
    mediator_->ssoSignIn = false;
    mediator_->onKeyrixType3LoadError(2, "https://idp.test:8443/t3?code=x", code);
    EXPECT_TRUE(mediator_->ssoSignIn);
    EXPECT_EQ(wm_->getCurrentState(), START_SIGNIN_WORKFLOW);
    EXPECT_EQ(data().errorDetail, "lui.error.keyrix.insecureUrl : https://idp.test");
    EXPECT_EQ(description(), std::to_string(code));
    ASSERT_EQ(seen_.pageNamed("showErrorAlert").size(), 1u);
    EXPECT_NE(seen_.pageNamed("showErrorAlert")[0].data.find("lui.error.keyrix.insecureUrl"), std::string::npos);
    EXPECT_NE(seen_.pageNamed("showErrorAlert")[0].data.find("704"), std::string::npos);
    // Further loads of the failed view are ignored until it is made again.
    mediator_->handleKeyrixType3LoadComplete(std::string(kIntercept) + "/?code=c");
    EXPECT_EQ(profile_->deviceToken, "");
    mediator_->handleKeyrixLoad(std::string(kIntercept) + "/type3?redirect_uri=x", true);
  }

  reset();
  mediator_->onKeyrixType3LoadError(1, "https://idp.test/t3", -1004);
  EXPECT_EQ(data().errorCode, 212);
  reset();
  mediator_->onKeyrixType3LoadError(2, "https://idp.test/t3", -1001);
  ASSERT_EQ(errorsOf("signin").size(), 1u);
  EXPECT_EQ(errorsOf("signin")[0].description, "keyrixType3HtmlLoadError");
  EXPECT_EQ(errorsOf("signin")[0].extra.at("event.value"), "https://idp.test/t3");
}

}  // namespace
}  // namespace uitest

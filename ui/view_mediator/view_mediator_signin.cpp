// The windowed mediator's sign-in: starting it (embedded page, browser with or without
// delegation polling) and watching every URL the sign-in view and the type-3 view load, to
// recognise the intercept addresses that end a sign-in flow.
#include <map>
#include <string>

#include "app/collaborators/ingest.h"
#include "app/collaborators/user_profile.h"
#include "app/collaborators/vod_wrapper.h"
#include "app/config/service_hosts.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/workflow_manager.h"
#include "app/workflow/workflow_state.h"
#include "foundation/strings/open_url.h"
#include "foundation/strings/string_utils.h"
#include "ui/view_mediator/intercept_url.h"
#include "ui/view_mediator/mediator_services.h"
#include "ui/view_mediator/view_mediator_ui.h"

namespace ui {
namespace {

// Same log module name as view_mediator_ui.cpp, so sign-in lines and the mediator's other lines
// share one tag in the log.
const char* const kModule = "ViewMediatorUI";
// Installer error of a proxy that asks for credentials.
constexpr int kProxyError = 212;
// Error code of every sign-in error event.
constexpr int32_t kSignInErrorCode = 704;
// The platform's certificate failures and its refusal of an insecure connection.
constexpr int kFirstCertificateError = -1204;
// Inclusive upper end: onKeyrixType3LoadError treats -1204 through -1200 as certificate failures,
// so -1202 matches and -1199 does not.
constexpr int kLastCertificateError = -1200;
constexpr int kInsecureConnectionRefused = -1022;
// A type-2 load error of the type-3 view with this code is logged and ignored, and the view is not
// marked in error.
constexpr int kHttpUnauthorized = 401;
// The error flag of a dialog: its retry/quit buttons.
constexpr int kErrorFlagSet = 1;

using Fields = std::map<std::string, std::string>;

// Null when there is no application context; every caller here checks the result before using it.
UserProfile* profile() {
  ApplicationContext* ctx = context();
  return ctx ? ctx->userProfile.get() : nullptr;
}

// False without a context. After a failed browser sign-in, ssoSignIn is cleared only when this is
// false, so the next attempt uses the embedded page.
bool webSsoEnabled() {
  ApplicationContext* ctx = context();
  return ctx && ctx->configXml.isWebSsoEnabledMac();
}

// This helper and the two after it do nothing when there is no workflow manager.
void setScreen(int32_t screen) {
  if (WorkflowManager* wm = workflow()) wm->setCurrentScreen(screen);
}

void networkFailure(const std::string& detail) {
  if (WorkflowManager* wm = workflow()) wm->handleNetworkFailure(detail);
}

// Raises workflow error 212 with its second argument true; callers follow it with a state change
// or a return.
void proxyError() {
  if (WorkflowManager* wm = workflow()) wm->setWorkflowError(kProxyError, true);
}

// An error dialog with only its key, the error flag, and optionally a code and parameter.
void errorDialog(const std::string& key, const std::string& code = {}, const std::string& param = {}) {
  if (WorkflowManager* wm = workflow())
    wm->showErrorAlert(key, kErrorFlagSet, code, param, std::string(), std::string(), false, {}, 0, std::string());
}

void serviceEventWithParams(const std::string& name, const Fields& params) {
  if (VODWrapper* vod = VODWrapper::getInstance()) vod->sendServiceEventWithParams("", name, params);
}

// Every event sent from here carries code 704 and the tag "qev"; subCode carries the view's own
// error code where there is one, else 0.
void errorEvent(const std::string& contextName, const std::string& subcategory, const std::string& subtype,
                const std::string& description, int32_t subCode, const Fields& extra) {
  if (Ingest* ingest = Ingest::getInstance())
    ingest->sendErrorEvent(contextName, subcategory, subtype, kSignInErrorCode, "qev", description, subCode, extra);
}

// Takes the URL by value, so the caller's string stays unencoded; only the returned copy goes into
// the reports.
std::string encoded(std::string url) {
  StringUtils::urlEncode(url);
  return url;
}

// The first value of a parameter anywhere in the URL, cut at the next "&" when asked.
bool findParameter(const std::string& url, const std::string& marker, bool cutAtAmpersand, std::string& value) {
  // Searches the whole URL, not just its query, and takes the first match. For
  // "h/?a=1&code=XY&b=2" and "code=", value is "XY" when cutting and "XY&b=2" otherwise; with no
  // "&" after the marker, both give the rest of the URL.
  const size_t at = url.find(marker);
  if (at == std::string::npos) return false;
  value = url.substr(at + marker.size());
  if (cutAtAmpersand) value = value.substr(0, value.find('&'));
  return true;
}

// A missing parameter yields an empty string; a present one is URL-decoded, so "%2F" arrives as
// "/".
std::string decodedParameter(const ParameterMap& query, const char* name) {
  const auto found = query.find(name);
  std::string value = found == query.end() ? std::string() : found->second;
  StringUtils::urlDecodeInPlace(value);
  return value;
}

}  // namespace

// Read from the ServiceHosts singleton on every call, so each URL check uses its current value.
std::string ViewMediatorUI::interceptBase() const { return app::ServiceHosts::instance().interceptBaseUrl(); }

std::string ViewMediatorUI::signInInterceptUrl() const { return interceptBase() + "/"; }

std::string ViewMediatorUI::flowName() const { return ssoSignIn ? "SSO" : "ZUZU"; }

// Empty unless a browser sign-in is running and a profile exists; otherwise the web SSO debug id
// and its elapsed seconds, attached to SSO error events.
Fields ViewMediatorUI::transactionPair() const {
  UserProfile* user = profile();
  if (!ssoSignIn || !user) return {};
  return {{"trn.number", user->webSSODebugId}, {"trn.quantity", user->getWebSSOElapsedSeconds()}};
}

// The page URL is fetched first, even for a browser sign-in, because it is the fallback when no
// browser opens. A status of 1 skips sign-in and moves the workflow to the platform compatibility
// check.
void ViewMediatorUI::startSignIn() {
  host_->showMainView();
  UserProfile* user = profile();
  SignInUrlStatus status;
  const std::string pageUrl = user ? user->getZUZUUrl(status) : std::string();
  if (user && status.status == 1) {
    setWorkflowState(CHECK_FOR_PLATFORM_COMPATIBILITY_AUTH);
    return;
  }
  setScreen(SPINNER_BETWEEN_WELCOME_ZUZU);
  // A new attempt clears the sign-in view's error flag, so handleKeyrixLoad acts on loads again,
  // and forgets any earlier social sign-in.
  keyrixViewInError_ = false;
  socialSignIn = false;

  // Browser sign-in: both URLs must be fetched first. A failure reports the event, with the debug
  // id when one is held, and ends in a network failure.
  if (ssoSignIn && user) {
    setScreen(SPINNER_BEFORE_WEBSSO_POLLING_SCREEN);
    std::string internalUrl, externalUrl;
    if (!user->getWebSSOUrls(internalUrl, externalUrl)) {
      sendServiceEvent("bosk-webSSO-getUrls-failed");
      Fields extra;
      if (!user->webSSODebugId.empty()) extra["trn.number"] = user->webSSODebugId;
      errorEvent("bosk-webSSO-getUrls-failed", "SSO", "sso-urls", "get-urls-failed", 0, extra);
      if (!webSsoEnabled()) ssoSignIn = false;
      networkFailure("");
      return;
    }
    // When the external URL opens in the browser, the polling setting picks how the attempt goes
    // on; when it does not open, control falls through to the embedded page below.
    if (user->openInWebSSOBrowser(externalUrl)) {
      ApplicationContext* ctx = context();
      if (ctx && ctx->configXml.isSsoPollingEnabledMac()) {
        showSSOPollingScreen();
        ParameterMap parameters;
        StringUtils::parseParameterList(internalUrl, parameters);
        const auto id = parameters.find("delegated_request_id");
        // An internal URL without delegated_request_id stores an empty id.
        user->setDelegatedRequestId(id == parameters.end() ? std::string() : id->second);
        return;
      }
      // Without polling, the start time feeds the elapsed seconds of transactionPair, and the
      // internal URL loads in the sign-in view, whose loads reach handleKeyrixLoad where the
      // intercept address is caught.
      user->setWebSSOStartTime();
      sendAnalytics("", "SSO", "success", "sso-urls", "");
      host_->loadKeyrixUrl(internalUrl);
      return;
    }
    // No browser: the embedded page instead. The workflow stops polling for a browser sign-in
    // that never started: its failure would raise an alert under the page the user signs in on.
    if (!webSsoEnabled()) ssoSignIn = false;
    if (WorkflowManager* wm = workflow(); wm && wm->getCurrentState() == SSO_POLLING_STATE)
      setWorkflowState(SHOWING_SIGNIN_SCREEN);
  }

  // Embedded page: its load start is reported here and its load end in the kNone case of
  // handleKeyrixLoad.
  if (!pageUrl.empty()) {
    sendServiceEvent("bosk-zuzu-load-start");
    sendAnalytics("bosk-zuzu-load-start", "ZUZU", "load-start", "zuzu-page", "zuzu");
    host_->loadKeyrixUrl(pageUrl);
    return;
  }
  // No page URL: a proxy asking for credentials raises the proxy error rather than a network
  // failure.
  if (user && user->getNetworkState() == kNetworkProxyAuthRequired) {
    host_->showMainView();
    proxyError();
    return;
  }
  // Any other cause of an empty page URL, a missing profile included, ends in a network failure
  // carrying the status text.
  networkFailure("getZUZUUrl-failed : " + status.text);
}

// While keyrixViewInError_ is set every load is ignored and false returned. Otherwise intercept
// kinds are acted on and return true, a plain page load shows the view, and favicon or other
// intercept URLs go on to the parameter checks.
bool ViewMediatorUI::handleKeyrixLoad(const std::string& url, bool fromError) {
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "handleLoadComplete: %s", urlForLog(url).c_str());
  if (keyrixViewInError_) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Ignoring handleLoadComplete as keyrix html view is in error state");
    return false;
  }
  const InterceptMatch match = matchInterceptUrl(url, interceptBase());
  switch (match.kind) {
    case InterceptKind::kType3: {
      // The type-3 view opens on the redirect_uri of the intercept query; its error flag is
      // cleared before the view is made, so its first loads are not ignored.
      const std::string redirect = queryValue(match.query, "redirect_uri", true);
      host_->showMainView();
      showSpinnerScreen(kSpinnerScreen);
      setScreen(SPINNER_BEFORE_ZUZU_TYPE3);
      const std::string title = getLocalizedString("lui.window.type3title");
      keyrixType3ViewInError_ = false;
      host_->createKeyrixType3View(redirect, title);
      setWorkflowState(SHOWING_TYPE3_SIGNIN_SCREEN);
      return true;
    }
    case InterceptKind::kDelegationStart: {
      // Social sign-in: the flag makes later events carry "social-zuzu". The view loads the
      // decoded internal_url while the decoded external_url goes to the browser.
      socialSignIn = true;
      sendServiceEvent("bosk-zuzu-social-start");
      sendAnalytics("bosk-zuzu-social-start", "ZUZU", "load-start", "zuzu-page", "social-zuzu");
      ParameterMap query;
      StringUtils::parseQueryString(url, query);
      host_->loadKeyrixUrl(decodedParameter(query, "internal_url"));
      const std::string external = decodedParameter(query, "external_url");
      // An external URL that fails the browser rule is not opened, yet the URL still counts as
      // handled because the internal URL is already loading.
      if (!app::ServiceHosts::instance().passesBrowserRule(external, kModule)) return true;
      // A supplied opener, as tests set, replaces the platform call.
      if (signInActions_.openInDefaultBrowser)
        signInActions_.openInDefaultBrowser(external);
      else
        ZUVUUtils::openURLInDefaultBrowser(external, false);
      return true;
    }
    case InterceptKind::kDelegationEnd: {
      sendServiceEvent("bosk-zuzu-social-end");
      sendAnalytics("bosk-zuzu-social-end", "ZUZU", "load-end", "zuzu-page", "social-zuzu");
      ParameterMap query;
      StringUtils::parseQueryString(url, query);
      // With an internal_url the view continues on it; without one the whole sign-in starts over.
      // Either way the installer comes back to the front after the browser step.
      const std::string internal = decodedParameter(query, "internal_url");
      if (!internal.empty()) {
        host_->loadKeyrixUrl(internal);
        host_->showMainView();
        showSpinnerScreen(kSpinnerScreen);
      } else {
        showSpinnerScreen(kSpinnerScreen);
        startSignIn();
      }
      host_->bringApplicationToFront();
      return true;
    }
    // A social sign-in failure shows the retry/quit dialog and sends the workflow back to the
    // start of sign-in.
    case InterceptKind::kDelegationError:
      sendServiceEvent("bosk-zuzu-social-error");
      errorEvent("bosk-zuzu-social-error", "ZUZU", "signin", "zuzu-social-error", 0, {});
      errorDialog("lui.error.keyrix.socialSignIn");
      setWorkflowState(START_SIGNIN_WORKFLOW);
      host_->bringApplicationToFront();
      return true;
    case InterceptKind::kNone: {
      // Not an intercept: after a load error this returns false so the error callback treats it as
      // a real failure; after a normal load the sign-in page counts as shown.
      if (fromError) return false;
      setScreen(ZUZU_SCREEN);
      sendServiceEvent("bosk-zuzu-load-end");
      sendAnalytics("bosk-zuzu-load-end", workflowName(), "load-end", "zuzu-page", "zuzu");
      WorkflowManager* wm = workflow();
      // The view is shown unless the quit confirmation is up; with no workflow manager it is
      // shown.
      if (!wm || !wm->getWorkflowData().quitConfirmationShown) host_->showKeyrixView();
      return true;
    }
    case InterceptKind::kFavicon:
    case InterceptKind::kOther:
      break;
  }
  // Favicon and other intercept URLs: a device_token, code or error parameter ends the flow.
  if (handleInterceptParameters(url)) return true;
  // An intercept URL with none of them is reported unless it is a favicon with an empty query;
  // either way it is logged and false is returned.
  if (match.kind != InterceptKind::kFavicon || !match.query.empty()) {
    const std::string loaded = encoded(url);
    serviceEventWithParams("bosk-unidentified-zuvu-redirect", {{"loadedUrl", loaded}});
    // SSO events carry the transaction pair; others carry which embedded flow was running.
    Fields extra = ssoSignIn ? transactionPair() : Fields{{"event.value", socialSignIn ? "social-zuzu" : "zuzu"}};
    errorEvent("bosk-unidentified-zuvu-redirect", flowName(), "signin", "unidentified-zuvu-redirect:" + loaded, 0,
               extra);
  }
  qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "got zuvu redirect url: %s", urlForLog(url).c_str());
  return false;
}

// Always true, so intercept handlers can return its result. The token field takes whatever the
// caller passes, an authorization code included in the embedded and type-3 paths.
bool ViewMediatorUI::completeWithDeviceToken(const std::string& token, int32_t screen) {
  if (UserProfile* user = profile()) user->deviceToken = token;
  host_->showMainView();
  showSpinnerScreen(kSpinnerScreen);
  setScreen(screen);
  setWorkflowState(SIGNIN_COMPLETE);
  return true;
}

// Checks device_token, code and error in that order and acts on the first present, so a URL
// carrying both device_token= and error= completes sign-in. Returns false only when none is found.
bool ViewMediatorUI::handleInterceptParameters(const std::string& url) {
  std::string value;
  if (findParameter(url, "device_token=", true, value)) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "got device token: %s", urlForLog(url).c_str());
    return completeWithDeviceToken(value, SPINNER_AFTER_ZUZU_SCREEN);
  }
  if (findParameter(url, "code=", true, value)) {
    qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "got code param in redirect url");
    UserProfile* user = profile();
    // Outside a browser sign-in, or with no profile, the code is stored as the device token
    // directly.
    if (!ssoSignIn || !user) return completeWithDeviceToken(value, SPINNER_AFTER_ZUZU_SCREEN);
    host_->showMainView();
    host_->bringApplicationToFront();
    showSpinnerScreen(kSpinnerScreen);
    setScreen(SPINNER_AFTER_WEBSSO_POLLING_SCREEN);
    // In a browser sign-in the code is exchanged for a device token; the spinner and screen are
    // set before the exchange is tried.
    if (user->getDeviceTokenFromAuthCode(value)) {
      sendAnalytics("", workflowName(), "success", "device-token-from-auth-code", "");
      setWorkflowState(SIGNIN_COMPLETE);
      return true;
    }
    // A failed exchange still returns true: the URL was an intercept, and the failure goes to the
    // workflow as a network failure.
    sendServiceEvent("bosk-webSSO-fetchTokenFromCode-failed");
    errorEvent("bosk-webSSO-fetchTokenFromCode-failed", workflowName(), "device-token-from-auth-code",
               "device-token-from-code-failed", 0, transactionPair());
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Unable to fetch device token from authorisation code");
    if (!webSsoEnabled()) ssoSignIn = false;
    networkFailure("");
    return true;
  }
  // Not cut at "&", so "?error=denied&state=1" yields "denied&state=1", reported whole.
  if (findParameter(url, "error=", false, value)) {
    const std::string loaded = encoded(url);
    if (ssoSignIn) {
      serviceEventWithParams("bosk-webSSO-switchToZUZU", {{"errorParamValue", value}});
      Fields extra = transactionPair();
      extra["lui.loaded_url"] = loaded;
      errorEvent("bosk-webSSO-switchToZUZU", "SSO", "signin", value, 0, extra);
      qevLog(kModule, zuvu::LOG_LEVEL_INFO, nullptr, "got error param in redirect url falling back");
      // A browser sign-in that gets an error falls back to the embedded page on the next start,
      // whatever the configuration says.
      ssoSignIn = false;
    } else {
      serviceEventWithParams("bosk-ZUZU-error", {{"errorParamValue", value}});
      errorEvent("bosk-ZUZU-error", "ZUZU", "signin", value, 0,
                 {{"lui.loaded_url", loaded}, {"event.value", socialSignIn ? "social-zuzu" : "zuzu"}});
    }
    // Both branches restart sign-in and bring the installer forward.
    setWorkflowState(START_SIGNIN_WORKFLOW);
    host_->bringApplicationToFront();
    return true;
  }
  return false;
}

// Like handleKeyrixLoad for the type-3 view, but only the code of an intercept URL matters; loads
// are ignored while keyrixType3ViewInError_ is set.
void ViewMediatorUI::handleKeyrixType3LoadComplete(const std::string& url) {
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "handleKeyrixType3LoadComplete: %s", urlForLog(url).c_str());
  if (keyrixType3ViewInError_) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
           "Ignoring handleKeyrixType3LoadComplete as keyrix type3 html view is in error state");
    return;
  }
  const InterceptMatch match = matchInterceptUrl(url, interceptBase());
  // Every non-intercept load shows the type-3 window, so it appears once its page has loaded.
  if (match.kind == InterceptKind::kNone) {
    host_->showKeyrixType3Window();
    return;
  }
  // Any intercept address closes the type-3 window before its query is read.
  host_->hideType3Window();
  const std::string code = queryValue(match.query, "code", false);
  if (code.empty()) {
    // The identity service ended the attempt without a code (an error or a refusal): no device
    // token to store, so sign-in starts again, as in the embedded flow.
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "no auth code in type3 redirect url: %s", urlForLog(url).c_str());
    host_->showMainView();
    showSpinnerScreen(kSpinnerScreen);
    setWorkflowState(START_SIGNIN_WORKFLOW);
    host_->bringApplicationToFront();
    return;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_TRACE, nullptr, "got auth code: %s", urlForLog(url).c_str());
  // The code is stored as the device token, with the type-3 spinner screen.
  completeWithDeviceToken(code, SPINNER_AFTER_ZUZU_TYPE3);
}

// The handled result is dropped; the callback reports true either way.
bool ViewMediatorUI::onKeyrixLoadComplete(const std::string& url) {
  handleKeyrixLoad(url, false);
  return true;
}

bool ViewMediatorUI::onKeyrixLoadError(int type, const std::string& url, int code) {
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Error in keyrix html type: %d url: %s code:%d", type,
         urlForLog(url).c_str(), code);
  // An intercept address, which its host does not serve, ends here as a normal ending.
  if (handleKeyrixLoad(url, true)) return true;
  // Later loads are ignored until startSignIn clears this flag.
  keyrixViewInError_ = true;
  // Type 1 raises the proxy error and restarts sign-in; any other type is reported with the view's
  // code as subCode and the URL, then handed on as a network failure.
  if (type == 1) {
    proxyError();
    setWorkflowState(START_SIGNIN_WORKFLOW);
    return true;
  }
  Fields extra = transactionPair();
  extra["event.value"] = url;
  errorEvent("", flowName(), "signin", "keyrixHtmlLoadError", code, extra);
  networkFailure("keyrixHtmlLoadError");
  return true;
}

bool ViewMediatorUI::onKeyrixLoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl,
                                         int code) {
  qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
         "Warning in keyrix html type: Main Url: %s , Error in loading Url: %s type: %d code:%d",
         urlForLog(mainUrl).c_str(), urlForLog(failingUrl).c_str(), type, code);
  // Only the failing URL is checked, so an intercept address there still ends the flow; anything
  // else is only logged.
  handleKeyrixLoad(failingUrl, true);
  return true;
}

bool ViewMediatorUI::onKeyrixType3LoadError(int type, const std::string& url, int code) {
  const std::string logged = urlForLog(url);
  if (type == 2 && code == kHttpUnauthorized) {
    qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr, "Ignoring error in keyrixtype3 html type: %d url: %s code:%d",
           type, logged.c_str(), code);
    return true;
  }
  qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Error in keyrixtype3 html type: %d url: %s code:%d", type,
         logged.c_str(), code);
  // Every error not ignored above marks the type-3 view, so its later loads are ignored until the
  // view is made again.
  keyrixType3ViewInError_ = true;
  if (type == 1) {
    proxyError();
    setWorkflowState(START_SIGNIN_WORKFLOW);
    return true;
  }
  if ((code >= kFirstCertificateError && code <= kLastCertificateError) || code == kInsecureConnectionRefused) {
    qevLog(kModule, zuvu::LOG_LEVEL_ERROR, nullptr, "Error loading insecure url %s", logged.c_str());
    UrlRecord record;
    StringUtils::parseHostAndPort(url, record);
    const size_t at = record.host.empty() ? std::string::npos : url.find(record.host);
    const std::string site = at == std::string::npos ? std::string() : url.substr(0, at) + record.host;
    if (WorkflowManager* wm = workflow()) {
      // The workflow records the numeric code and the site as detail; the dialog gets 704 as its
      // code and the site as its parameter.
      wm->setErrorDescription(std::to_string(code));
      wm->setErrorDetail("lui.error.keyrix.insecureUrl : " + site);
    }
    errorDialog("lui.error.keyrix.insecureUrl", std::to_string(kSignInErrorCode), site);
    // The next attempt goes through the system browser.
    ssoSignIn = true;
    setWorkflowState(START_SIGNIN_WORKFLOW);
    return true;
  }
  // Other failures are reported with the view's code and URL and go to the workflow as a network
  // failure.
  errorEvent("", flowName(), "signin", "keyrixType3HtmlLoadError", code, {{"event.value", url}});
  networkFailure("keyrixType3HtmlLoadError");
  return true;
}

bool ViewMediatorUI::onKeyrixType3LoadWarning(int type, const std::string& mainUrl, const std::string& failingUrl,
                                              int code) {
  qevLog(kModule, zuvu::LOG_LEVEL_WARN, nullptr,
         "Warning in keyrixtype3 html: Main Url: %s , Error in loading Url: %s type: %d code:%d",
         urlForLog(mainUrl).c_str(), urlForLog(failingUrl).c_str(), type, code);
  // Logs only; a subresource failure in the type-3 view changes no state.
  return true;
}

}  // namespace ui

/*
 * Drives the sign-in SDK through the controller interface and turns its notifier-based requests
 * into blocking calls. Each blocking call registers its API name in apiManager_, starts the
 * controller request, waits on the entry's event, then reads and removes the entry. The static
 * notifiers run on SDK threads, find the live wrapper through the application context and route to
 * onProfileReady, onWorkflowReady or onAccessTokenReady. These pick the waiter to signal by which
 * names are registered. initializeZynWrapper must run first; without a controller the other calls
 * return false. The last workflow descriptor is shared under workflowResultsLock_ and the network
 * state lives in an atomic.
 */
#include "signin-client/zyn_wrapper.h"

#include <memory>
#include <new>
#include <utility>

#include "app/collaborators/ingest.h"
#include "app/collaborators/view_mediator_base.h"
#include "app/context/app_log.h"
#include "app/context/application_context.h"
#include "app/workflow/installer_error_code.h"
#include "foundation/json/json_reader.h"
#include "foundation/threads/events.h"
#include "zyn/platform/config/ZynStatusCode.h"

namespace {

const char* const kModule = "ZynWrapper";

// The single slot for the last workflow descriptor; each new descriptor overwrites the previous
// one.
constexpr int kWorkflowKey = 0;
// The error source of the sign-in client's error events ("qev").
constexpr int kErrorSourceQev = 3;
constexpr unsigned kInitializeProfileWaitValue = 5000;

const char* const kSignInWorkflowId = "zuzu_auth_workflow";
const char* const kSignInWorkflowType = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
const char* const kSystemBrowserWorkflowId = "system_browser_login";
const char* const kSystemBrowserWorkflowType = "SYSTEM_BROWSER_WORKFLOW";

// The level name is pasted onto LOG_LEVEL_, so ZLOG(INFO, ...) logs at zuvu::LOG_LEVEL_INFO under
// this module's name.
#define ZLOG(level, ...) qevLog(kModule, zuvu::LOG_LEVEL_##level, nullptr, __VA_ARGS__)

// A workflow descriptor: a JSON object; anything else does not parse.
bool parseDescriptor(const std::string& text, rapidjson::Document& out) {
  // Unparsable text and valid JSON that is not an object, such as an array, both return false, so
  // callers need only one check.
  return zuvu::json::parseDocument(text, out) && out.IsObject();
}

using zuvu::json::memberString;

bool isStatus(const std::error_code& status, orvix::zyn::ZynStatusCode code) {
  // std::error_code equality compares both category and value, so a code of another category with
  // the same number does not match.
  return status == orvix::zyn::make_error_code(code);
}

// "<value> : <message>", the error text of a failed SDK status.
std::string statusText(const std::error_code& status) {
  // For example, a status of value 7 gives "7 : " followed by its category's message for 7.
  return std::to_string(status.value()) + " : " + status.message();
}

bool ssoSignInRunning() {
  ApplicationContext* context = ApplicationContext::peekInstance();
  // Missing context or mediator counts as not running, so the authorisation-code path of
  // storeDeviceToken is taken.
  return context && context->viewMediator && context->viewMediator->ssoSignIn.load();
}

}  // namespace

ZynWrapper::ZynWrapper() : apiManager_(std::make_unique<ZynAsyncAPIManager>()) { ZLOG(INFO, "Inside ZynWrapper"); }

ZynWrapper::~ZynWrapper() {
  ZLOG(INFO, "Inside ~ZynWrapper");
  // The controller is stopped before apiManager_ goes, because notifier runs that are still
  // finishing use apiManager_ while the controller's destructor waits for them.
  config_.reset();
  stopController();
  apiManager_.reset();
  ZLOG(INFO, "Inside ~ZynWrapper. Completed");
}

void ZynWrapper::stopController() {
  // Nothing to stop when no controller was created or it was already stopped.
  if (!controller_) return;
  // The controller's destructor waits for the notifier runs still in flight, which read
  // controller_; the pointer is let go only once they have ended.
  delete controller_.get();
  (void)controller_.release();
}

bool ZynWrapper::initZynAppLibConfig(const std::string& clientId, const std::string& credentialGuid,
                                     const std::string& scope) {
  ApplicationContext* context = ApplicationContext::peekInstance();
  // A stage environment selects 2; otherwise, including when there is no context, 5 is used.
  const int environment = context && context->configXml.isStageEnvironment() ? 2 : 5;
  ZLOG(INFO, "Inside initZynAppLibConfig. Environment: %d", environment);
  // Only allocation failure is caught, and config_ is assigned last, so a failure leaves any
  // previous config in place.
  try {
    auto config = std::make_unique<orvix::zyn::ZynAppLibConfig>();
    config->appId = kZynAppId;
    config->appVersion = kZynAppVersion;
    config->appLocale.clear();
    config->clientId = clientId;
    config->clientSecret = credentialGuid;
    config->scope = scope;
    config->environment = environment;
    config->runtimeMode = 4;
    config->startupProfileMode = 0;
    config->resetFlag = 0;
    config->unusedFlag = true;
    config->unusedTexts = {};
    config->extBrowserAuth = {"", "", false};
    config->helperToolFolder.clear();
    config->appSandboxed = false;
    config->unusedNumber = 0;
    config_ = std::move(config);
    return true;
  } catch (const std::bad_alloc&) {
    ZLOG(ERROR, "Inside initZynAppLibConfig. Failed to construct ZynConfig");
    sendZynErrorEvent("InitZYNAppLibConfig", -1, "Failure", "");
    return false;
  }
}

bool ZynWrapper::initializeZynWrapper(const std::string& clientId, const std::string& credentialGuid,
                                      const std::string& scope) {
  ZLOG(INFO, "Inside initializeZynWrapper");
  // A config failure happens before any entry is registered, so there is nothing to remove.
  if (!initZynAppLibConfig(clientId, credentialGuid, scope)) return false;
  // The entry is registered before the controller starts, so an early profile or workflow notifier
  // finds it and signals. The result is ignored, so an entry still registered from an earlier call
  // is reused.
  apiManager_->addElement(kZynApiInitializeProfile);
  controller_ = createZynController(*config_);
  // The factory or makeSdkZynController may return null.
  if (!controller_) {
    ZLOG(ERROR, "Inside initializeZynWrapper. Failed to create the ZYN controller");
    // With the entry gone, a later waitForZynReadyCB finds nothing to wait on.
    apiManager_->cleanResponse(kZynApiInitializeProfile);
    return false;
  }
  // Plain static functions serve as notifiers because they convert to ZynNotifier; they reach this
  // wrapper through notify.
  controller_->InitializeProfile(&ZynWrapper::_ProfileReadyCallback, &ZynWrapper::_WorkflowReadyCallback,
                                 kInitializeProfileWaitValue);
  // Workflow parameters are applied after initialisation has started, with the sign-in watcher
  // turned on.
  controller_->ApplyWorkflowParams({ApplicationContext::getLocale(), kZynAppDisplayName, kZynAppVersion}, true);
  return true;
}

bool ZynWrapper::waitForZynReadyCB() {
  ZLOG(INFO, "Inside waitForZynReadyCB.");
  // No entry means an earlier wait already ended and removed it, or it was never registered.
  if (!apiManager_->checkEntry(kZynApiInitializeProfile)) return true;
  const int waited = apiManager_->waitForAPIEvent(kZynApiInitializeProfile, kZynReadyTimeoutMs);
  // The entry is removed before the outcome is examined, so every path frees the event and a
  // repeated call returns true at once.
  apiManager_->cleanResponse(kZynApiInitializeProfile);
  if (waited == ZUVU_EVENT_TIMED_OUT) {
    sendZynErrorEvent(kZynApiInitializeProfile, -1, "Timeout", "");
    return false;
  }
  // A failed wait is no sign that the SDK is ready.
  if (waited != ZUVU_EVENT_SET) {
    sendZynErrorEvent(kZynApiInitializeProfile, -1, "Failure", "");
    return false;
  }
  return true;
}

bool ZynWrapper::getKeyrixProfile(std::string& profileJson, std::string& errorText) {
  ZLOG(INFO, "Inside getKeyrixProfile");
  if (!controller_) {
    errorText = "controller-missing";
    ZLOG(ERROR, "Inside getKeyrixProfile. ZYN controller not initialized");
    return false;
  }
  // addElement fails while another request of the same name is still registered; the request is
  // then not started.
  if (!apiManager_->addElement(kZynApiGetKeyrixProfile)) {
    errorText = "addEntry-failed";
    ZLOG(WARN, "Failed to add entry for _getKeyrixProfile APi");
    return false;
  }
  // onAccessTokenReady stores this request's token response and status in the entry, then signals.
  controller_->GetKeyrixAccessToken(&ZynWrapper::GetKeyrixAccessToken_profileNotifier,
                                    &ZynWrapper::_WorkflowReadyCallback, true, false);
  const int waited = apiManager_->waitForAPIEvent(kZynApiGetKeyrixProfile, kZynProfileTimeoutMs);
  bool ok = false;
  if (waited == ZUVU_EVENT_TIMED_OUT) {
    errorText = "timeout";
    sendZynErrorEvent(kZynApiGetKeyrixProfile, -1, "Timeout", "");
  } else {
    if (waited == ZUVU_EVENT_SET) ZLOG(INFO, "Inside _getKeyrixProfile wait signaled");
    // After a failed wait with no notifier, the status is the entry's default value 0 and the data
    // is empty, so the else branch below reports value 0.
    const std::error_code status = apiManager_->getError(kZynApiGetKeyrixProfile);
    const std::string data = apiManager_->getData(kZynApiGetKeyrixProfile);
    // Only a successful request with a profile signs the user in; a failed one stores its
    // status with no profile.
    if (waited == ZUVU_EVENT_SET && status.value() == 0 && !data.empty()) {
      profileJson = data;
      ok = true;
    } else {
      // For example, a status of value 7 gives errorText "7 : <message>".
      errorText = statusText(status);
      sendZynErrorEvent(kZynApiGetKeyrixProfile, status.value(), status.message(), "");
    }
  }
  // Every path after registration reaches this point, so the entry never outlives the call.
  apiManager_->cleanResponse(kZynApiGetKeyrixProfile);
  return ok;
}

bool ZynWrapper::getZUZUURL(std::string& url, SignInResult& result) {
  ZLOG(INFO, "Inside _getZUZUURL");
  // The result starts as code -1 with an empty reason, and each early return sets only the reason.
  result = {-1, ""};
  if (!controller_) {
    result.reason = "controller-missing";
    ZLOG(ERROR, "Inside getZUZUURL. ZYN controller not initialized");
    return false;
  }
  if (!apiManager_->addElement(kZynApiGetZUZUURL)) {
    result.reason = "addEntry-failed";
    ZLOG(WARN, "Failed to add entry for getZUZUURL APi");
    return false;
  }
  // Completion comes in one of two ways: onWorkflowReady stores the descriptor and signals, or
  // onProfileReady sets userAlreadySignedIn_ and signals.
  controller_->StartSignInWorkflow();
  const int waited = apiManager_->waitForAPIEvent(kZynApiGetZUZUURL, kZynSignInUrlTimeoutMs);
  bool ok = false;
  if (waited != ZUVU_EVENT_SET) {
    result.reason = waited == ZUVU_EVENT_TIMED_OUT ? "Timeout" : "Failure";
    sendZynErrorEvent(kZynApiGetZUZUURL, -1, result.reason, "");
  } else {
    ZLOG(INFO, "Inside getZUZUURL wait signaled");
    // Code 1 separates an already signed-in user from success (0) and failure (-1); ok stays
    // false, so no URL is returned.
    if (userAlreadySignedIn_.load()) {
      result = {1, "User-Already-SignedIn"};
      sendZynErrorEvent(kZynApiGetZUZUURL, -1, result.reason, "");
    } else {
      std::string errorText;
      // The descriptor was stored under kWorkflowKey by onWorkflowReady before it signalled.
      ok = parseWorkflowResultForZUZU(getWorkflowresultFromMap(kWorkflowKey), url, errorText);
      // On success errorText is empty, so the result becomes {0, ""}.
      result = {ok ? 0 : -1, errorText};
    }
  }
  apiManager_->cleanResponse(kZynApiGetZUZUURL);
  return ok;
}

bool ZynWrapper::parseWorkflowResultForZUZU(const std::string& json, std::string& url, std::string& errorText) {
  ZLOG(INFO, "Inside parseWorkflowResultForZUZU");
  rapidjson::Document descriptor;
  // An empty descriptor, as when the key was never stored, fails here with "parsing-failed".
  if (!parseDescriptor(json, descriptor)) {
    errorText = "parsing-failed";
    sendZynErrorEvent(kZynApiGetZUZUURL, -1, errorText, json);
    return false;
  }
  url = memberString(descriptor, "entryUrl");
  const std::string id = memberString(descriptor, "id");
  const std::string type = memberString(descriptor, "type");
  // The URL is checked before id and type; both of these must then match the embedded-browser
  // sign-in workflow.
  if (url.empty()) {
    errorText = "url-empty";
    sendZynErrorEvent(kZynApiGetZUZUURL, -1, errorText, json);
    return false;
  }
  if (id == kSignInWorkflowId && type == kSignInWorkflowType) return true;
  // The URL is cleared so a caller never receives one from a different workflow.
  url.clear();
  errorText = "invalid-id/type";
  sendZynErrorEvent(kZynApiGetZUZUURL, -1, errorText, "id : " + id + ", type : " + type);
  return false;
}

bool ZynWrapper::failStoreDeviceToken(bool registered, const std::string& error, std::string& errorText) {
  errorText = error;
  // registered is true only when this call added the entry, so an entry owned by another call
  // still in flight is never removed.
  if (registered) apiManager_->cleanResponse(kZynApiStoreDeviceToken);
  return false;
}

bool ZynWrapper::storeDeviceToken(const std::string& token, std::string& errorText) {
  // This is the descriptor stored by the last workflow notifier, normally during getZUZUURL.
  const std::string workflow = getWorkflowresultFromMap(kWorkflowKey);
  ZLOG(TRACE, "Inside storeDeviceToken workflow result retrived is %s", workflow.c_str());
  // Registration happens before any check, so it is in place before ContinueRequestAfterWorkflow
  // triggers onProfileReady; every failure path then goes through failStoreDeviceToken.
  const bool registered = apiManager_->addElement(kZynApiStoreDeviceToken);
  if (workflow.empty()) {
    sendZynErrorEvent(kZynApiStoreDeviceToken, -1, "workflowResult-empty", "");
    return failStoreDeviceToken(registered, "workflowResult-empty", errorText);
  }
  if (token.empty()) {
    sendZynErrorEvent(kZynApiStoreDeviceToken, -1, "devicetoken-empty", "");
    return failStoreDeviceToken(registered, "devicetoken-empty", errorText);
  }
  // Checked after the input checks, so empty inputs report their own error even when another call
  // holds the entry.
  if (!registered) {
    ZLOG(WARN, "Failed to add entry for storeDeviceToken APi");
    return failStoreDeviceToken(registered, "addEntry-failed", errorText);
  }
  if (!controller_) {
    ZLOG(ERROR, "Inside storeDeviceToken. ZYN controller not initialized");
    return failStoreDeviceToken(registered, "controller-missing", errorText);
  }
  rapidjson::Document descriptor;
  if (!parseDescriptor(workflow, descriptor)) {
    sendZynErrorEvent(kZynApiStoreDeviceToken, -1, "parsing-failed", workflow);
    return failStoreDeviceToken(registered, "parsing-failed", errorText);
  }
  std::string id = memberString(descriptor, "id");
  const std::string version = memberString(descriptor, "version");
  const std::string instanceId = memberString(descriptor, "instanceId");
  std::string type = memberString(descriptor, "type");
  const std::string interceptUrl = memberString(descriptor, "interceptUrl");
  std::string resultUrl;
  if (ssoSignInRunning()) {
    // The sign-in ran in the system browser: the text is a device token.
    id = kSystemBrowserWorkflowId;
    type = kSystemBrowserWorkflowType;
    // The result URL has the form <interceptUrl>?device_token=<token>; the other branch uses
    // ?code= instead.
    resultUrl = interceptUrl + "?device_token=" + token;
  } else {
    // The installer's own sign-in page: the text is an authorisation code.
    resultUrl = interceptUrl + "?code=" + token;
  }
  // The descriptor's id, instanceId, version and type go back with the result URL, the first and
  // last replaced on the system-browser path.
  const std::error_code status =
      controller_->ProcessAuthorizationResult(orvix::zyn::WorkflowResult(id, instanceId, version, type, resultUrl));
  bool ok = false;
  // Both branches resume the waiting request with this URL; the failure branch appends
  // "&retry_request=false".
  const std::string completedUrl = interceptUrl + "?workflow_completed=true";
  if (status.value() == 0) {
    ZLOG(INFO, "Inside _storeDeviceToken success returned from ZYN::ProcessAuthorizationResultSync()");
    controller_->ContinueRequestAfterWorkflow(orvix::zyn::WorkflowResult(id, instanceId, version, type, completedUrl));
    // The entry was registered earlier and its event stays set, so a signal from onProfileReady
    // that comes before this wait still counts.
    const int waited = apiManager_->waitForAPIEvent(kZynApiStoreDeviceToken, kZynStoreDeviceTokenTimeoutMs);
    if (waited == ZUVU_EVENT_SET) {
      ZLOG(INFO, "Inside _storeDeviceToken wait signaled");
      ok = true;
    } else {
      const bool timedOut = waited == ZUVU_EVENT_TIMED_OUT;
      errorText = timedOut ? "afterProcessAuthorizationResult-timeout" : "afterProcessAuthorizationResult-failed";
      sendZynErrorEvent(kZynApiStoreDeviceToken, -1, timedOut ? "Timeout" : "Failure", errorText);
    }
  } else {
    // The waiting request still has to end, without a retry.
    controller_->ContinueRequestAfterWorkflow(
        orvix::zyn::WorkflowResult(id, instanceId, version, type, completedUrl + "&retry_request=false"));
    errorText = statusText(status);
    sendZynErrorEvent(kZynApiStoreDeviceToken, status.value(), status.message(), "");
  }
  // Reached on every path after the input checks pass, so the entry is always removed.
  apiManager_->cleanResponse(kZynApiStoreDeviceToken);
  ZLOG(INFO, "Inside _storeDeviceToken done processing");
  return ok;
}

bool ZynWrapper::getKeyrixDeviceID(std::string& deviceId) {
  ZLOG(INFO, "Inside getKeyrixDeviceID");
  if (!controller_) return false;
  // The controller reports status 503 when it has no device id.
  const auto [status, id] = controller_->GetDeviceId();
  if (status.value() != 0) {
    sendZynErrorEvent("getKeyrixDeviceID", status.value(), status.message(), "");
    return false;
  }
  // A success status with an empty id still counts as failure.
  if (id.empty()) {
    sendZynErrorEvent("getKeyrixDeviceID", -1, "Can't get DeviceID (empty)", "");
    return false;
  }
  deviceId = id;
  return true;
}

bool ZynWrapper::getProxyCredentials(std::string& userName, std::string& password) {
  ZLOG(INFO, "Inside getProxyCredentials");
  const std::shared_ptr<ZynProxyCredentials> credentials =
      controller_ ? controller_->GetProxyCredentials() : nullptr;
  if (!credentials) {
    ZLOG(WARN, "Inside getProxyCredentials. result can't be retrived");
    return false;
  }
  userName = credentials->userName;
  password = credentials->password;
  ZLOG(INFO, "Inside getProxyCredentials. result retrived");
  return true;
}

bool ZynWrapper::setProxyCredentials(const std::string& userName, const std::string& password, bool saveOnDisk) {
  // Reset before the new credentials apply, so the next getNetworkState reports normal unless a
  // workflow notifier records a proxy or offline state first.
  networkState_.store(kZynNetworkUnknown);
  ZLOG(INFO, "Inside setProxyCredentials saveondisk %d", saveOnDisk ? 1 : 0);
  if (!controller_) return false;
  const std::error_code status = controller_->SetProxyCredentials(userName, password, saveOnDisk);
  if (status.value() == 0) return true;
  sendZynErrorEvent("StoreProxyCredentials", status.value(), status.message(), "");
  return false;
}

bool ZynWrapper::getUserGuid(std::string& userGuid) {
  ZLOG(INFO, "Inside getUserGuid");
  const std::string guid = controller_ ? controller_->GetUserGuid() : std::string();
  if (guid.empty()) {
    ZLOG(ERROR, "Inside getUserGuid, Failed to get UserGuid");
    return false;
  }
  ZLOG(INFO, "Inside getUserGuid, User GUID present");
  userGuid = guid;
  return true;
}

bool ZynWrapper::isDeviceTokenPresent() {
  ZLOG(INFO, "Inside isDeviceTokenPresent");
  const bool present = controller_ && controller_->IsDeviceTokenPresent();
  if (present) {
    ZLOG(INFO, "Inside isDeviceTokenPresent, DT found. User is signed in");
  } else {
    ZLOG(INFO, "Inside isDeviceTokenPresent, DT not found");
  }
  return present;
}

int ZynWrapper::getNetworkState() {
  ZLOG(INFO, "Inside getNetworkState.");
  int unknown = kZynNetworkUnknown;
  // Only the unknown state becomes normal; a proxy or offline state set by onWorkflowReady
  // persists until setProxyCredentials resets it.
  networkState_.compare_exchange_strong(unknown, kZynNetworkNormal);
  return networkState_.load();
}

std::string ZynWrapper::getWorkflowresultFromMap(int key) {
  ZUVUUtils::MutexLocker locker(&workflowResultsLock_);
  ZLOG(INFO, "Inside getWorkflowresultFromMap for workflow %d", key);
  auto it = workflowResults_.find(key);
  // A missing key gives an empty string, which storeDeviceToken reports as "workflowResult-empty".
  return it == workflowResults_.end() ? std::string() : it->second;
}

bool ZynWrapper::addWorkflowresultToMap(int key, const std::string& json) {
  ZUVUUtils::MutexLocker locker(&workflowResultsLock_);
  ZLOG(INFO, "Inside addWorkflowresultToMap for workflow %d", key);
  // Always overwrites, so only the latest descriptor per key survives.
  workflowResults_[key] = json;
  return true;
}

void ZynWrapper::sendZynErrorEvent(const std::string& api, int code, const std::string& description,
                                   const std::string& value) {
  ZLOG(ERROR, "Inside sendZynErrorEvent. %s API failed with %d code and %s description", api.c_str(), code,
       description.c_str());
  // The message joins API, code and description, for example "GetZUZUURL:-1:Timeout", while value
  // goes into event.value.
  Ingest::getInstance()->sendErrorEvent("", "Boot Strap", "error", 705, getErrorSourceName(kErrorSourceQev),
                                        api + ":" + std::to_string(code) + ":" + description, 0,
                                        {{"event.value", value}});
}

void ZynWrapper::_ProfileReadyCallback(unsigned long requestId) {
  notify("_ProfileReadyCallback", &ZynWrapper::onProfileReady, requestId);
}

void ZynWrapper::_WorkflowReadyCallback(unsigned long requestId) {
  notify("_WorkflowReadyCallback", &ZynWrapper::onWorkflowReady, requestId);
}

void ZynWrapper::GetKeyrixAccessToken_profileNotifier(unsigned long requestId) {
  notify("GetKeyrixAccessToken_profileNotifier", &ZynWrapper::onAccessTokenReady, requestId);
}

void ZynWrapper::notify(const char* notifier, void (ZynWrapper::*handler)(unsigned long), unsigned long requestId) {
  // The wrapper of the application context's user profile. The profile is read once: the
  // context lets it go only after the SDK has stopped and its notifier runs have ended.
  ApplicationContext* context = ApplicationContext::peekInstance();
  UserProfile* profile = context ? context->userProfile.get() : nullptr;
  // A missing context, profile or wrapper drops the notification with only a warning.
  ZynWrapper* wrapper = profile ? profile->getZynWrapper() : nullptr;
  if (!wrapper) {
    ZLOG(WARN, "Inside %s. No wrapper to notify", notifier);
    return;
  }
  (wrapper->*handler)(requestId);
}

void ZynWrapper::onProfileReady(unsigned long requestId) {
  ZLOG(INFO, "Inside _ProfileReadyCallback. Successfully fetched profile updates");
  // Without a controller the status is a default system-category code, which matches none of the
  // SDK statuses tested below.
  const std::error_code status = controller_ ? controller_->GetProfileResultStatus(requestId) : std::error_code();
  ZLOG(INFO, "Inside _ProfileReadyCallback value. %d", status.value());
  // Pending initialisation takes priority, then a pending storeDeviceToken, and either is
  // signalled whatever the status; the status only matters when neither is waiting.
  if (apiManager_->checkEntry(kZynApiInitializeProfile)) {
    ZLOG(INFO, "Inside _ProfileReadyCallback expecting callback after intialize Profile call");
    apiManager_->setEvent(kZynApiInitializeProfile);
    return;
  }
  if (apiManager_->checkEntry(kZynApiStoreDeviceToken)) {
    ZLOG(INFO, "Inside _ProfileReadyCallback expecting callback after storeDeviceToken call");
    apiManager_->setEvent(kZynApiStoreDeviceToken);
    return;
  }
  using orvix::zyn::ZynStatusCode;
  // A signed-out status signals nothing, so a pending getZUZUURL keeps waiting for its workflow
  // descriptor.
  if (isStatus(status, ZynStatusCode::ProfileDenied) || isStatus(status, ZynStatusCode::ProfileSignout)) {
    ZLOG(INFO, "Inside _ProfileReadyCallback. User is signed out");
    return;
  }
  // These four statuses count as signed in; only when getZUZUURL is waiting does this have an
  // effect.
  if (isStatus(status, ZynStatusCode::Success) || isStatus(status, ZynStatusCode::ProfileExpired) ||
      isStatus(status, ZynStatusCode::ProfileUnavailable) || isStatus(status, ZynStatusCode::ProfileSignin)) {
    ZLOG(INFO, "Inside _ProfileReadyCallback. User is signed in");
    if (apiManager_->checkEntry(kZynApiGetZUZUURL)) {
      ZLOG(INFO, "Inside _ProfileReadyCallback. Expecting a ZUZU URL");
      // The flag is stored before the event is set, so the woken getZUZUURL sees it.
      userAlreadySignedIn_.store(true);
      apiManager_->setEvent(kZynApiGetZUZUURL);
    }
  }
}

void ZynWrapper::onWorkflowReady(unsigned long requestId) {
  ZLOG(INFO, "Inside _WorkflowReadyCallback");
  if (!controller_) {
    ZLOG(INFO, "Inside _WorkflowReadyCallback. Controller does not exists");
    return;
  }
  const std::string workflow = controller_->GetWorkflowResult(requestId);
  ZLOG(TRACE, "Inside _WorkflowReadyCallback workflow retrived is %s", workflow.c_str());
  rapidjson::Document descriptor;
  // An unparsable or non-object descriptor gives an empty id, which matches none of the ids below.
  const std::string id = parseDescriptor(workflow, descriptor) ? memberString(descriptor, "id") : std::string();
  if (id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF" || id == "PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL") {
    ZLOG(INFO, "Inside _WorkflowReadyCallback proxy error occured %s", id.c_str());
    networkState_.store(kZynNetworkProxyAuthRequired);
  } else if (id == "MACHINE_OFFLINE") {
    ZLOG(INFO, "Inside _WorkflowReadyCallback Network error occured %s", id.c_str());
    networkState_.store(kZynNetworkOffline);
  }
  // getZUZUURL is checked first, and its descriptor is stored before signalling so the waiter can
  // read it. The initialisation waiter is only signalled; nothing is stored for it.
  if (apiManager_->checkEntry(kZynApiGetZUZUURL)) {
    ZLOG(INFO, "Inside _WorkflowReadyCallback expecting a ZUZU URL");
    addWorkflowresultToMap(kWorkflowKey, workflow);
    apiManager_->setEvent(kZynApiGetZUZUURL);
  } else if (apiManager_->checkEntry(kZynApiInitializeProfile)) {
    ZLOG(INFO, "Inside _WorkflowReadyCallback expecting callback after intialize Profile call");
    apiManager_->setEvent(kZynApiInitializeProfile);
  }
}

void ZynWrapper::onAccessTokenReady(unsigned long requestId) {
  ZLOG(INFO, "Inside GetKeyrixAccessToken_profileNotifier");
  // With no waiter, the result is not fetched at all.
  if (!apiManager_->checkEntry(kZynApiGetKeyrixProfile)) {
    ZLOG(WARN, "Inside GetKeyrixAccessToken_profileNotifier not expecting any response from ZYN");
    return;
  }
  if (!controller_) return;
  const auto [status, result] = controller_->GetKeyrixAccessTokenResult(requestId);
  // A null result stores empty data, which getKeyrixProfile treats as failure.
  apiManager_->setData(kZynApiGetKeyrixProfile, result ? result->tokenResponse : std::string());
  apiManager_->setError(kZynApiGetKeyrixProfile, status);
  // Data and status are stored before the event is set, so the woken waiter reads both.
  apiManager_->setEvent(kZynApiGetKeyrixProfile);
}

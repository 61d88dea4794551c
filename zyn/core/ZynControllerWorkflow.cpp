// The sign-in web workflow of the controller: the sign-in request, delivery of descriptors to the
// application, local descriptors for failures, the external-browser conversion, and the way back
// when the application reports a workflow's outcome.
#include <json/json.h>

#include <cstdio>
#include <unordered_map>

#include "compat/address/address_for_log.h"
#include "zyn/core/ZynController.h"
#include "zyn/core/ZynControllerInternal.h"
#include "zyn/identity/workflow/WorkflowCodeCategory.h"
#include "zyn/identity/workflow/WorkflowCodeUtils.h"
#include "zyn/identity/workflow/WorkflowEntity.h"
#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/http/RequestUtils.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/ControllerEvents.h"
#include "zyn/storage/runtime/InMemoryStorage.h"

namespace orvix::zyn {

using zyncontroller_detail::Globals;
using zyncontroller_detail::kComponent;
using zyncontroller_detail::YesNo;
using internal::WorkflowEntity;
using internal::WorkflowInitialAuth;

namespace {

constexpr char kSystemBrowserWorkflow[] = "SYSTEM_BROWSER_WORKFLOW";
constexpr char kSpinnerWorkflow[] = "EMBEDDED_BROWSER_SPINNER_WORKFLOW";
constexpr char kExternalBrowserType[] = "zuzu_auth_external_browser_workflow";
// Only these four query parameters are copied from the entry URL to the external-browser URL, in
// this order.
const char* const kExternalBrowserQueryKeys[] = {"puser", "hints", "idp_flow", "dc"};

// Chosen from the retry_request parameter of a workflow's result URL in
// ContinueRequestAfterWorkflow.
enum ContinuationAction : int32_t { kRetry = 0, kContinue = 1, kFinish = 2 };

// Texts go into the local descriptor as JSON string contents: a quote or backslash in the
// application's name must not end the string early (the descriptor would be dropped unseen).
std::string JsonEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Bytes are read as unsigned, so UTF-8 bytes of 0x80 and above pass through unchanged and only
  // real control bytes match the test below.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string FormatWorkflowTemplate(const std::string& entryResourceId, const std::string& entryQueryString,
                                   const std::string& id, const std::string& instanceId, const std::string& type,
                                   int version, int workflowIdCode) {
  // Built once, on the first call, so the intercept origin read then is used for every later
  // descriptor.
  static const std::string kTemplate =
      std::string("{\"chainedWorkflow\" : false, \"entryResourceId\" : \"%s\", \"entryQueryString\" : \"%s\", "
                  "\"id\" : \"%s\", \"instanceId\" : \"%s\", \"interceptUrl\" : \"") +
      JsonEscaped(internal::GetInterceptOriginSetting() + "/") +
      "\", \"type\" : \"%s\", \"version\" : %d, \"workflowIdCode\" : %d}";
  // Every text is escaped before formatting, so a quote in an id or query cannot end its JSON
  // string.
  const std::string texts[] = {JsonEscaped(entryResourceId), JsonEscaped(entryQueryString), JsonEscaped(id),
                               JsonEscaped(instanceId), JsonEscaped(type)};
  // The first snprintf, with a null buffer, only measures the formatted length.
  const int length = std::snprintf(nullptr, 0, kTemplate.c_str(), texts[0].c_str(), texts[1].c_str(),
                                   texts[2].c_str(), texts[3].c_str(), texts[4].c_str(), version, workflowIdCode);
  // A negative length signals a formatting error; no descriptor is produced.
  if (length < 0) return "";
  // One extra byte holds the terminator that snprintf writes; the resize below removes it.
  std::string out(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(out.data(), out.size(), kTemplate.c_str(), texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                texts[3].c_str(), texts[4].c_str(), version, workflowIdCode);
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

// ---- Sign-in request ----

RequestId ZynController::StartSignInWorkflow() {
  ZynLog(kComponent, kLogInfo, nullptr, "StartSignInWorkflow");
  // A plain sign-in: no given workflow, so RunSignInWork does the work.
  return OZYNSINI("", false);
}

// Both forms create a sign-in request without notifiers or interface binding; the given workflow
// text is copied into the work lambda.
RequestId ZynController::OZYNSINI(const std::string& workflowText, bool useGivenWorkflow) {
  if (useGivenWorkflow) {
    return ExecuteRequest<ZynProfileStatusResult>(
        kRequestSignIn, nullptr, nullptr,
        [this, workflowText](RequestId id) { RunGivenWorkflowWork(id, workflowText); }, false, {});
  }
  return ExecuteRequest<ZynProfileStatusResult>(
      kRequestSignIn, nullptr, nullptr, [this](RequestId id) { RunSignInWork(id); }, false, {});
}

void ZynController::RunSignInWork(RequestId id) {
  std::shared_ptr<Request> request = requestTable_->FindRequest(id);
  if (!request) return;
  // First launch: fetches the profile with no user and processes it under this request id.
  const auto firstRun = [this, id](bool reportProfile) {
    if (signInState_.load() == 3) ZynLog(kComponent, kLogInfo, nullptr, "Sign-in asked while signed in");
    const auto fetched = FetchLatestProfile(std::make_unique<WorkflowResult>(SigninUserResult()),
                                            initialProfileDelivered_.load(), kProfileTypeNoUser);
    const ZynProfileStatusResult answer = ToProfileStatusResult(fetched);
    ProcessProfileResult(id, answer, fetched.payload->responseKind);
    if (reportProfile && fetched.payload->result) {
      ControllerEvent event;
      event.kind = ControllerEvent::kWorkflowProfile;
      // Sign-in profile events use sub-category 5.
      event.subCategory = 5;
      event.workflowText = fetched.payload->result->GetWorkflowText();
      event.status = answer.status;
      event.ownStatus = fetched.payload->result->GetOwnStatus();
      event.userProfile = fetched.payload->result->GetUserProfile();
      // Only a non-zero status marks the event for reporting.
      event.report = answer.status != 0;
      ReportControllerEvent(event);
    }
  };
  // The launch count tells the first run apart from a relaunch after a workflow outcome.
  if (request->launchCount.load() == 1) {
    firstRun(true);
    return;
  }
  InMemoryStorage* store = sdkEntry_->GetRuntimeStore();
  // A relaunch with no runtime store or no stored user guid returns without processing a profile.
  if (!store || store->GetUserGuid().empty()) return;
  // State 3 is the signed-in state that the first-run log line checks for.
  signInState_.exchange(3);
  // Takes the workflow outcome that RunContinuation stored for a continued request.
  const auto fetched = FetchLatestProfile(request->TakePendingWorkflowResult(), initialProfileDelivered_.load(),
                                          kProfileTypeSignedIn);
  const ZynProfileStatusResult answer = ToProfileStatusResult(fetched);  // converted before it is read
  ProcessProfileResult(id, answer, fetched.payload->responseKind);
}

void ZynController::RunGivenWorkflowWork(RequestId id, const std::string& workflowText) {
  std::shared_ptr<Request> request = requestTable_->FindRequest(id);
  if (!request) return;
  const int32_t launches = request->launchCount.load();
  // First launch: notification is switched off, the current profile is stored as the interim
  // result under profileMutex_, and the given workflow is dispatched to the workflow-ready
  // notifier.
  if (launches == 1) {
    request->notifyEnabled.store(false);
    {
      std::lock_guard<std::mutex> lock(profileMutex_);
      requestTable_->AddResult(id, std::make_shared<ZynProfileStatusResult>(latestProfile_));
    }
    DispatchWorkflow(request, WorkflowReadyNotifier(), workflowText);
    return;
  }
  APIStatusResult<GetZynProfileResultInternal> fetched;
  // Second launch fetches with no user, as the first sign-in run does; later launches need a
  // stored user guid and use the pending workflow outcome.
  if (launches == 2) {
    fetched = FetchLatestProfile(std::make_unique<WorkflowResult>(SigninUserResult()),
                                 initialProfileDelivered_.load(), kProfileTypeNoUser);
  } else {
    InMemoryStorage* store = sdkEntry_->GetRuntimeStore();
    if (!store || store->GetUserGuid().empty()) return;
    signInState_.exchange(3);
    fetched = FetchLatestProfile(request->TakePendingWorkflowResult(), initialProfileDelivered_.load(),
                                 kProfileTypeSignedIn);
  }
  const ZynProfileStatusResult answer = ToProfileStatusResult(fetched);
  ProcessProfileResult(id, answer, fetched.payload->responseKind);
  // Every later launch reports a sub-category 5 event, whatever the status.
  zyncontroller_detail::ReportProfileEvent(5, answer, fetched.payload->responseKind);
}

// ---- Delivery ----

void ZynController::DeliverWorkflow(const std::shared_ptr<Request>& request, const RequestNotifier& notifier,
                                    const std::string& descriptor) {
  // With a notifier the descriptor is dispatched; without one, a profile-result request completes
  // and any other request gets its own notifier.
  if (notifier) {
    ZynLog(kComponent, kLogDebug, nullptr, "Delivering a workflow");
    DispatchWorkflow(request, notifier, descriptor);
  } else if (request && request->resultType == RequestResultType<ZynProfileStatusResult>::value) {
    ZynLog(kComponent, kLogDebug, nullptr, "No workflow notifier: the request completes");
    NotifyRequestComplete(request);
  } else {
    ZynLog(kComponent, kLogDebug, nullptr, "No workflow notifier: the request's notifier is called");
    // A null request passes an empty notifier.
    InvokeNotifier(request, request ? request->notifier : RequestNotifier());
  }
}

void ZynController::DispatchWorkflow(const std::shared_ptr<Request>& request, const RequestNotifier& notifier,
                                     std::string descriptor) {
  // After shutdown nothing is recorded and the notifier is not called.
  if (Globals().state.load() == kControllerShutDown) return;
  if (!request || !notifier) {
    ZynLog(kComponent, kLogInfo, nullptr, "No request or notifier for the workflow");
    return;
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Dispatching a workflow for request %llu, api %d",
         static_cast<unsigned long long>(request->requestId), request->api);
  bool ok = true;
  // An unreadable descriptor is logged and dropped without calling the notifier.
  std::unique_ptr<WorkflowEntity> entity = WorkflowEntity::Parse(descriptor, ok);
  if (!ok || !entity) {
    ZynLog(kComponent, kLogError, "", "Unreadable workflow descriptor: %s", descriptor.c_str());
    return;
  }
  // Initial-auth entries are resolved into a signed-in entry URL unless startupProfileMode_ is 1;
  // the descriptor is then rewritten from the entity.
  if (startupProfileMode_.load() != 1 && entity->HasInitialAuth()) {
    ResolveInitialAuth(*entity);
    entity->ToJsonString(descriptor);
  }
  // Error pages learn whether the application may go on without a sign-in.
  AddAppCanRunParameter(descriptor);
  // Maps the workflow instance to the request, so ContinueRequestAfterWorkflow can find the
  // request from the application's result.
  requestTable_->SetWorkflowRequest(entity->GetInstanceId(), request->requestId);
  // Recorded before the notifier runs, so GetWorkflowResult already returns this descriptor inside
  // the callback.
  requestTable_->AddWorkflowResult(request, descriptor);
  // System-browser workflows are not counted in flight; the count gates jump delivery in
  // FinishAccessTokenRequest and is decremented in ContinueRequestAfterWorkflow.
  if (entity->GetType() != kSystemBrowserWorkflow) workflowsInFlight_.fetch_add(1);
  request->ClearExtraNotifier();
  // The notifier runs synchronously on this thread with the request id.
  notifier(request->requestId);
}

void ZynController::ResolveInitialAuth(WorkflowEntity& entity) {
  std::string target;
  // The form-encoded entry URL is the redirect target for the continue-token call.
  UrlFormEncode(entity.GetEntryUrl().c_str(), target);
  const WorkflowInitialAuth* auth = entity.GetInitialAuth();
  const std::string jump = GetContinueToken(auth->GetClientId(), target, auth->GetScope(), "token");
  // A jump URL replaces the entry; without one the unauthenticated entry URL is used if the
  // descriptor has one, else the entry stays as it was.
  if (!jump.empty()) {
    entity.SetEntryUrl(jump);
  } else {
    ZynLog(kComponent, kLogInfo, nullptr, "No signed-in jump URL for %s (client %s, scope %s)",
           compat::addressForLog(entity.GetEntryUrl()).c_str(), auth->GetClientId().c_str(), auth->GetScope().c_str());
    if (!entity.GetUnauthenticatedEntryUrl().empty()) {
      ZynLog(kComponent, kLogInfo, nullptr, "The unauthenticated entry URL is used");
      entity.SetEntryUrl(entity.GetUnauthenticatedEntryUrl());
    }
  }
  // Cleared so the rewritten descriptor no longer carries initial-auth data.
  entity.SetInitialAuth(nullptr);
}

// ---- Local workflows ----

std::string ZynController::BuildLocalWorkflowLocked(int32_t status, const std::shared_ptr<Request>& request,
                                                    const ErrorDetailList& details) {
  // Passes alreadyLocked as true: the caller must already hold profileMutex_.
  const ErrorDetailList copy = details;
  return BuildLocalWorkflow(status, request, true, copy);
}

std::string ZynController::BuildLocalWorkflow(int32_t status, const std::shared_ptr<Request>& request,
                                              bool alreadyLocked, const ErrorDetailList& details) {
  // Deferred, so the mutex is taken only when the caller does not already hold it.
  std::unique_lock<std::mutex> lock(profileMutex_, std::defer_lock);
  if (!alreadyLocked) lock.lock();
  const bool usable = IsProfileUsable();
  int32_t errorCode = -1;
  int32_t code = 0;
  // Maps the status to a local workflow code; for 102 with a storage error detail,
  // RefineWorkflowCode gives 37, and a usable profile makes it 38 (without the storage detail, 4
  // becomes 5).
  switch (status) {
    case 503:
      code = RefineWorkflowCode(details, 0, errorCode);
      break;
    case 102:
      code = RefineWorkflowCode(details, 2, errorCode);
      if (usable && (code == 4 || code == 37)) code += 1;
      break;
    case 403:
      code = RefineWorkflowCode(details, 9, errorCode);
      if (usable && code == 37) code = 38;
      break;
    case 103:
      code = usable ? 31 : 30;
      break;
    default:
      // Statuses other than these four get no local workflow.
      return "";
  }
  const std::string name = zyncontroller::WorkflowCodeCategory().message(code);
  bool again = false;
  if (request) {
    std::string last;
    std::string beforeLast;
    // The recorded descriptors decide whether this local page is being shown again.
    const size_t recorded = requestTable_->CountWorkflowResults(request, &last, &beforeLast);
    if (recorded > 0) {
      zyncontroller::WorkflowResponseInfo info;
      workflowCodeUtils_->ParseWorkflowResponse(info, last);
      // Repeat when the last recorded descriptor has the same workflow id.
      again = info.id == name;
      // For sign-in requests with more than two recorded descriptors, a spinner workflow in last
      // place makes the one before last decide.
      if (!again && info.type == kSpinnerWorkflow && request->api == kRequestSignIn && recorded > 2) {
        zyncontroller::WorkflowResponseInfo earlier;
        workflowCodeUtils_->ParseWorkflowResponse(earlier, beforeLast);
        again = earlier.id == name;
      }
    }
  }
  ZynLog(kComponent, kLogDebug, nullptr, "Local workflow for request %llu, api %d: code %d, again %s",
         static_cast<unsigned long long>(request ? request->requestId : 0), request ? request->api : -1, code,
         YesNo(again));
  std::string locale;
  std::string appName;
  {
    std::lock_guard<std::mutex> paramsLock(paramsMutex_);
    locale = locale_;
    appName = appName_;
  }
  // An empty locale defaults to en_US.
  std::string query = "?workflow=" + name + "&locale=" + (locale.empty() ? std::string("en_US") : locale) +
                      "&application=" + appName;
  if (again) query += "&again=true";
  // Printed as unsigned, so a negative code such as -2 appears as 4294967294; -1 means no code and
  // is left out.
  if (errorCode != -1) query += "&code=" + std::to_string(static_cast<uint32_t>(errorCode));
  std::string instanceId;
  // A fresh UUID each time gives every local workflow a distinct instance id.
  OSUtils::CreateUuidString(instanceId);
  // Empty entry resource, locally stored type, version 1, and the chosen code as workflowIdCode.
  return FormatWorkflowTemplate("", query, name, instanceId, "LOCALLY_STORED_WORKFLOW", 1, code);
}

int32_t ZynController::RefineWorkflowCode(const ErrorDetailList& details, int32_t baseCode, int32_t& errorCode) {
  const ErrorDetail detail = GetFirstErrorDetail(details);
  // errorCode is set from the first error detail for every base code, 0 included.
  errorCode = MapStatusToZynErrorCode(detail);
  const bool secureStorage = detail.category == kErrorCategoryStorage;
  // Base 0 becomes 1; base 2 becomes 4, or 37 with a storage error; base 9 becomes 11, or 37 with
  // a storage error; any other base is returned unchanged.
  switch (baseCode) {
    case 0:
      return 1;
    case 2:
      return secureStorage ? 37 : 4;
    case 9:
      return secureStorage ? 37 : 11;
    default:
      return baseCode;
  }
}

// ---- External browser ----

int32_t ZynController::ConvertToExternalBrowserWorkflow(const std::string& descriptor, std::string& converted,
                                                        std::string& instanceId) {
  try {
    bool ok = true;
    std::unique_ptr<WorkflowEntity> entity = WorkflowEntity::Parse(descriptor, ok);
    // The instance id is filled before the type check, so callers get it even when 236 is
    // returned.
    instanceId = ok && entity ? entity->GetInstanceId() : "";
    // Only the embedded-browser sign-in workflow is converted; anything else returns 236 and
    // leaves converted unchanged.
    if (!ok || !entity || entity->GetId() != "zuzu_auth_workflow" ||
        entity->GetType() != "EMBEDDED_BROWSER_AUTH_WORKFLOW") {
      ZynLog(kComponent, kLogError, "", "Not a sign-in workflow of the embedded browser");
      return 236;
    }
    std::string internalUrl;
    std::string externalUrl;
    const int32_t status = sdkEntry_->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl);
    if (status != 0) {
      ZynLog(kComponent, kLogError, "", "No external-browser URLs (%d)", status);
      // Missing external-browser URLs return 256.
      return 256;
    }
    std::string query;
    // The query is appended only when it was built; otherwise the external URL stays bare.
    if (BuildExternalBrowserQuery(entity->GetEntryUrl(), query) == 0 && !query.empty()) {
      externalUrl = ZynOSUtils::AppendQueryString(externalUrl, query);
    }
    // The original entry is kept, the embedded browser gets the internal URL, and the external URL
    // is stored beside them.
    entity->SetOriginalEntryUrl(entity->GetEntryUrl());
    entity->SetEntryUrl(internalUrl);
    entity->SetExternalBrowserAuthWFUrl(externalUrl);
    Json::Value json;
    if (!entity->ToJson(json)) {
      ZynLog(kComponent, kLogError, "", "The converted workflow could not be written");
      return 503;
    }
    // The type is overwritten after serialisation, so the written JSON carries the
    // external-browser type.
    json["type"] = kExternalBrowserType;
    converted = Json::writeString(Json::StreamWriterBuilder(), json);
    return 0;
  } catch (...) {
    // Any exception returns 503 without writing converted.
    return 503;
  }
}

// Returns 0 only with a non-empty query; 2 covers a missing AuthInfo preference, an empty entry
// URL, no matching keys and exceptions.
int32_t ZynController::BuildExternalBrowserQuery(const std::string& entryUrl, std::string& query) {
  query.clear();
  try {
    Json::Value authInfo;
    if (OSUtils::ReadAuthInfoPreference(authInfo) != 0 || authInfo.empty()) {
      ZynLog(kComponent, kLogInfo, nullptr, "No AuthInfo preference");
      return 2;
    }
    if (entryUrl.empty()) return 2;
    std::unordered_map<std::string, std::string> parameters;
    ParseQueryStringToMap(entryUrl, parameters);
    // Order follows the key list, not the URL; parameters dc and puser in the entry give
    // "puser=…&dc=…", values as the parsed map holds them.
    for (const char* key : kExternalBrowserQueryKeys) {
      const auto found = parameters.find(key);
      if (found == parameters.end()) continue;
      if (!query.empty()) query += "&";
      query += std::string(key) + "=" + found->second;
    }
    ZynLog(kComponent, kLogInfo, nullptr, "External-browser query: %s", query.c_str());
    return query.empty() ? 2 : 0;
  } catch (...) {
    return 2;
  }
}

bool ZynController::AddAppCanRunParameter(std::string& descriptor) {
  try {
    bool ok = true;
    std::unique_ptr<WorkflowEntity> entity = WorkflowEntity::Parse(descriptor, ok);
    if (!ok || !entity) return false;
    // Prefix test (rfind at position 0): only descriptors whose id starts with ERR_WF_ are
    // changed.
    if (entity->GetId().rfind("ERR_WF_", 0) != 0) return false;
    const std::string& url = entity->GetEntryUrl();
    // Appends with "&" when the entry URL already has a query, else starts one with "?".
    const char* separator = url.find('?') != std::string::npos ? "&" : "?";
    entity->SetEntryUrl(url + separator + "zyn_app_can_run=" + (IsProfileUsable() ? "true" : "false"));
    std::string text;
    if (!entity->ToJsonString(text)) return false;
    // The descriptor is replaced only after the rewritten entity serialises successfully.
    descriptor = text;
    return true;
  } catch (const std::exception& error) {
    ZynLog(kComponent, kLogError, "", "Adding the run permission failed: %s", error.what());
    return false;
  }
}

bool ZynController::IsUsableProfileStatus(const std::error_code& status) {
  // Statuses 0, 403 and 402 count as usable.
  return status.value() == 0 || status.value() == 403 || status.value() == 402;
}

bool ZynController::HasDeviceToken(std::string& deviceToken) {
  const auto principal = sdkEntry_->GetPrincipal();
  // False only when the principal query fails; a missing payload gives an empty token but still
  // returns true.
  if (principal.first.value() != 0) return false;
  deviceToken = principal.second ? principal.second->deviceToken : "";
  return true;
}

// ---- Completion and continuation ----

std::string ZynController::GetWorkflowResult(RequestId id) {
  ZynLog(kComponent, kLogInfo, nullptr, "GetWorkflowResult %llu", static_cast<unsigned long long>(id));
  // The last descriptor recorded for the request, as added by DispatchWorkflow.
  return requestTable_->GetLastWorkflowResult(id);
}

APIStatusResult<ProcessAuthResultApiResult> ZynController::ProcessAuthorizationResult(const WorkflowResult& result) {
  const auto answer = sdkEntry_->ProcessAuthorizationResult(result);
  if (answer.first.value() != 0) {
    // Refusals are logged with their status value as the log tag.
    ZynLog(kComponent, kLogError, std::to_string(answer.first.value()).c_str(), "Authorization result refused: %d",
           answer.first.value());
  }
  return APIStatusResult<ProcessAuthResultApiResult>(answer.first.value(), answer.second);
}

void ZynController::ReportWorkflowResultEvents(const std::vector<WorkflowResultEvent>& events,
                                               const std::string& descriptor) {
  // One controller event per entry, each carrying the request's last descriptor.
  for (const WorkflowResultEvent& entry : events) {
    ControllerEvent event;
    event.kind = ControllerEvent::kWorkflowResult;
    event.subCategory = entry.GetKind();
    event.errorCode = entry.GetValue();
    event.destinationUrl = entry.GetText1();
    event.osErrorCode = entry.GetText2();
    event.description = entry.GetText3();
    event.workflowText = descriptor;
    event.level = entry.GetCode();
    const int32_t kind = entry.GetKind();
    // Special marks kinds 8, 15 and 16 that come with code -1.
    event.special = (kind == 8 || kind == 15 || kind == 16) && entry.GetCode() == -1;
    ReportControllerEvent(event);
  }
}

void ZynController::ContinueRequestAfterWorkflow(const WorkflowResult& result) {
  auto& globals = Globals();
  // The controller mutex is held for the whole call; the detached sync-auth task below locks it
  // too, so it waits until this call returns.
  std::lock_guard<std::mutex> lock(globals.controllerMutex);
  if (globals.state.load() == kControllerShutDown) return;
  int32_t inFlight = workflowsInFlight_.load();
  // Decrements by one but never below zero; compare_exchange_weak reloads inFlight when another
  // thread changed it.
  while (inFlight > 0 && !workflowsInFlight_.compare_exchange_weak(inFlight, inFlight - 1)) {
  }
  const RequestId id = requestTable_->GetWorkflowRequest(result.GetInstanceId());
  std::shared_ptr<Request> request = requestTable_->FindRequest(id);
  // An unknown instance returns here, after the in-flight count was already lowered.
  if (!request) return;
  ReportWorkflowResultEvents(result.GetEvents(), requestTable_->GetLastWorkflowResult(id));
  ZynLog(kComponent, kLogInfo, nullptr, "Continuing request %llu, api %d", static_cast<unsigned long long>(id),
         request->api);
  if (result.GetFlag()) {
    ZynLog(kComponent, kLogInfo, nullptr, "The outcome asks for a principal check");
    const int32_t status = sdkEntry_->GetPrincipal().first.value();
    // Principal statuses 242, 218 and 237 trigger the follow-up call with (1, 0).
    if (status == 242 || status == 218 || status == 237) OZYNAFPR(1, 0);
  }
  const std::string& url = result.GetResultUrl();
  int32_t action = kContinue;
  bool noRetryParameter = false;
  // "retry_request=true" is tested first, so a URL holding both values retries; a URL with neither
  // continues.
  if (url.find("retry_request=true") != std::string::npos) {
    action = kRetry;
  } else if (url.find("retry_request=false") != std::string::npos) {
    action = kFinish;
  } else {
    noRetryParameter = true;
  }
  WorkflowResult outcome = result;
  std::vector<RequestNotifier> notifiers{request->notifier};
  const int32_t api = request->api;
  // Apis 0, 1, 9 and 12 also notify the profile-ready notifier, and a "signout" URL without a
  // retry parameter turns the outcome into a signout without confirmation.
  if (api == 0 || api == 1 || api == 9 || api == 12) {
    notifiers.push_back(ProfileReadyNotifier());
    if (noRetryParameter && url.find("signout") != std::string::npos) outcome = SignoutUserWithoutConfirmationResult();
  }
  // The sync-auth path needs both extra text in the outcome and the factory's sync-auth flag.
  const bool syncAuth = !outcome.GetExtraText().empty() && ZynLibFactory::GetInstance()->IsSyncAuthEnabled();
  if (!syncAuth) {
    // The detached task rechecks shutdown and continues while holding the workflow-wait mutex.
    RunCountedDetached([this, action, request, outcome, notifiers] {
      if (Globals().state.load() == kControllerShutDown) return;
      RunContinuation(action, request, outcome, notifiers, true);
    });
    return;
  }
  WorkflowResult authorization = outcome;
  // The authorization copy carries the extra text as its result URL; the outcome itself is
  // unchanged.
  authorization.SetResultUrl(outcome.GetExtraText());
  RunCountedDetached([this, action, request, outcome, authorization, notifiers] {
    auto& shared = Globals();
    std::lock_guard<std::mutex> taskLock(shared.controllerMutex);
    if (shared.state.load() == kControllerShutDown) return;
    const auto answer = ProcessAuthorizationResult(authorization);
    ZynLog(kComponent, kLogInfo, nullptr, "Authorization result: %d", answer.status);
    // Runs after the authorization result is processed, under the controller mutex and without the
    // workflow-wait mutex.
    RunContinuation(action, request, outcome, notifiers, false);
  });
}

void ZynController::RunContinuation(int32_t action, const std::shared_ptr<Request>& request,
                                    const WorkflowResult& outcome, const std::vector<RequestNotifier>& notifiers,
                                    bool holdWorkflowWait) {
  // Finish calls every notifier and launches nothing.
  if (action == kFinish) {
    for (const RequestNotifier& notifier : notifiers) InvokeNotifier(request, notifier);
    return;
  }
  std::unique_lock<std::mutex> lock(workflowWaitMutex_, std::defer_lock);
  if (holdWorkflowWait) lock.lock();
  if (action == kContinue) {
    // Continue stores the outcome for the relaunched work to take with TakePendingWorkflowResult.
    request->SetPendingWorkflowResult(std::make_unique<WorkflowResult>(outcome));
  } else {
    // Retry instead lowers launchCount by one, which the work functions read to choose their
    // stage.
    request->launchCount.fetch_sub(1);
  }
  requestTable_->LaunchRequest(request);
}

}  // namespace orvix::zyn

// The controller's access-token request and its immediate token, device and credential entries.
#include <json/json.h>

#include <memory>

#include "zyn/core/ZynController.h"
#include "zyn/core/ZynControllerInternal.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {

using zyncontroller_detail::Globals;
using zyncontroller_detail::kComponent;
using zyncontroller_detail::YesNo;

namespace {

// Process-wide record of the device-token presence seen by the previous IsDeviceTokenPresent call;
// it starts false, so a first call that finds a token counts as a change and reports a profile
// event.
std::atomic<bool>& LastDeviceTokenPresence() {
  static std::atomic<bool> presence{false};
  return presence;
}

// The member `name` of a JSON object text as text; "" when absent, not JSON or not convertible.
bool ReadJsonMember(const std::string& json, const char* name, std::string& out, std::string& error) {
  // Cleared first so that every failure path below hands back an empty value.
  out.clear();
  // Empty input is a success with an empty value, not an error, so callers return "" without
  // logging.
  if (json.empty()) return true;
  try {
    Json::Value root;
    if (!ParseJsonText(json, root)) {
      error = "not JSON";
      return false;
    }
    // A root that is not an object, or an absent member, still succeeds with an empty value;
    // asString throws for arrays and objects, and the catch below turns that into a failure.
    if (root.isObject() && root.isMember(name)) out = root[name].asString();
    return true;
  } catch (const std::exception& caught) {
    error = caught.what();
    out.clear();
    return false;
  }
}

}  // namespace

RequestId ZynController::GetKeyrixAccessToken(RequestNotifier notifier, RequestNotifier workflowNotifier,
                                              bool forceRefresh, bool interfaceBound,
                                              std::weak_ptr<ZynSDKInterface> sdkInterface) {
  std::string clientId;
  std::string scope;
  // Client id and scope are read only for the log line; without an app config both stay empty.
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig()) {
    clientId = config->GetClientId();
    scope = config->GetScope();
  }
  ZynLog(kComponent, kLogInfo, nullptr, "Access token for %s (%s): notifier %s, workflow notifier %s, refresh %s",
         clientId.c_str(), scope.c_str(), YesNo(static_cast<bool>(notifier)),
         YesNo(static_cast<bool>(workflowNotifier)), YesNo(forceRefresh));
  // The work lambda asks sdkEntry_ for the token, honouring forceRefresh, and hands the status
  // value and payload to FinishAccessTokenRequest under the same request id.
  return ExecuteRequest<AccessTokenStatusResult>(
      kRequestAccessToken, std::move(notifier), std::move(workflowNotifier),
      [this, forceRefresh](RequestId id) {
        const auto answer = sdkEntry_->KeyrixAccessToken(forceRefresh);
        FinishAccessTokenRequest(id, AccessTokenStatusResult(answer.first.value(), answer.second));
      },
      interfaceBound, std::move(sdkInterface));
}

void ZynController::FinishAccessTokenRequest(RequestId id, const AccessTokenStatusResult& result) {
  // After shutdown no result is stored and no notifier runs.
  if (Globals().state.load() == kControllerShutDown) return;
  std::shared_ptr<Request> request = requestTable_->AddResult(id, std::make_shared<AccessTokenStatusResult>(result));
  // A missing payload means no jump workflow.
  std::string jump = result.payload ? result.payload->jumpWorkflow : "";
  // Notification is enabled before any of the notifier calls below.
  request->notifyEnabled.store(true);
  RequestNotifier workflowCallback = request->workflowNotifier;
  // WorkflowReadyNotifier is the fallback only for requests that have no workflow notifier of
  // their own and are not bound to an interface.
  if (!workflowCallback && !request->interfaceBound) workflowCallback = WorkflowReadyNotifier();
  ZynLog(kComponent, kLogInfo, nullptr, "Access token request %llu, api %d: status %d, jump %s",
         static_cast<unsigned long long>(id), request->api, result.status, YesNo(!jump.empty()));
  // Success: the caller is notified first, then, under profileMutex_, the profile is refreshed
  // when runtimeMode_ is 4; a jump that came with the token is never delivered.
  if (result.status == 0) {
    InvokeNotifier(request, request->notifier);
    std::lock_guard<std::mutex> lock(profileMutex_);
    if (runtimeMode_.load() == 4) {
      ZynLog(kComponent, kLogError, "", "Token fetched: the profile is refreshed");
      OZYNGRP(nullptr, kProfileTypeNoUser);
    }
    if (!jump.empty()) ZynLog(kComponent, kLogError, "", "A jump workflow came with a good token; it is dropped");
    return;
  }
  // Status 103 only notifies: no workflow is delivered and no auth check follows.
  if (result.status == 103) {
    InvokeNotifier(request, request->notifier);
    return;
  }
  // Other statuses deliver the jump only while no other workflow is in flight (DispatchWorkflow
  // counts them); otherwise, or with no jump, the request's own notifier runs.
  if (!jump.empty() && workflowsInFlight_.load() == 0) {
    DeliverWorkflow(request, workflowCallback, jump);
  } else {
    InvokeNotifier(request, request->notifier);
  }
  // Statuses 220 and 218 also trigger an auth-state check, after the notification above.
  if (result.status == 220 || result.status == 218) CheckAuthState(1, 0);
}

AccessTokenStatusResult ZynController::GetKeyrixAccessTokenResult(RequestId id) {
  ZynLog(kComponent, kLogInfo, nullptr, "GetKeyrixAccessTokenResult %llu", static_cast<unsigned long long>(id));
  // Returns a copy of the result that FinishAccessTokenRequest stored under this id.
  AccessTokenStatusResult result = *requestTable_->GetResult<AccessTokenStatusResult>(id);
  ZynLog(kComponent, kLogInfo, nullptr, "Request %llu answers %d", static_cast<unsigned long long>(id), result.status);
  return result;
}

std::error_code ZynController::SetProxyCredentials(const std::string& userName, const std::string& password,
                                                   bool saveOnDisk) {
  ZynLog(kComponent, kLogInfo, nullptr, "SetProxyCredentials");
  return sdkEntry_->SetProxyCredentials(userName, password, saveOnDisk);
}

APIStatusResult<GetProxyCredentialsApiResult> ZynController::GetProxyCredentials() {
  ZynLog(kComponent, kLogInfo, nullptr, "GetProxyCredentials");
  const auto answer = sdkEntry_->GetProxyCredentials();
  // The error code's value becomes the status and the payload is passed along unchanged.
  return APIStatusResult<GetProxyCredentialsApiResult>(answer.first.value(), answer.second);
}

std::string ZynController::GetUserGuid() {
  ZynLog(kComponent, kLogInfo, nullptr, "GetUserGuid");
  return "";
}

bool ZynController::IsDeviceTokenPresent() {
  std::string deviceToken;
  // HasDeviceToken is true whenever the principal query succeeds, so an empty device token still
  // counts as present here.
  const bool present = HasDeviceToken(deviceToken);
  // A profile event is reported only when presence differs from the previous call's.
  if (present != LastDeviceTokenPresence().load()) {
    // Not profileMutex_: an application notifier, called with it held, may ask this.
    ZynProfileStatusResult latest;
    {
      std::lock_guard<std::mutex> lock(latestCopyMutex_);
      // The copy is taken under latestCopyMutex_ alone, so the report below runs with no lock
      // held.
      latest = latestCopy_;
    }
    zyncontroller_detail::ReportProfileEvent(3, latest, 2);
  }
  LastDeviceTokenPresence().exchange(present);
  ZynLog(kComponent, kLogInfo, nullptr, "Device token present: %s", YesNo(present));
  return present;
}

StatusWithText ZynController::GetDeviceId() {
  const std::string id = ZynLibFactory::GetInstance()->GetCurrentDeviceId(false);
  // An empty device id maps to status 503 with empty text.
  if (id.empty()) return StatusWithText{503, ""};
  return StatusWithText{0, id};
}

std::string ZynController::GetAccessTokenFromJson(const std::string& json) {
  std::string token;
  std::string error;
  // A parse failure and a missing member both yield "".
  if (!ReadJsonMember(json, "access_token", token, error)) return "";
  return token;
}

std::string ZynController::GetJumpFromJson(const std::string& json) {
  std::string jump;
  std::string error;
  // Only unreadable answers are logged; an answer without "jump" returns "" silently.
  if (!ReadJsonMember(json, "jump", jump, error)) {
    ZynLog(kComponent, kLogError, "", "Continue-token answer unreadable: %s", error.c_str());
    return "";
  }
  return jump;
}

std::string ZynController::GetContinueToken(const std::string& targetClientId, const std::string& targetRedirectUri,
                                            const std::string& targetScope, const std::string& targetResponseType) {
  std::string answer;
  // Sets answer only when the continue call succeeds with a non-empty response; otherwise answer
  // keeps its previous value.
  const auto continueWith = [&](const std::string& bearer) {
    const auto reply =
        sdkEntry_->KeyrixContinueToken(bearer, targetClientId, targetRedirectUri, targetScope, targetResponseType);
    if (reply.first.value() == 0 && reply.second && !reply.second->continueResponse.empty()) {
      answer = GetJumpFromJson(reply.second->continueResponse);
    }
  };
  const auto cached = sdkEntry_->GetConnectorStatus();
  // The cached connector bearer is tried first, but only when its query succeeds with non-empty
  // text.
  if (cached.first.value() == 0 && !cached.second.empty()) continueWith(cached.second);
  // A forced fresh access token is fetched only when the cached bearer produced no jump.
  if (answer.empty()) {
    const auto fresh = sdkEntry_->KeyrixAccessToken(true);
    if (fresh.first.value() == 0 && fresh.second && !fresh.second->tokenResponse.empty()) {
      // The bearer is the "access_token" member of the token response JSON; an empty one skips the
      // second attempt.
      const std::string token = GetAccessTokenFromJson(fresh.second->tokenResponse);
      if (!token.empty()) continueWith(token);
    }
  }
  return answer;
}

}  // namespace orvix::zyn

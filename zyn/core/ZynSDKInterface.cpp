/*
 * Forwards each SDK operation to the process-wide ZynAppLib instance and keeps a process-wide
 * running flag plus a completion log line. Every forwarding method fetches the instance through
 * GetInstance() on each call and dereferences it without a check, so an instance must already
 * exist, which CreateAppLib provides. CreateAppLib clears the HTTP cancel flag before it creates
 * the instance. The running flag lives in one static atomic that all three flag methods share, so
 * any thread sees the same value.
 */
#include "zyn/core/ZynSDKInterface.h"

#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/http/HttpRequest.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

// A function-local static is built on first call (thread-safe since C++11), so the flag exists no
// matter which translation unit touches it first during static initialisation.
std::atomic<bool>& Running() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace

// exchange discards the previous value, so setting or clearing twice has the same effect as doing
// it once.
void ZynSDKInterfaceBase::SetRunning() { Running().exchange(true); }
void ZynSDKInterfaceBase::ClearRunning() { Running().exchange(false); }
bool ZynSDKInterfaceBase::IsRunning() { return Running().load(); }

void ZynSDKInterfaceBase::LogProfileReady(uint64_t requestId) {
  // The cast makes the argument match %llu exactly, because uint64_t is not unsigned long long on
  // every platform.
  ZynLog("ZynSDKInterface", kLogInfo, nullptr, "Request %llu completed", static_cast<unsigned long long>(requestId));
}

bool ZynSDKInterface::CreateAppLib() {
  // The cancel flag is cleared before the instance is created, so requests that the new instance
  // starts are not caught by an earlier CancelAllHttpRequests.
  internal::HttpRequest::ClearCancelFlag();
  return ZynAppLib::CreateInstance();
}

void ZynSDKInterface::CancelAllHttpRequests() { internal::HttpRequest::CancelAllRequests(); }

ZynApiAnswer<SetConfigResultInternal> ZynSDKInterface::Init(const ZynAppLibConfig& config) {
  return ZynAppLib::GetInstance()->Init(config);
}

std::error_code ZynSDKInterface::SetWorkflowParams(const ZynWorkflowParams& params) {
  return ZynAppLib::GetInstance()->SetWorkflowParams(params);
}

// The pointer comes from the instance; this method neither allocates nor takes ownership of it.
InMemoryStorage* ZynSDKInterface::GetRuntimeStore() { return ZynAppLib::GetInstance()->GetRuntimeStore(); }

void ZynSDKInterface::ClearCachedUserData() { ZynAppLib::GetInstance()->ClearCachedUserData(); }

int32_t ZynSDKInterface::GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) {
  return ZynAppLib::GetInstance()->GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl);
}

ZynApiAnswer<GetPrincipalApiResult> ZynSDKInterface::GetPrincipal() { return ZynAppLib::GetInstance()->GetPrincipal(); }

ZynApiAnswer<ProcessAuthResultApiResult> ZynSDKInterface::ProcessAuthorizationResult(const WorkflowResult& result) {
  return ZynAppLib::GetInstance()->ProcessAuthorizationResult(result);
}

std::error_code ZynSDKInterface::SetProxyCredentials(const std::string& userName, const std::string& password,
                                                     bool saveOnDisk) {
  return ZynAppLib::GetInstance()->SetProxyCredentials(userName, password, saveOnDisk);
}

ZynApiAnswer<GetProxyCredentialsApiResult> ZynSDKInterface::GetProxyCredentials() {
  return ZynAppLib::GetInstance()->GetProxyCredentials();
}

ZynApiAnswer<GetKeyrixAccessTokenApiResult> ZynSDKInterface::KeyrixAccessToken(bool forceRefresh) {
  return ZynAppLib::GetInstance()->KeyrixAccessToken(forceRefresh);
}

std::pair<std::error_code, std::string> ZynSDKInterface::GetConnectorStatus() {
  return ZynAppLib::GetInstance()->GetConnectorStatus();
}

APIStatusResult<GetZynProfileResultInternal> ZynSDKInterface::GetLatestZynProfile(
    std::unique_ptr<WorkflowResult> result, int32_t initialProfileDelivered, int32_t profileType) {
  // Only the raw pointer is passed on, and the unique_ptr still owns the WorkflowResult, which is
  // destroyed when this method returns; the callee gets nullptr when no result was given and must
  // not keep the pointer.
  return ZynAppLib::GetInstance()->GetLatestZynProfile(result.get(), initialProfileDelivered, profileType);
}

APIStatusResult<GetZynProfileResult> ZynSDKInterface::GetCachedZynProfile() {
  return ZynAppLib::GetInstance()->GetCachedZynProfile();
}

APIStatusResult<GetZynProfileResult> ZynSDKInterface::GetPrefetchedZynProfile() {
  return ZynAppLib::GetInstance()->GetPrefetchedZynProfile();
}

ZynApiAnswer<GetKeyrixContinueTokenApiResult> ZynSDKInterface::KeyrixContinueToken(
    const std::string& bearerToken, const std::string& targetClientId, const std::string& targetRedirectUri,
    const std::string& targetScope, const std::string& targetResponseType) {
  return ZynAppLib::GetInstance()->KeyrixContinueToken(bearerToken, targetClientId, targetRedirectUri, targetScope,
                                                       targetResponseType);
}

}  // namespace orvix::zyn

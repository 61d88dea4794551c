/*
 * Keeps one process-wide entry object behind a mutex, and makes the SDK usable by configuring the
 * factory in Init. Init stores a config context and the sandbox flag in ZynLibFactory, then sets
 * initialised_. Until then, the token, principal, connector-status and authorization calls answer
 * "Not Configured"; afterwards they forward to ZynCommonLib and turn its integer status into a
 * std::error_code. The proxy, cache, browser-URL and runtime-store calls forward without that
 * check. Init must come before the guarded calls, and only a fresh object from CreateInstance can
 * be configured again.
 */
#include "zyn/core/ZynAppLib.h"

#include <mutex>

#include "zyn/identity/keyrix/ZynCommonLib.h"
#include "zyn/identity/workflow/WorkflowResult.h"
#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/config/ZynStatusCode.h"
#include "zyn/platform/env/ZynEnvironment.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"

namespace orvix::zyn {
namespace {

// Status values that Code turns into ZynStatusCode error codes: 2 is what the guarded calls answer
// before Init, and 3 is what a repeated Init answers.
constexpr int32_t kNotConfigured = 2;
constexpr int32_t kAlreadyConfigured = 3;

// The current entry object, with the mutex that guards both its lazy creation and its replacement.
struct EntryGlobals {
  std::mutex mutex;
  std::shared_ptr<ZynAppLib> instance;
};

// Because the globals are never deleted, exit-time static destruction cannot destroy the mutex
// while a late caller still uses it.
EntryGlobals& Entry() {
  static auto* globals = new EntryGlobals();  // lives as long as any SDK thread may ask
  return *globals;
}

// Casts the integer into the ZynStatusCode enum, and make_error_code attaches the SDK's category;
// status 0 gives a code that converts to false.
std::error_code Code(int32_t status) { return make_error_code(static_cast<ZynStatusCode>(status)); }

// Copies the status and the shared payload pointer into the pair, so caller and ZynCommonLib share
// one payload object.
template <typename T>
ZynApiAnswer<T> Answer(const APIStatusResult<T>& result) {
  return {Code(result.status), result.payload};
}

}  // namespace

// ResetSdk runs in the return expression while the lock is still held, so a concurrent GetInstance
// waits until both the new object and the SDK reset are in place.
bool ZynAppLib::CreateInstance() {
  EntryGlobals& entry = Entry();
  std::lock_guard<std::mutex> lock(entry.mutex);
  entry.instance.reset(new ZynAppLib());
  return ZynLibFactory::ResetSdk();
}

// Creating the object under the mutex gives two racing first callers the same object; reset with
// new is used because the constructor is private.
std::shared_ptr<ZynAppLib> ZynAppLib::GetInstance() {
  EntryGlobals& entry = Entry();
  std::lock_guard<std::mutex> lock(entry.mutex);
  if (!entry.instance) entry.instance.reset(new ZynAppLib());
  return entry.instance;
}

ZynApiAnswer<SetConfigResultInternal> ZynAppLib::Init(const ZynAppLibConfig& config) {
  auto result = std::make_shared<SetConfigResultInternal>();
  // A second Init on the same object returns 3 with an empty result and leaves the stored
  // configuration untouched.
  if (initialised_.load()) {
    ZynLog(name_.c_str(), kLogDebug, nullptr, "Init: %s", ZynStatusCategory().message(kAlreadyConfigured).c_str());
    return {Code(kAlreadyConfigured), result};
  }
  {
    // The first fetch of the process names the log file after the application.
    std::lock_guard<std::mutex> logging(ZynLoggingLock());
    // The logger fetch runs under the process logging lock, and any exception it throws is
    // swallowed, so a logging failure never stops configuration.
    try {
      if (auto logger = ZynLibFactory::GetLogger(name_, config.appId, config.appVersion)) {
        logger->Log(kLogInfo, nullptr, nullptr, "Configuring the SDK");
      }
    } catch (...) {
    }
  }

  // Example: with config.environment unspecified and no readable setting, the result is
  // production; any specified value goes through NormalizeEnvironment instead.
  ZynEnvironment environment = kEnvironmentProduction;
  if (config.environment == kEnvironmentNotSpecified) {
    ZynLog(name_.c_str(), kLogInfo, nullptr, "Environment taken from the environment setting");
    if (!ReadEnvironmentSetting(environment)) environment = kEnvironmentProduction;
  } else {
    environment = NormalizeEnvironment(config.environment);
  }

  std::string platformName;
  std::string osVersion;
  // The results of these OSUtils calls are not checked; the strings are logged and stored as they
  // come back.
  OSUtils::GetPlatformName(platformName);
  OSUtils::GetOSVersionString(osVersion);
  ZynLog(name_.c_str(), kLogInfo, nullptr, "Platform %s, OS version %s", platformName.c_str(), osVersion.c_str());

  std::shared_ptr<ZynLibFactory> factory = ZynLibFactory::GetInstance();
  // The factory takes ownership of the new config context, which carries the client credentials,
  // app identity, SDK version, platform and environment.
  factory->SetAppConfig(std::make_unique<SdkConfigContext>(config.clientId, config.clientSecret, config.scope,
                                                           config.appId, config.appVersion, kSdkVersion,
                                                           platformName, osVersion, environment));
  ZynLibFactory::SetSandboxedApp(config.appSandboxed);
  // The flag is set only after the factory holds the config and sandbox flag; since atomic store
  // and load default to sequential consistency, a guarded call that sees true also sees that
  // config.
  initialised_.store(true);
  ZynLog(name_.c_str(), kLogInfo, nullptr, "SDK %s configured for environment %d", kSdkVersion, environment);
  // The external-browser auth info is handed to ZynCommonLib only after the flag is set.
  ZynCommonLib::GetInstance().SetExternalBrowserAuthInfo(config.extBrowserAuth);
  // The secrets stay out of the log.
  ZynLog(name_.c_str(), kLogInfo, nullptr, "Client %s, application %s %s, reset flag %d", config.clientId.c_str(),
         config.appId.c_str(), config.appVersion.c_str(), config.resetFlag);
  return {Code(0), result};
}

std::error_code ZynAppLib::SetWorkflowParams(const ZynWorkflowParams& params) {
  // Stores an immutable shared copy of the params, then marks the workflow state false in the
  // factory. It needs no Init and always answers 0.
  zyn::SetWorkflowParams(std::make_shared<const ZynWorkflowParams>(params));
  ZynLibFactory::SetSdkState(kWorkflowState, false);
  ZynLog(name_.c_str(), kLogInfo, nullptr, "Workflow locale %s", params.locale.c_str());
  return Code(0);
}

// This call and the three below forward to ZynCommonLib whether or not Init has run.
void ZynAppLib::ClearCachedUserData() { ZynCommonLib::ClearCachedUserData(); }

std::error_code ZynAppLib::SetProxyCredentials(const std::string& userName, const std::string& password,
                                               bool saveOnDisk) {
  return ZynCommonLib::GetInstance().SetProxyCredentials(userName, password, saveOnDisk);
}

ZynApiAnswer<GetProxyCredentialsApiResult> ZynAppLib::GetProxyCredentials() {
  return Answer(ZynCommonLib::GetInstance().GetProxyCredentials());
}

int32_t ZynAppLib::GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) {
  return ZynCommonLib::GetInstance().GetKeyrixZuzuInternalExternalBrowserUrls(internalUrl, externalUrl);
}

ZynApiAnswer<GetKeyrixAccessTokenApiResult> ZynAppLib::KeyrixAccessToken(bool forceRefresh) {
  // The answer starts as "Not Configured" with a null payload and is replaced only after Init; the
  // outcome is logged in both cases.
  ZynApiAnswer<GetKeyrixAccessTokenApiResult> answer{Code(kNotConfigured), nullptr};
  if (initialised_.load()) answer = Answer(ZynCommonLib::GetInstance().KeyrixAccessToken(forceRefresh));
  ZynCommonLib::LogOperationStatus(name_, "KeyrixAccessToken", answer.first.value());
  return answer;
}

std::pair<std::error_code, std::string> ZynAppLib::GetConnectorStatus() {
  // Before Init this returns empty text and, unlike the token calls, logs nothing.
  if (!initialised_.load()) return {Code(kNotConfigured), ""};
  const StatusWithText status = ZynCommonLib::GetInstance().GetConnectorStatus();
  return {Code(status.status), status.text};
}

ZynApiAnswer<GetKeyrixContinueTokenApiResult> ZynAppLib::KeyrixContinueToken(const std::string& bearerToken,
                                                                             const std::string& targetClientId,
                                                                             const std::string& targetRedirectUri,
                                                                             const std::string& targetScope,
                                                                             const std::string& targetResponseType) {
  ZynApiAnswer<GetKeyrixContinueTokenApiResult> answer{Code(kNotConfigured), nullptr};
  if (initialised_.load()) {
    answer = Answer(ZynCommonLib::GetInstance().KeyrixContinueToken(bearerToken, targetClientId, targetRedirectUri,
                                                                    targetScope, targetResponseType));
  }
  ZynCommonLib::LogOperationStatus(name_, "KeyrixContinueToken", answer.first.value());
  return answer;
}

ZynApiAnswer<GetPrincipalApiResult> ZynAppLib::GetPrincipal() {
  ZynApiAnswer<GetPrincipalApiResult> answer{Code(kNotConfigured), nullptr};
  if (initialised_.load()) answer = Answer(ZynCommonLib::GetInstance().GetPrincipal());
  ZynCommonLib::LogOperationStatus(name_, "GetPrincipal", answer.first.value());
  return answer;
}

ZynApiAnswer<ProcessAuthResultApiResult> ZynAppLib::ProcessAuthorizationResult(const WorkflowResult& result) {
  ZynApiAnswer<ProcessAuthResultApiResult> answer{Code(kNotConfigured), nullptr};
  if (initialised_.load()) answer = Answer(ZynCommonLib::GetInstance().ProcessAuthorizationResult(result));
  ZynCommonLib::LogOperationStatus(name_, "ProcessAuthorizationResult", answer.first.value());
  return answer;
}

// Reads the runtime store straight from the factory, with no Init check.
InMemoryStorage* ZynAppLib::GetRuntimeStore() { return ZynLibFactory::GetInstance()->GetRuntimeStore(); }

}  // namespace orvix::zyn

#include "zyn/platform/factory/ZynLibFactory.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
#include "zyn/platform/files/FileHandlingUtilsWithLocking.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/ids/DeviceIdentifier.h"
#include "zyn/platform/ids/UmiInfo.h"
#include "zyn/platform/logging/Logger.h"
#include "zyn/platform/logging/LoggingCore.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/LogTargetBase.h"
#include "zyn/platform/logging/LogTargetDefault.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/os/ZynOSUtils.h"
#include "zyn/platform/services/FeatureFlagValues.h"
#include "zyn/platform/services/IngestService.h"

namespace orvix::zyn {
namespace {

// Process-wide state. Never destroyed: the logging core enters the shutdown state from its
// destructor, which may run late in process exit, and log calls after that must still find
// valid storage.
struct FactoryGlobals {
  std::mutex instanceMutex;
  std::shared_ptr<ZynLibFactory> instance;
  bool exitHookRegistered = false;

  std::mutex stateMutex;
  std::string sdkState;
  std::atomic<bool> shutdownEntered{false};

  std::mutex makerMutex;
  ZynLibFactory::LogTargetMaker logTargetMaker;

  std::atomic<bool> sandboxedApp{false};
  std::mutex resetHooksMutex;
  std::vector<std::function<void()>> resetHooks;
};

FactoryGlobals& Globals() {
  static auto* globals = new FactoryGlobals();
  return *globals;
}

ZynLibFactory::LogTargetMaker CurrentLogTargetMaker() {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.makerMutex);
  return g.logTargetMaker;
}

// The SDK's own file target: named, its level read from the level files of the application,
// then its file set in the SDK log folder. A target whose file is unusable is disabled and never
// comes up.
LogTargetBase* MakeSdkLogTarget(const std::string& appId, const std::string& fileName) {
  auto target = std::make_unique<LogTargetDefault>(kLogComponentName);
  target->ReadLogControlOverride(kLogInfo, appId);
  target->SetLogFile(fileName.c_str(), "");
  return target.release();
}

std::string LogFileName(const std::string& firstPart, const std::string& secondPart) {
  const std::string name = firstPart.empty() && secondPart.empty() ? kDefaultLogName : firstPart + secondPart;
  return kLogFilePrefix + name + ".log";
}

// The shared configuration file that switches the keychain operations' lock on.
constexpr char kKeychainOpsSyncConfig[] = "ZynKcOpsSyncroEnable.config";

constexpr char kModule[] = "ZYNLibFactory";
constexpr char kUnknownMachineName[] = "unknown-machine";

// Start-up feature flags that decide the VDI mode before the local preference does.
constexpr char kVdiModeFlag[] = "DiVUVIDorazoro";
constexpr char kMachineIdListFlag[] = "DisableUMILC";

// The leading unsigned decimal number of `text`: white space skipped, reading stops at the first
// non-digit, 0 when the text does not start with a digit; too large a number saturates.
uint64_t LeadingNumber(const std::string& text) {
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::shared_ptr<ZynLibFactory> ZynLibFactory::GetInstance() {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.instanceMutex);
  if (!g.instance) {
    g.instance.reset(new ZynLibFactory());
    if (!g.exitHookRegistered) {
      g.exitHookRegistered = true;
      std::atexit(&ZynLibFactory::ReleaseAtExit);
    }
  }
  return g.instance;
}

// Never takes the logging lock: the last reference may go on a thread that holds it. The storage
// sync service is dropped by the reset's and the process end's own steps, after the factory.
ZynLibFactory::~ZynLibFactory() {
  if (enterShutdownOnDestroy_.load()) EnterShutdownState();
  if (ingestStarted_.exchange(false)) ShutdownIngestService();
}

bool ZynLibFactory::IsSyncAuthEnabled() {
  std::call_once(syncAuthOnce_, [this] {
    bool syncAuth = false;
    if (OSUtils::ReadSyncAuthPreference(syncAuth) == 0) syncAuthEnabled_ = syncAuth;
  });
  return syncAuthEnabled_;
}

void ZynLibFactory::StartIngestService() {
  InitIngestService();
  ingestStarted_.store(true);
}

void ZynLibFactory::StopIngestService() {
  ShutdownIngestService();
  ingestStarted_.store(false);
}

void ZynLibFactory::SetIngestUserProfile(const std::string& userProfile) { SetIngestUserProfileInfo(userProfile); }

std::shared_ptr<Logger> ZynLibFactory::GetLogger(const std::string& module, const std::string& firstPart,
                                                 const std::string& secondPart) {
  FactoryGlobals& g = Globals();
  // Declared before the lock so that it goes after the lock is released: after a reset this may
  // be the factory's last reference, and the end of a factory may take the state lock.
  std::shared_ptr<ZynLibFactory> factory;
  std::lock_guard<std::mutex> lock(g.stateMutex);
  if (g.sdkState == kShutdownState) return {};
  try {
    factory = GetInstance();
    std::shared_ptr<Logger>& shared = factory->logger_;
    if (!shared) {
      const std::string fileName = LogFileName(firstPart, secondPart);
      const LogTargetMaker maker = CurrentLogTargetMaker();
      LogTargetBase* target = maker ? maker(firstPart, fileName) : MakeSdkLogTarget(firstPart, fileName);
      // A target that does not come up stays ours; nothing else would ever delete it.
      if (target != nullptr && !LoggingCore::GetInstance()->AddTarget(target)) delete target;
      auto logger = std::make_shared<Logger>(kLogComponentName);
      logger->SetSessionId(SessionIdLockedRead(orvix::zyn::GetSessionId()).c_str());
      logger->SetProductTag(kProductTag);
      logger->SetLibraryTag(kLibraryTag);
      shared = std::move(logger);
    }
    shared->SetSubComponent(module.c_str());
    return shared;
  } catch (...) {
    return {};
  }
}

std::string ZynLibFactory::GetSessionId() const { return orvix::zyn::GetSessionId(); }

void ZynLibFactory::EnterShutdownState() {
  if (Globals().shutdownEntered.exchange(true)) return;
  SetSdkState(kShutdownState, false);
}

void ZynLibFactory::SetSdkState(const std::string& name, bool reset) {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.stateMutex);
  if (reset) {
    g.sdkState.clear();
  } else if (g.sdkState != kShutdownState) {
    g.sdkState = name;
  }
}

std::string ZynLibFactory::GetSdkState() {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.stateMutex);
  return g.sdkState;
}

// A thread that logs holds the logging lock, then the state lock, then (inside GetInstance) the
// factory lock. The reset takes them in the same order and holds no lock while it waits for
// another: the logging lock first (so no record is half written and the logger ends while nobody
// uses the logging core), then the factory lock only to take the factory out. The hooks and the
// state clearing run with no lock of ours held, since they may log.
bool ZynLibFactory::ResetSdk() {
  FactoryGlobals& g = Globals();
  std::shared_ptr<ZynLibFactory> released;
  {
    std::lock_guard<std::mutex> logging(ZynLoggingLock());
    {
      std::lock_guard<std::mutex> lock(g.instanceMutex);
      if (!g.instance) return false;
      g.instance->enterShutdownOnDestroy_.store(false);
      released = std::move(g.instance);
      ResetSessionId();
      internal::ClearDeviceIdentifierCache();
    }
    // Logger copies live only under the logging lock, so this is the last one: its end closes
    // and deletes the log targets now, before a new logger can register its own.
    released->logger_.reset();
  }
  // A factory still referenced elsewhere (a call in progress) ends with that call, quietly.
  released.reset();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g.resetHooksMutex);
    hooks = g.resetHooks;
  }
  for (const auto& hook : hooks) hook();
  SetSdkState("", true);
  g.shutdownEntered.store(false);
  return true;
}

void ZynLibFactory::AddResetHook(std::function<void()> hook) {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.resetHooksMutex);
  g.resetHooks.push_back(std::move(hook));
}

void ZynLibFactory::SetAppConfig(std::unique_ptr<SdkConfigContext> config) {
  appConfigView_.store(config.get());
  appConfig_ = std::move(config);
  SetSdkState(kInitState, false);
}

SdkConfigContext* ZynLibFactory::GetAppConfig() const { return appConfigView_.load(); }

std::unique_ptr<internal::IOrvixEndpointConfig> ZynLibFactory::CreateEndpointConfig() const {
  const SdkConfigContext* config = GetAppConfig();
  if (config == nullptr) return std::make_unique<internal::OrvixEndpointConfig>();
  return std::make_unique<internal::OrvixEndpointConfig>(config->GetEnvironment());
}

std::string ZynLibFactory::GetDeviceId() {
  std::string id;
  const bool found = internal::GetDeviceIdentifier(internal::kDeviceIdentifierDevice, id) == 0;
  std::lock_guard<std::mutex> lock(deviceIdMutex_);
  if (found) deviceId_ = id;
  return deviceId_;
}

bool ZynLibFactory::IsVdiMode() {
  const char* reason = nullptr;
  bool answer = false;
  {
    // Recursive: a flag query made while computing that asks again finds the answer settled
    // (false) instead of locking a second time.
    std::lock_guard<std::recursive_mutex> lock(vdiMutex_);
    if (vdiMode_) return *vdiMode_;
    vdiMode_ = false;  // computed at most once, even when a step throws
    if (IsFeatureFlagEnabled(kVdiModeFlag, kStartupFlags)) {
      answer = true;
      reason = "VDI mode on by feature flag";
    } else if (IsFeatureFlagEnabled(kMachineIdListFlag, kStartupFlags)) {
      reason = "VDI mode off by feature flag";
    } else if (ZynOSUtils::IsUmidLcDisabled()) {
      answer = true;
      umidDisabledByLocalConfig_ = true;
      reason = "VDI mode on by local configuration";
    }
    vdiMode_ = answer;
  }
  if (reason != nullptr) ZynLog(kModule, kLogInfo, nullptr, "%s", reason);
  return answer;
}

bool ZynLibFactory::DiVuviDorazoroByLocalConfig() {
  IsVdiMode();
  std::lock_guard<std::recursive_mutex> lock(vdiMutex_);
  return umidDisabledByLocalConfig_;
}

std::string ZynLibFactory::GetHashedOsUserId() {
  std::lock_guard<std::mutex> lock(osUserIdMutex_);
  if (hashedOsUserId_.empty()) {
    std::string hashed;
    if (OSUtils::GetHashedConsoleUserAndSerial(hashed) == 0) hashedOsUserId_ = hashed;
  }
  return hashedOsUserId_;
}

std::string ZynLibFactory::GetMachineName() {
  std::lock_guard<std::mutex> lock(machineNameMutex_);
  if (machineName_.empty()) {
    try {
      OSUtils::GetMachineName(machineName_);  // leaves its own fallback name on failure
    } catch (...) {
      machineName_ = kUnknownMachineName;
    }
  }
  return machineName_;
}

std::shared_ptr<const UmiInfo> ZynLibFactory::GetMachineIdList() {
  std::lock_guard<std::mutex> lock(machineIdMutex_);
  if (!machineIdList_) machineIdList_ = std::make_shared<const UmiInfo>();
  return machineIdList_;
}

bool ZynLibFactory::IsKeychainOpsSyncEnabled() {
  bool logValue = false;
  uint64_t value = 0;
  bool enabled = false;
  {
    std::lock_guard<std::mutex> lock(keychainOpsSyncMutex_);
    if (keychainOpsSyncUnread_) {
      ReadKeychainOpsSyncFile();
      logValue = keychainOpsSyncEnabled_;
    }
    enabled = keychainOpsSyncEnabled_;
    value = keychainOpsSyncValue_;
  }
  if (logValue) {
    ZynLog(kModule, kLogInfo, nullptr, "Keychain operations lock on, value %llu",
           static_cast<unsigned long long>(value));
  }
  return enabled;
}

// One attempt per factory; the caller holds the keychain-sync lock.
void ZynLibFactory::ReadKeychainOpsSyncFile() {
  keychainOpsSyncEnabled_ = false;
  keychainOpsSyncUnread_ = false;
  std::string folder;
  if (ZynOSUtils::GetSharedConfigFolder(folder) != 0) return;
  const std::string path = folder + "/" + kKeychainOpsSyncConfig;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return;
  keychainOpsSyncEnabled_ = true;
  std::string text;
  if (FileHandlingUtilsWithLocking::ReadFileContents(path, text, kSmallFileLimit) && !text.empty()) {
    keychainOpsSyncValue_ = LeadingNumber(text);
  }
}

uint64_t ZynLibFactory::GetKeychainOpsSyncValue() {
  std::lock_guard<std::mutex> lock(keychainOpsSyncMutex_);
  return keychainOpsSyncValue_;
}

std::shared_ptr<ZynLUDDataHelper> ZynLibFactory::GetLUDDataHelper() {
  if (GetSdkState() == kShutdownState) return {};
  std::lock_guard<std::mutex> lock(ludMutex_);
  if (!ludDataHelper_) ludDataHelper_ = std::make_shared<ZynLUDDataHelper>();
  return ludDataHelper_;
}

bool ZynLibFactory::IsSandboxedApp() const { return Globals().sandboxedApp.load(); }

void ZynLibFactory::SetSandboxedApp(bool sandboxed) { Globals().sandboxedApp.store(sandboxed); }

void ZynLibFactory::SetLogTargetMaker(LogTargetMaker maker) {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.makerMutex);
  g.logTargetMaker = std::move(maker);
}

void ZynLibFactory::ReleaseAtExit() {
  // Under the logging lock no record is half written. Dropping the factory ends the logger, whose
  // end closes the targets; dropping the core's own reference then ends the core, which moves
  // the SDK into its shutdown state, so later log calls of the exit are dropped.
  std::lock_guard<std::mutex> logging(ZynLoggingLock());
  FactoryGlobals& g = Globals();
  std::shared_ptr<ZynLibFactory> released;
  {
    std::lock_guard<std::mutex> lock(g.instanceMutex);
    released = std::move(g.instance);
  }
  released.reset();
  LoggingCore::ReleaseInstance();
}

std::string ZynLibFactory::GetHashedPlatformUuid(int64_t& count, std::string& errorText) {
  count = 0;
  errorText.clear();
  std::string hashed;
  const bool found = OSUtils::GetHashedPlatformUuid(hashed, count, errorText) == 0;
  std::lock_guard<std::mutex> lock(hashedUuidMutex_);
  if (found) hashedPlatformUuid_ = hashed;
  return hashedPlatformUuid_;
}

bool ZynLibFactory::IsVirtualMachine() {
  static const bool virtualMachine = [] {
    bool flag = false;
    return OSUtils::IsVirtualEnvironment(flag) == 0 && flag;
  }();
  return virtualMachine;
}

}  // namespace orvix::zyn

#include "zyn/platform/factory/ZynLibFactory.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/config/ZynConstants.h"
#include "zyn/platform/env/OrvixEndpointConfig.h"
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

// Moves the SDK into `state`, unless it has shut down.
void SetSdkState(const char* state) {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.stateMutex);
  if (g.sdkState != kShutdownState) g.sdkState = state;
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

ZynLibFactory::~ZynLibFactory() = default;

std::shared_ptr<Logger> ZynLibFactory::GetLogger(const std::string& module, const std::string& firstPart,
                                                 const std::string& secondPart) {
  std::lock_guard<std::mutex> lock(loggerMutex_);
  if (GetSdkState() == kShutdownState) return {};
  try {
    if (!logger_) {
      const std::string fileName = LogFileName(firstPart, secondPart);
      const LogTargetMaker maker = CurrentLogTargetMaker();
      LogTargetBase* target = maker ? maker(firstPart, fileName) : MakeSdkLogTarget(firstPart, fileName);
      // A target that does not come up stays ours; nothing else would ever delete it.
      if (target != nullptr && !LoggingCore::GetInstance()->AddTarget(target)) delete target;
      auto logger = std::make_shared<Logger>(kLogComponentName);
      logger->SetSessionId(SessionIdLockedRead(GetSessionId()).c_str());
      logger->SetProductTag(kProductTag);
      logger->SetLibraryTag(kLibraryTag);
      logger_ = std::move(logger);
    }
    logger_->SetSubComponent(module.c_str());
    return logger_;
  } catch (...) {
    return {};
  }
}

std::string ZynLibFactory::GetSessionId() const { return orvix::zyn::GetSessionId(); }

void ZynLibFactory::EnterShutdownState() {
  FactoryGlobals& g = Globals();
  if (g.shutdownEntered.exchange(true)) return;
  std::lock_guard<std::mutex> lock(g.stateMutex);
  g.sdkState = kShutdownState;
}

std::string ZynLibFactory::GetSdkState() {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.stateMutex);
  return g.sdkState;
}

bool ZynLibFactory::ResetSdk() {
  FactoryGlobals& g = Globals();
  std::shared_ptr<ZynLibFactory> released;
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(g.instanceMutex);
    existed = g.instance != nullptr;
    if (existed) {
      released = std::move(g.instance);
      ResetSessionId();
      internal::ClearDeviceIdentifierCache();
    }
  }
  // Dropped outside the lock: the logger's end closes and deletes the log targets.
  released.reset();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(g.resetHooksMutex);
    hooks = g.resetHooks;
  }
  for (const auto& hook : hooks) hook();
  return existed;
}

void ZynLibFactory::AddResetHook(std::function<void()> hook) {
  FactoryGlobals& g = Globals();
  std::lock_guard<std::mutex> lock(g.resetHooksMutex);
  g.resetHooks.push_back(std::move(hook));
}

void ZynLibFactory::SetAppConfig(std::unique_ptr<SdkConfigContext> config) {
  appConfigView_.store(config.get());
  appConfig_ = std::move(config);
  SetSdkState(kInitState);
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
  std::lock_guard<std::mutex> lock(vdiMutex_);
  if (!vdiMode_) vdiMode_ = ZynOSUtils::IsUmidLcDisabled();
  return *vdiMode_;
}

std::shared_ptr<const UmiInfo> ZynLibFactory::GetMachineIdList() {
  std::lock_guard<std::mutex> lock(machineIdMutex_);
  if (!machineIdList_) machineIdList_ = std::make_shared<const UmiInfo>();
  return machineIdList_;
}

bool ZynLibFactory::IsKeychainOpsSyncEnabled() {
  std::string folder;
  if (ZynOSUtils::GetSharedConfigFolder(folder) != 0) return false;
  std::ifstream in(folder + "/" + kKeychainOpsSyncConfig, std::ios::binary);
  if (!in.is_open()) return false;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (text.empty()) return false;
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  const std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  uint64_t value = 0;
  const bool digits = !trimmed.empty() && trimmed.find_first_not_of("0123456789") == std::string::npos;
  try {
    if (digits) value = std::stoull(trimmed);
  } catch (...) {
    value = 0;  // too large to be a count of tries
  }
  std::lock_guard<std::mutex> lock(keychainOpsSyncMutex_);
  keychainOpsSyncValue_ = value;
  return true;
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

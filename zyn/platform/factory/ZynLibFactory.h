// The SDK's component factory: holds the shared logger and the SDK's lifecycle state. The
// accessors of further components join it as those components arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvix::zyn {
namespace internal {
class IOrvixEndpointConfig;
class ZynFeatureManager;
class ZynuHelper;
class UserPrincipalDao;
class UserProfileDao;
class UserPrincipalManager;
}  // namespace internal

class InMemoryStorage;
class StorageManager;
class SyncManager;
class ZynCommonLib;
struct ZynWorkflowParams;

class LogTargetBase;
class Logger;
class SdkConfigContext;
class UmiInfo;
class ZynLUDDataHelper;

class ZynLibFactory {
 public:
  // Makes the log target that the first logger fetch registers, from the application id (the
  // fetch's first name part) and the log file's name. May return null: records are then dropped.
  using LogTargetMaker = std::function<LogTargetBase*(const std::string& appId, const std::string& fileName)>;

  // The process-wide factory, made on the first call.
  static std::shared_ptr<ZynLibFactory> GetInstance();

  // The process-wide logger with its sub-component set to `module`; empty once the SDK is in
  // "SHUTDOWN_STATE" or when making the logger fails. The first fetch of the process names the
  // log file "ZYNClient_" + firstPart + secondPart + ".log" ("default" in the middle when both
  // are empty); later fetches ignore the name parts. Callers hold the SDK logging lock from
  // before this call until they have released the pointer (ZynLog.h).
  // Holds the state lock for its whole run and takes the factory lock inside it.
  static std::shared_ptr<Logger> GetLogger(const std::string& module, const std::string& firstPart = "",
                                           const std::string& secondPart = "");

  // The process-wide session id.
  std::string GetSessionId() const;

  // Moves the SDK into "SHUTDOWN_STATE"; only the first call since the process began or since the
  // last ResetSdk has an effect.
  static void EnterShutdownState();
  // Sets the state `name` unless the SDK has shut down; with `reset` the state is cleared instead
  // (the only way out of "SHUTDOWN_STATE").
  static void SetSdkState(const std::string& name, bool reset);
  // "INIT_STATE", "WORKFLOW_STATE", "SHUTDOWN_STATE", or empty before initialisation.
  static std::string GetSdkState();

  // Releases the factory and the process-wide SDK state, so that the next session id and device
  // ids are made afresh, and leaves "SHUTDOWN_STATE". Returns whether a factory existed. Never
  // waits for a lock while it holds the factory lock, so threads that log meanwhile cannot block
  // it (nor it them).
  static bool ResetSdk();

  // Whether the machine is a virtual one; checked once per process.
  static bool IsVirtualMachine();
  // The hashed platform UUID, asked afresh at each call (count and error text as the query left
  // them) and kept; the last good answer, or empty while none came.
  std::string GetHashedPlatformUuid(int64_t& count, std::string& errorText);
  // The process-wide feature-flag manager, made on first use; empty in "SHUTDOWN_STATE" and when
  // making it failed (the next call tries again). Released by ResetSdk; defined in the identity
  // library.
  std::shared_ptr<internal::ZynFeatureManager> GetFeatureManager();

  // Takes over the configuration the entry object has just built, replacing an earlier one, and
  // sets the state "INIT_STATE" (a shut-down SDK stays shut down).
  void SetAppConfig(std::unique_ptr<SdkConfigContext> config);
  // The configuration taken over by SetAppConfig; null before initialisation and after a reset.
  SdkConfigContext* GetAppConfig() const;
  // A new endpoint table for the configuration's environment; production before initialisation.
  std::unique_ptr<internal::IOrvixEndpointConfig> CreateEndpointConfig() const;

  // The device id (kind 0), asked afresh at each call and kept; empty while no request succeeded.
  std::string GetDeviceId();
  // Whether the machine-identifier list is switched off: the start-up flag "DiVUVIDorazoro" says
  // so, or, unless the start-up flag "DisableUMILC" is on, the "DisableUMIDLC" preference does.
  // Computed once per factory.
  bool IsVdiMode();
  // Whether IsVdiMode's answer came from the local preference (computes IsVdiMode first).
  bool DiVuviDorazoroByLocalConfig();
  // The machine's name, asked until it is known; "unknown-machine" when asking fails outright.
  std::string GetMachineName();
  // The hashed console user and platform serial, asked until an answer comes, then kept.
  std::string GetHashedOsUserId();
  // The process-wide machine-identifier list, made on the first call.
  std::shared_ptr<const UmiInfo> GetMachineIdList();
  // The installer's workflow id, loaded on the first call; empty once the SDK shuts down.
  std::shared_ptr<ZynLUDDataHelper> GetLUDDataHelper();
  // The sandbox setting the application declared for the SDK.
  bool IsSandboxedApp() const;
  // Declares the application sandboxed (the SDK configuration's setting); kept across resets.
  static void SetSandboxedApp(bool sandboxed);

  // Whether keychain operations of the applications of the family take a lock between them: the
  // shared configuration file "ZynKcOpsSyncroEnable.config" exists, whatever it holds. Its text
  // read as a leading unsigned decimal number (0 when it starts with none) is kept. Read once per
  // factory.
  bool IsKeychainOpsSyncEnabled();
  // The number kept by the last IsKeychainOpsSyncEnabled: the lock's maximum tries.
  uint64_t GetKeychainOpsSyncValue();

  // Replaces the maker of the log target (null: the SDK's own); takes effect when the logger is
  // next made.
  static void SetLogTargetMaker(LogTargetMaker maker);

  // The helper-tool client for this application: its caller name is the configuration's
  // application id directly followed by its version (empty before initialisation). Defined with
  // the client in the storage library.
  std::shared_ptr<internal::ZynuHelper> GetZynuHelper();
  // The process-wide in-memory identity state; defined in the storage library.
  InMemoryStorage* GetRuntimeStore();
  // A new named-item store for one use, owned by the caller; defined in the storage library.
  std::unique_ptr<StorageManager> CreateStorageManager(int32_t storageKind);
  // The process-wide storage sync service, made on the first call; empty in "SHUTDOWN_STATE".
  // Released by ResetSdk and before the factory at process exit; defined in the storage library.
  std::shared_ptr<SyncManager> GetSyncManager();

  // A new principal store, profile store or principal manager (its stores with the creator id
  // "ZYN_CREATOR_ID" and the group id "ZYN_GROUP_ID") for one use, owned by the caller; defined in
  // the identity library.
  std::unique_ptr<internal::UserPrincipalDao> CreateUserPrincipalDao();
  std::unique_ptr<internal::UserProfileDao> CreateUserProfileDao();
  std::unique_ptr<internal::UserPrincipalManager> CreateUserPrincipalManager();
  // The device id the factory keeps: unless `skipPrincipal`, the stored principal's when it can be
  // read; a new UUID while none is kept. A change from the id given before is logged and reported.
  // Never writes the principal; empty when no id could be made. Defined in the identity library.
  std::string GetCurrentDeviceId(const bool& skipPrincipal);
  // Whether the device token has an item of its own (keyed by the VDI identifier); false here, as
  // on the Mac. Defined in the identity library.
  static bool UseSeparateDeviceTokenItem();

  // The user's "SyncAuth" preference (false when it cannot be read); read once per factory, on the
  // first call.
  bool IsSyncAuthEnabled();
  // Starts the storage sync service and marks it started; defined in the storage library.
  void StartSyncService();
  // Drops the process's storage sync service (its worker ends) and marks it stopped; defined in
  // the storage library. A reset and the end of the process drop the service too.
  void StopSyncService();
  // Starts the SDK telemetry service and marks it started; the factory's end shuts a started one
  // down.
  void StartIngestService();
  // Shuts the SDK telemetry service down and marks it stopped.
  void StopIngestService();
  // Hands a profile result's user-profile JSON text to the telemetry configuration.
  void SetIngestUserProfile(const std::string& userProfile);

  // The process-wide helper of the identity workflows; defined in the identity library.
  ZynCommonLib& GetCommonLib();
  // The application's workflow parameters; null before the first SetWorkflowParams and after a
  // reset. Defined in the identity library, which keeps them.
  std::shared_ptr<const ZynWorkflowParams> GetWorkflowParams();
  // Replaces the workflow parameters, then sets the state "WORKFLOW_STATE" (a shut-down SDK stays
  // shut down). Defined in the identity library.
  void SetWorkflowParams(std::shared_ptr<const ZynWorkflowParams> params);

  // Adds a step that every ResetSdk runs after releasing the factory: process-wide components of
  // the libraries above this one drop or empty their state there.
  static void AddResetHook(std::function<void()> hook);

  ~ZynLibFactory();
  ZynLibFactory(const ZynLibFactory&) = delete;
  ZynLibFactory& operator=(const ZynLibFactory&) = delete;

 private:
  ZynLibFactory() = default;
  static void ReleaseAtExit();
  void ReadKeychainOpsSyncFile();

  // Cleared by ResetSdk before it lets the factory go: only the factory's end at process exit
  // shuts the SDK down.
  std::atomic<bool> enterShutdownOnDestroy_{true};

  // Read once, on first use: a factory may be made at process exit, after the settings are gone.
  std::once_flag syncAuthOnce_;
  bool syncAuthEnabled_ = false;
  std::atomic<bool> ingestStarted_{false};
  std::atomic<bool> syncStarted_{false};

  // Set once by initialisation before any SDK task runs; read without a lock.
  std::unique_ptr<SdkConfigContext> appConfig_;
  std::atomic<SdkConfigContext*> appConfigView_{nullptr};

  // Made and read under the process-wide state lock (GetLogger).
  std::shared_ptr<Logger> logger_;

  // One lock per kept answer: making the identifier list asks for the VDI answer and the device id.
  std::mutex deviceIdMutex_;
  std::string deviceId_;
  std::recursive_mutex vdiMutex_;
  std::optional<bool> vdiMode_;
  bool umidDisabledByLocalConfig_ = false;
  std::mutex machineNameMutex_;
  std::string machineName_;
  std::mutex osUserIdMutex_;
  std::string hashedOsUserId_;
  std::mutex machineIdMutex_;
  std::shared_ptr<const UmiInfo> machineIdList_;
  std::mutex keychainOpsSyncMutex_;
  bool keychainOpsSyncUnread_ = true;
  bool keychainOpsSyncEnabled_ = false;
  uint64_t keychainOpsSyncValue_ = 0;
  std::mutex ludMutex_;
  std::shared_ptr<ZynLUDDataHelper> ludDataHelper_;
  std::mutex hashedUuidMutex_;
  std::string hashedPlatformUuid_;
};

}  // namespace orvix::zyn

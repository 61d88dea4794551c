/*
 * Gives each named SDK item its service name and key, and reads, writes or deletes it through a
 * DataStorage router that MakeRouter builds fresh for every call. The proxy user name and password
 * are also kept in one process-wide cache. The set, get and clear paths hold the cache's mutex for
 * their whole run, storage I/O included, so a read that fills the cache cannot interleave with a
 * set. The principal and profile items pick their service names from the environment the
 * constructor chose. The OS-info and device-token operations write a Debug status line through
 * LogStatus; the profile operations do not.
 */
#include "zyn/storage/items/StorageManager.h"

#include <memory>
#include <mutex>

#include "zyn/platform/config/SdkConfigContext.h"
#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/env/ZynEnvironment.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/storage/factory/StorageComponents.h"
#include "zyn/storage/keychain/DataStorage.h"

namespace orvix::zyn {

namespace {

constexpr auto kStatusLine = HideString("%s finished with storage status %u");

// The process-wide proxy credentials; the mutex is held for a whole proxy operation.
struct ProxyCache {
  std::mutex mutex;
  std::string userName;
  std::string password;
};

ProxyCache& Cache() {
  // Allocated on first use and never deleted. Initialising a function-local static is thread-safe,
  // so concurrent first callers share one cache.
  static ProxyCache* cache = new ProxyCache();  // outlives every thread that may still ask
  return *cache;
}

std::unique_ptr<DataStorage> MakeRouter() {
  std::unique_ptr<DataStorage> router;
  // The router is created with kind 1 and zeros for the other two numbers. Every caller still
  // checks for null and answers kStorageNoStore.
  DataStorage::Create(1, 0, 0, router);
  return router;
}

}  // namespace

std::string UserInfoServiceName(int32_t environment) {
  return environment != kEnvironmentProduction ? kUserInfoStageService : kUserInfoService;
}

std::string ProfileInfoServiceName(int32_t environment) {
  return environment == kEnvironmentStage ? kProfileInfoStageService : kProfileInfoService;
}

ZynStatusCode MapSecureStorageStatus(SecureStorageStatus status) {
  static constexpr int32_t kCodes[] = {0, 503, 245, 246, 503, 5, 243, 244, 242, 238,
                                       503, 251, 503, 503, 503, 503, 503, 503, 259, 260};
  // The status indexes the 20-entry table directly. A status at or past its end yields
  // GenericFailure instead of reading out of bounds.
  if (status >= sizeof(kCodes) / sizeof(kCodes[0])) return ZynStatusCode::GenericFailure;
  return static_cast<ZynStatusCode>(kCodes[status]);
}

StorageManager::StorageManager() {
  JoinStorageReset();
  // A present SDK configuration wins. Otherwise the environment setting is read, and it is applied
  // only when the read succeeds; on a failed read environment_ keeps its member initialiser.
  if (const SdkConfigContext* config = ZynLibFactory::GetInstance()->GetAppConfig(); config != nullptr) {
    environment_ = config->GetEnvironment();
    return;
  }
  ZynEnvironment environment = kEnvironmentProduction;
  if (ReadEnvironmentSetting(environment)) environment_ = environment;
}

SecureStorageStatus StorageManager::SetProxyCredentials(const std::string& userName, const std::string& password,
                                                        bool persist) {
  ProxyCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // An empty user name clears both fields, so a password is never cached without a user name. The
  // cache changes before anything is persisted, so a failed store write still leaves the new pair
  // cached.
  cache.userName = userName.empty() ? std::string() : userName;
  cache.password = userName.empty() ? std::string() : password;
  if (!persist) return kStorageSuccess;
  std::unique_ptr<DataStorage> router = MakeRouter();
  if (!router) return kStorageNoStore;
  // The user item is written first, and the password only when that write succeeded. A failed
  // password write leaves the new user item stored.
  if (!cache.userName.empty()) {
    SecureStorageStatus status = router->Set(kProxyUserService, kProxyUserKey, cache.userName, nullptr);
    if (status == kStorageSuccess) status = router->Set(kProxyPasswordService, kProxyPasswordKey, cache.password, nullptr);
    return status;
  }
  // For an empty user name both items are deleted. The password item is deleted only after the
  // user item's delete succeeded.
  SecureStorageStatus status = router->Delete(kProxyUserService, kProxyUserKey, true);
  if (status == kStorageSuccess) status = router->Delete(kProxyPasswordService, kProxyPasswordKey, true);
  return status;
}

SecureStorageStatus StorageManager::GetProxyCredentials(std::string& userName, std::string& password) {
  ProxyCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // Only a non-empty cached user name counts as a hit; an empty cached password is returned as is.
  if (!cache.userName.empty()) {
    userName = cache.userName;
    password = cache.password;
    return kStorageSuccess;
  }
  std::unique_ptr<DataStorage> router = MakeRouter();
  if (!router) return kStorageNoStore;
  SecureStorageStatus status = router->Get(kProxyUserService, kProxyUserKey, userName, nullptr);
  // The cache is filled only after both reads succeed. On an early return the output arguments are
  // not reset, so they keep whatever the failed read left in them.
  if (status != kStorageSuccess) return status;
  status = router->Get(kProxyPasswordService, kProxyPasswordKey, password, nullptr);
  if (status != kStorageSuccess) return status;
  cache.userName = userName;
  cache.password = password;
  return kStorageSuccess;
}

// Touches only the cache, never storage, and always reports true.
bool StorageManager::ClearCachedProxyCredentials() {
  ProxyCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.userName.clear();
  cache.password.clear();
  return true;
}

SecureStorageStatus StorageManager::SetUserOSInfo(const std::string& value) {
  // The default status makes an empty value skip the router entirely while still logging the
  // invalid-argument status.
  SecureStorageStatus status = kStorageInvalidArgument;
  if (!value.empty()) {
    std::unique_ptr<DataStorage> router = MakeRouter();
    status = router ? router->Set(kUserOSInfoService, kUserOSInfoKey, value, nullptr) : kStorageNoStore;
  }
  LogStatus("SetUserOSInfo", status);
  return status;
}

SecureStorageStatus StorageManager::DeleteUserOSInfo() {
  std::unique_ptr<DataStorage> router = MakeRouter();
  const SecureStorageStatus status =
      router ? router->Delete(kUserOSInfoService, kUserOSInfoKey, true) : kStorageNoStore;
  LogStatus("DeleteUserOSInfo", status);
  return status;
}

SecureStorageStatus StorageManager::SetUserDeviceToken(const std::string& value) {
  SecureStorageStatus status = kStorageInvalidArgument;
  if (!value.empty()) {
    std::unique_ptr<DataStorage> router = MakeRouter();
    status = router ? router->Set(UserInfoServiceName(environment_), kUserDeviceTokenKey, value, nullptr)
                    : kStorageNoStore;
  }
  LogStatus("SetUserDeviceToken", status);
  return status;
}

SecureStorageStatus StorageManager::GetUserDeviceToken(std::string& value) {
  std::unique_ptr<DataStorage> router = MakeRouter();
  const SecureStorageStatus status =
      router ? router->Get(UserInfoServiceName(environment_), kUserDeviceTokenKey, value, nullptr) : kStorageNoStore;
  LogStatus("GetUserDeviceToken", status);
  return status;
}

SecureStorageStatus StorageManager::DeleteUserDeviceToken() {
  std::unique_ptr<DataStorage> router = MakeRouter();
  const SecureStorageStatus status =
      router ? router->Delete(UserInfoServiceName(environment_), kUserDeviceTokenKey, true) : kStorageNoStore;
  LogStatus("DeleteUserDeviceToken", status);
  return status;
}

SecureStorageStatus StorageManager::SetUserProfile(const std::string& value) {
  std::unique_ptr<DataStorage> router = MakeRouter();
  if (!router) return kStorageNoStore;
  return router->Set(ProfileInfoServiceName(environment_), kUserProfileKey, value, nullptr);
}

SecureStorageStatus StorageManager::GetUserProfile(std::string& value) {
  std::unique_ptr<DataStorage> router = MakeRouter();
  if (!router) return kStorageNoStore;
  // The read goes into a local that is then always copied out. `value` is replaced on every path
  // past the router check, failure included.
  std::string read;
  const SecureStorageStatus status = router->Get(ProfileInfoServiceName(environment_), kUserProfileKey, read, nullptr);
  value = read;
  return status;
}

SecureStorageStatus StorageManager::DeleteUserProfile() {
  std::unique_ptr<DataStorage> router = MakeRouter();
  if (!router) return kStorageNoStore;
  return router->Delete(ProfileInfoServiceName(environment_), kUserProfileKey, true);
}

void StorageManager::LogStatus(const char* operation, SecureStorageStatus status) const {
  // Any exception from formatting or logging is swallowed, so the status line can never change the
  // operation's result.
  try {
    ZynLog(name_.c_str(), kLogDebug, nullptr, RevealHiddenString(kStatusLine).c_str(), operation, status);
  } catch (...) {
  }
}

uint32_t StorageLogUploadServices::GetProxyCredentials(std::string& userName, std::string& password) {
  // A fresh manager is made by the factory (argument 1) for every request. A null manager gives
  // kStorageNoStore, and the storage status is returned widened to uint32_t.
  std::unique_ptr<StorageManager> manager = ZynLibFactory::GetInstance()->CreateStorageManager(1);
  if (!manager) return kStorageNoStore;
  return manager->GetProxyCredentials(userName, password);
}

}  // namespace orvix::zyn

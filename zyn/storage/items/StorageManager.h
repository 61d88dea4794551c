// The SDK's named secure items: the one place that knows their service names and keys. Each
// operation makes its own router object for one use. It also keeps the process-wide copy of the
// proxy credentials that every SDK request asks for before it is sent.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "zyn/platform/config/ZynStatusCode.h"
#include "zyn/platform/upload/LogUploadServices.h"
#include "zyn/storage/common/SecureStorageStatus.h"

namespace orvix::zyn {

// Item keys and service names.
inline constexpr char kProxyUserKey[] = "Username";
inline constexpr char kProxyUserService[] = "Orvix Proxy Username";
inline constexpr char kProxyPasswordKey[] = "Password";
inline constexpr char kProxyPasswordService[] = "Orvix Proxy Password";
inline constexpr char kUserOSInfoKey[] = "User OS Info";
inline constexpr char kUserOSInfoService[] = "Orvix User OS Info";
inline constexpr char kUserDeviceTokenKey[] = "User DT";
inline constexpr char kUserInfoService[] = "Orvix User Info";
inline constexpr char kUserInfoStageService[] = "Orvix User Info (STG)";
inline constexpr char kUserProfileKey[] = "User Profile";
inline constexpr char kProfileInfoService[] = "Orvix Profile Info";
inline constexpr char kProfileInfoStageService[] = "Orvix Profile Info (STG)";

// The principal item takes its stage name in every environment but production, the profile item
// in stage only.
std::string UserInfoServiceName(int32_t environment);
std::string ProfileInfoServiceName(int32_t environment);

// The SDK status code that storage telemetry gives a storage status.
ZynStatusCode MapSecureStorageStatus(SecureStorageStatus status);

class StorageManager {
 public:
  // The environment of the SDK configuration, else of the environment setting, else production.
  StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Caches the pair (an empty user name empties the cache); with `persist` also stores both items,
  // or deletes them for an empty user name.
  SecureStorageStatus SetProxyCredentials(const std::string& userName, const std::string& password, bool persist);
  // From the cache when it holds a user name, else from storage (a full read fills the cache).
  SecureStorageStatus GetProxyCredentials(std::string& userName, std::string& password);
  // Empties the cache; the SDK's reset calls it.
  static bool ClearCachedProxyCredentials();

  // An empty value gives 5 and writes nothing.
  SecureStorageStatus SetUserOSInfo(const std::string& value);
  SecureStorageStatus DeleteUserOSInfo();

  // An empty value gives 5. A failed read leaves `value` as the store left it.
  SecureStorageStatus SetUserDeviceToken(const std::string& value);
  SecureStorageStatus GetUserDeviceToken(std::string& value);
  SecureStorageStatus DeleteUserDeviceToken();

  // An empty profile is written like any other. A failed read gives an empty `value`.
  SecureStorageStatus SetUserProfile(const std::string& value);
  SecureStorageStatus GetUserProfile(std::string& value);
  SecureStorageStatus DeleteUserProfile();

  int32_t GetEnvironment() const { return environment_; }

 private:
  // The Debug line of the OS-information and principal operations; never fails the operation.
  void LogStatus(const char* operation, SecureStorageStatus status) const;

  const std::string name_ = "StorageManager";
  int32_t environment_ = 5;
};

// The log upload's services with the proxy credentials taken from the named items (through a
// manager made for each request); tokens stay with the plain services until the core adds them.
class StorageLogUploadServices : public PlainLogUploadServices {
 public:
  uint32_t GetProxyCredentials(std::string& userName, std::string& password) override;
};

}  // namespace orvix::zyn

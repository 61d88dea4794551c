// The one entry to the signed-in user's principal and profile. Beyond the stores it keeps the
// device id encrypted with this machine's key, runs a second cipher implementation beside the
// first on every principal save and read and reports when they disagree, and tells the helper tool
// of every saved principal and of the deletion of a readable one. Made for one use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zyn/identity/principal/PrincipalEntity.h"
#include "zyn/identity/principal/UserPrincipalDao.h"

namespace orvix::zyn::internal {

// What the manager gives.
using PrincipalMgrStatus = uint32_t;
enum PrincipalMgrStatusValue : PrincipalMgrStatus {
  kPrincipalMgrSuccess = 0,
  kPrincipalMgrWriteError = 1,
  kPrincipalMgrReadError = 2,
  kPrincipalMgrParseError = 3,       // unreadable, incomplete, or the token's claims unreadable
  kPrincipalMgrReadRefused = 4,
  kPrincipalMgrWriteRefused = 5,
  kPrincipalMgrNotFound = 6,         // none stored, or its device id does not decrypt to UTF-8
  kPrincipalMgrProfileFailed = 12,   // a profile operation failed
  kPrincipalMgrTokenRefused = 13,    // saved, but the identity service refused the device token and
                                     // the user's data, the principal with it, was cleared
};

// The manager's status of a principal store's status.
PrincipalMgrStatus MapPrincipalDaoStatus(PrincipalDaoStatus daoStatus);

// The key of the principal's encrypted device id: this machine's device identifier (the VDI one
// where the device token has an item of its own); empty when it cannot be computed.
std::string GetPrincipalBindingKey();

// One implementation of the cipher (RC4 with the key's bytes); 0 on success, as the platform's.
struct PrincipalCipher {
  using Routine = int (*)(const std::string& input, const std::string& key, std::string& out);
  Routine encrypt = nullptr;
  Routine decrypt = nullptr;
};
// Only the primary's results are used; the comparison one only checks them.
struct PrincipalCiphers {
  PrincipalCipher primary;
  PrincipalCipher comparison;
};
PrincipalCiphers DefaultPrincipalCiphers();

// The manager's two stores and the creator id written into every saved principal.
class UserPrincipalStores {
 public:
  // Asks the component factory for the principal store, then the profile store.
  UserPrincipalStores(std::string creatorId, std::string groupId);

  const std::string& GetCreatorId() const { return creatorId_; }
  const std::string& GetGroupId() const { return groupId_; }
  UserPrincipalDao& PrincipalDao() { return *principalDao_; }
  UserProfileDao& ProfileDao() { return *profileDao_; }

 private:
  std::string creatorId_;
  std::string groupId_;  // carried; nothing reads it
  std::unique_ptr<UserPrincipalDao> principalDao_;
  std::unique_ptr<UserProfileDao> profileDao_;
};

class IUserPrincipalMgr {
 public:
  virtual std::unique_ptr<UserPrincipalEntity> GetPrincipal(PrincipalMgrStatus& status) = 0;
  virtual PrincipalMgrStatus SavePrincipal(const std::string& deviceToken, const std::string& deviceId,
                                           bool newDeviceToken, const std::string& tokenAnswer) = 0;
  virtual PrincipalMgrStatus SavePrincipalAndProfile(const std::string& deviceToken, const std::string& profile,
                                                     const std::string& deviceId) = 0;
  virtual PrincipalMgrStatus SaveUserProfile(const std::string& profile, const std::string& deviceId) = 0;
  virtual PrincipalMgrStatus GetUserProfile(std::string& profile) = 0;
  virtual PrincipalMgrStatus DeleteUserProfile() = 0;
  virtual PrincipalMgrStatus DeletePrincipal() = 0;
  virtual ~IUserPrincipalMgr() = default;
  virtual UserPrincipalStores& GetStores() = 0;
};

class UserPrincipalManager : public IUserPrincipalMgr {
 public:
  explicit UserPrincipalManager(std::unique_ptr<UserPrincipalStores> stores,
                                PrincipalCiphers ciphers = DefaultPrincipalCiphers());

  // The stored principal with its device id decrypted (empty when the primary decryption fails);
  // null with the reason in `status`.
  std::unique_ptr<UserPrincipalEntity> GetPrincipal(PrincipalMgrStatus& status) override;
  // Stores the principal (an empty device id takes the factory's current one) and tells the helper
  // tool: "newdevicetoken" with `newDeviceToken`, else "updateidentity". The tool's answer is not
  // looked at.
  PrincipalMgrStatus SavePrincipal(const std::string& deviceToken, const std::string& deviceId, bool newDeviceToken,
                                   const std::string& tokenAnswer) override;
  // The principal, then (only when that worked) the profile.
  PrincipalMgrStatus SavePrincipalAndProfile(const std::string& deviceToken, const std::string& profile,
                                             const std::string& deviceId) override;
  // The profile encrypted with the device id as key. 0 or 12; nothing written for an empty
  // profile or device id.
  PrincipalMgrStatus SaveUserProfile(const std::string& profile, const std::string& deviceId) override;
  // The stored profile decrypted with the principal's device id. 0 or 12; a profile that cannot
  // be decrypted, or whose principal is gone or unreadable, is deleted.
  PrincipalMgrStatus GetUserProfile(std::string& profile) override;
  PrincipalMgrStatus DeleteUserProfile() override;
  // Deletes the stored principal; a readable one is signed out at the helper tool.
  PrincipalMgrStatus DeletePrincipal() override;
  UserPrincipalStores& GetStores() override { return *stores_; }

 private:
  // Logs and sends the storage event of two cipher implementations that disagree; never fails.
  void ReportMismatch(bool save, bool comparisonSucceeded, const std::string& data, const std::string& key) const;

  std::unique_ptr<UserPrincipalStores> stores_;
  const std::string name_ = "UserPrincipalManager";
  PrincipalCiphers ciphers_;
};

}  // namespace orvix::zyn::internal

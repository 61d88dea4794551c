// The two stores between the user principal manager and the named secure items: the principal as
// stored JSON in the device-token item, the (already encrypted) user profile in the profile item.
// Neither caches anything; every operation goes to storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zyn/identity/principal/PrincipalEntity.h"
#include "zyn/storage/common/SecureStorageStatus.h"

namespace orvix::zyn {
class StorageManager;
}  // namespace orvix::zyn

namespace orvix::zyn::internal {

// What the principal store gives. Note the cross-over with the storage statuses: not found (8)
// becomes 9 here, refused access (9) 8 on read and 7 on write and delete.
using PrincipalDaoStatus = uint32_t;
enum PrincipalDaoStatusValue : PrincipalDaoStatus {
  kPrincipalDaoSuccess = 0,
  kPrincipalDaoWriteFailed = 1,        // write or delete: any storage status but 0 and 9
  kPrincipalDaoReadFailed = 2,         // read: any storage status but 0, 8 and 9
  kPrincipalDaoUnreadable = 3,         // not JSON, or a member of the wrong type
  kPrincipalDaoClaimsUnreadable = 4,   // the device token's claims cannot be read
  kPrincipalDaoIncomplete = 5,         // token, creator id or a time stamp missing
  kPrincipalDaoWriteRefused = 7,       // storage refused access on write or delete
  kPrincipalDaoReadRefused = 8,        // storage refused access on read
  kPrincipalDaoNotFound = 9,           // no stored principal
};

// The principal store's status of a failed storage read, and of a failed write or delete.
PrincipalDaoStatus PrincipalReadStatus(SecureStorageStatus storageStatus);
PrincipalDaoStatus PrincipalWriteStatus(SecureStorageStatus storageStatus);

// The profile store's statuses.
inline constexpr uint32_t kProfileDaoSuccess = 0;
inline constexpr uint32_t kProfileDaoFailed = 3;

// A store's way to the named items: one item manager, made by the component factory.
class DaoStorage {
 public:
  DaoStorage();
  ~DaoStorage();
  StorageManager& Manager() { return *storageManager_; }

 private:
  std::unique_ptr<StorageManager> storageManager_;
};
class UserPrincipalDaoStorage : public DaoStorage {};
class UserProfileDaoStorage : public DaoStorage {};

class UserPrincipalDao {
 public:
  explicit UserPrincipalDao(std::unique_ptr<UserPrincipalDaoStorage> storage);

  // The stored principal, complete but for its device id; null with the reason in `status`.
  std::unique_ptr<UserPrincipalEntity> Read(PrincipalDaoStatus& status);
  // Replaces the stored principal; both time stamps are taken anew. 0, 1 or 7.
  PrincipalDaoStatus Write(const std::string& creatorId, const std::string& deviceToken,
                           const std::string& identifierForKeyrixInteraction);
  // 0, 1 or 7.
  PrincipalDaoStatus Delete();

 private:
  const std::string name_ = "UserPrincipalDao";
  std::unique_ptr<UserPrincipalDaoStorage> storage_;
};

// The profile text passes unchanged; every storage failure gives 3.
class UserProfileDao {
 public:
  explicit UserProfileDao(std::unique_ptr<UserProfileDaoStorage> storage);

  uint32_t Write(const std::string& profile);
  uint32_t Read(std::string& profile);
  uint32_t Delete();

 private:
  // 0 for storage success, else an error line and 3.
  uint32_t Result(const char* operation, SecureStorageStatus status) const;

  const std::string name_ = "UserProfileDao";
  std::unique_ptr<UserProfileDaoStorage> storage_;
};

}  // namespace orvix::zyn::internal

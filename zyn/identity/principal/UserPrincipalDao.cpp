/*
 * Reads, writes and deletes the principal and profile records through a storage manager that each
 * store owns. Read takes the device-token item's text, parses it as JSON, converts it to a stored
 * record, checks that its required pieces are present, and then reads the device token's claims
 * for the user id. Each failure stops with its own status and an error line. Write builds a record
 * with fresh time stamps and serializes it. The profile store passes texts through unchanged and
 * turns every storage failure into one status.
 */
#include "zyn/identity/principal/UserPrincipalDao.h"

#include <json/value.h>

#include <exception>
#include <utility>

#include "zyn/platform/config/TokenClaims.h"
#include "zyn/platform/encoding/JsonText.h"
#include "zyn/platform/encoding/TimeHelpers.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/storage/items/StorageManager.h"

namespace orvix::zyn::internal {
namespace {

// The component name handed to ParseJwtClaims together with the stored device token.
constexpr char kClaimsComponent[] = "DeviceTokenParser";

// The reader's default settings, as the family's applications read the item.
bool ParseStored(const std::string& text, Json::Value& value) { return ParseJsonText(text, value); }

// The first missing piece of a stored record, or null when it is complete.
const char* MissingPiece(const UserPrincipalStoredEntity& stored) {
  // The order decides which piece the log names: a record with neither token nor creator id
  // reports "device token". A time stamp of 0 counts as missing, so a member that FromJson turned
  // into 0 makes the record incomplete.
  if (stored.GetDeviceToken().empty()) return "device token";
  if (stored.GetCreationTimestamp() == 0) return "creation time";
  if (stored.GetModificationTimestamp() == 0) return "modification time";
  if (stored.GetCreatorId().empty()) return "creator id";
  return nullptr;
}

}  // namespace

// Not found maps to kPrincipalDaoNotFound and refused to kPrincipalDaoReadRefused. Every other
// failure collapses into kPrincipalDaoReadFailed, losing which storage status it was.
PrincipalDaoStatus PrincipalReadStatus(SecureStorageStatus storageStatus) {
  if (storageStatus == kStorageSuccess) return kPrincipalDaoSuccess;
  if (storageStatus == kStorageNotFound) return kPrincipalDaoNotFound;
  if (storageStatus == kStorageRefused) return kPrincipalDaoReadRefused;
  return kPrincipalDaoReadFailed;
}

// Writes and deletes have no not-found case, so a delete of an absent item that storage reports as
// not found gives kPrincipalDaoWriteFailed.
PrincipalDaoStatus PrincipalWriteStatus(SecureStorageStatus storageStatus) {
  if (storageStatus == kStorageSuccess) return kPrincipalDaoSuccess;
  if (storageStatus == kStorageRefused) return kPrincipalDaoWriteRefused;
  return kPrincipalDaoWriteFailed;
}

// Each store's storage gets a manager of its own from the factory; the principal and profile
// stores share none.
DaoStorage::DaoStorage() : storageManager_(ZynLibFactory::GetInstance()->CreateStorageManager(1)) {}
DaoStorage::~DaoStorage() = default;

UserPrincipalDao::UserPrincipalDao(std::unique_ptr<UserPrincipalDaoStorage> storage) : storage_(std::move(storage)) {}

std::unique_ptr<UserPrincipalEntity> UserPrincipalDao::Read(PrincipalDaoStatus& status) {
  std::string text;
  // A storage failure is mapped and logged before any parsing; the text is not looked at.
  const SecureStorageStatus read = storage_->Manager().GetUserDeviceToken(text);
  if (read != kStorageSuccess) {
    status = PrincipalReadStatus(read);
    ZynLog(name_.c_str(), kLogError, "", "Principal not read: %s", GetSecureStorageStatusString(read).c_str());
    return nullptr;
  }
  std::unique_ptr<UserPrincipalStoredEntity> stored;
  // The try also covers FromJson because it throws the JSON library's error for a member of the
  // wrong type. Text that is not JSON and a member of the wrong type both end as
  // kPrincipalDaoUnreadable.
  try {
    Json::Value value;
    if (!ParseStored(text, value)) {
      status = kPrincipalDaoUnreadable;
      ZynLog(name_.c_str(), kLogError, "", "Stored principal is not JSON");
      return nullptr;
    }
    stored = UserPrincipalStoredEntity::FromJson(value);
  } catch (const std::exception& error) {
    status = kPrincipalDaoUnreadable;
    ZynLog(name_.c_str(), kLogError, "", "Stored principal does not convert: %s", error.what());
    return nullptr;
  }
  if (const char* missing = MissingPiece(*stored)) {
    status = kPrincipalDaoIncomplete;
    ZynLog(name_.c_str(), kLogError, "", "Stored principal lacks its %s", missing);
    return nullptr;
  }
  // Of the four claims, only the user id is kept. The device id in the token's claims is not the
  // one the principal carries; that id is filled in later from the decrypted identifier.
  std::string deviceId;
  std::string userId;
  std::string id;
  std::string clientId;
  if (!ParseJwtClaims(kClaimsComponent, stored->GetDeviceToken(), deviceId, userId, id, clientId)) {
    status = kPrincipalDaoClaimsUnreadable;
    ZynLog(name_.c_str(), kLogError, "", "Claims of the stored device token not read");
    return nullptr;
  }
  status = kPrincipalDaoSuccess;
  // The entity's device id is left empty here; only the caller can fill it.
  return std::make_unique<UserPrincipalEntity>(stored->GetCreatorId(), stored->GetCreationTimestamp(),
                                               stored->GetModificationTimestamp(), userId,
                                               stored->GetIdentifierForKeyrixInteraction(), stored->GetDeviceToken());
}

PrincipalDaoStatus UserPrincipalDao::Write(const std::string& creatorId, const std::string& deviceToken,
                                           const std::string& identifierForKeyrixInteraction) {
  // Two clock reads, creation first: a rewrite does not keep an earlier creation time.
  const uint64_t created = GetCurrentTimeMs(0);
  const uint64_t modified = GetCurrentTimeMs(0);
  std::string text;
  // The temporary record exists only to be serialized. Its constructor takes the token before the
  // identifier, the reverse of Write's parameters.
  UserPrincipalStoredEntity(creatorId, created, modified, deviceToken, identifierForKeyrixInteraction).ToJson(text);
  const SecureStorageStatus written = storage_->Manager().SetUserDeviceToken(text);
  // Success is silent; only failures log.
  if (written == kStorageSuccess) return kPrincipalDaoSuccess;
  ZynLog(name_.c_str(), kLogError, "", "Principal not written: %s", GetSecureStorageStatusString(written).c_str());
  return PrincipalWriteStatus(written);
}

PrincipalDaoStatus UserPrincipalDao::Delete() {
  const SecureStorageStatus deleted = storage_->Manager().DeleteUserDeviceToken();
  if (deleted == kStorageSuccess) return kPrincipalDaoSuccess;
  ZynLog(name_.c_str(), kLogError, "", "Principal not deleted: %s", GetSecureStorageStatusString(deleted).c_str());
  // Write and Delete share PrincipalWriteStatus, so their failures give kPrincipalDaoWriteFailed
  // or kPrincipalDaoWriteRefused.
  return PrincipalWriteStatus(deleted);
}

UserProfileDao::UserProfileDao(std::unique_ptr<UserProfileDaoStorage> storage) : storage_(std::move(storage)) {}

// The operation name reaches only the log; callers get 3 for any storage failure and cannot tell a
// missing profile from refused access.
uint32_t UserProfileDao::Result(const char* operation, SecureStorageStatus status) const {
  if (status == kStorageSuccess) return kProfileDaoSuccess;
  ZynLog(name_.c_str(), kLogError, "", "Profile %s failed: %s", operation, GetSecureStorageStatusString(status).c_str());
  return kProfileDaoFailed;
}

uint32_t UserProfileDao::Write(const std::string& profile) {
  return Result("write", storage_->Manager().SetUserProfile(profile));
}

uint32_t UserProfileDao::Read(std::string& profile) {
  return Result("read", storage_->Manager().GetUserProfile(profile));
}

uint32_t UserProfileDao::Delete() { return Result("delete", storage_->Manager().DeleteUserProfile()); }

}  // namespace orvix::zyn::internal

/*
 * Keeps the signed-in user's principal and encrypted profile on top of the two stores. On save,
 * the device id is encrypted with this machine's identifier as key and base64-encoded into the
 * principal record, and then the helper tool is told. On read, that identifier is decoded and
 * decrypted back into the principal. Each principal cipher call runs the primary routine, whose
 * output is used, then the comparison routine, whose differing output is only logged and reported.
 * The profile is encrypted with the device id as key, so reading it needs a readable principal
 * first.
 */
#include "zyn/identity/principal/UserPrincipalManager.h"

#include <exception>
#include <utility>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/platform/factory/ZynLibFactory.h"
#include "zyn/platform/ids/DeviceIdentifier.h"
#include "zyn/platform/logging/ZynLog.h"
#include "zyn/platform/os/OSUtils.h"
#include "zyn/platform/services/StorageEvents.h"
#include "zyn/storage/helper/ZynuHelper.h"

namespace orvix::zyn::internal {
namespace {

// RC4 (selector 0): the cipher the family's applications share for these records.
constexpr int kRc4Mode = 0;

// Storage telemetry of two cipher implementations that disagree.
constexpr int32_t kEncryptMismatchSubCategory = 504;  // "EncDataMismatch"
constexpr int32_t kEncryptMismatchCode = 506;
constexpr int32_t kDecryptMismatchSubCategory = 505;  // "DecDataMismatch"
constexpr int32_t kDecryptMismatchCode = 507;

// Both pairs take the same key and mode selector. The primary pair goes through the platform's
// transform routines and the comparison pair through its plain ones.
int PrimaryEncrypt(const std::string& input, const std::string& key, std::string& out) {
  return OSUtils::EncryptDataWithTransform(input, key, 0, out, &kRc4Mode);
}
int PrimaryDecrypt(const std::string& input, const std::string& key, std::string& out) {
  return OSUtils::DecryptDataWithTransform(input, key, 0, out, &kRc4Mode);
}
int ComparisonEncrypt(const std::string& input, const std::string& key, std::string& out) {
  return OSUtils::EncryptData(input, key, 0, out, &kRc4Mode);
}
int ComparisonDecrypt(const std::string& input, const std::string& key, std::string& out) {
  return OSUtils::DecryptData(input, key, 0, out, &kRc4Mode);
}

// A secret as the mismatch report may carry it: its SHA-256 hex ("" for the empty text).
std::string Fingerprint(const std::string& secret) {
  std::string digest;
  Sha256Hex(secret, digest);
  return digest;
}

}  // namespace

// For example, a store result of kPrincipalDaoNotFound (9) becomes kPrincipalMgrNotFound (6), and
// a refused read (8) becomes kPrincipalMgrReadRefused (4). The undefined 6 falls with 2 to
// kPrincipalMgrReadError.
PrincipalMgrStatus MapPrincipalDaoStatus(PrincipalDaoStatus daoStatus) {
  switch (daoStatus) {
    case kPrincipalDaoSuccess: return kPrincipalMgrSuccess;
    case kPrincipalDaoWriteFailed: return kPrincipalMgrWriteError;
    case kPrincipalDaoUnreadable:
    case kPrincipalDaoClaimsUnreadable:
    case kPrincipalDaoIncomplete: return kPrincipalMgrParseError;
    case kPrincipalDaoReadRefused: return kPrincipalMgrReadRefused;
    case kPrincipalDaoWriteRefused: return kPrincipalMgrWriteRefused;
    case kPrincipalDaoNotFound: return kPrincipalMgrNotFound;
    default: return kPrincipalMgrReadError;  // 2, 6 and anything above 9
  }
}

// The factory's separate-item flag picks which identifier keys the record. A failed lookup returns
// an empty key, which callers pass to the cipher routines as it is; nothing here stops on it.
std::string GetPrincipalBindingKey() {
  const DeviceIdentifierType kind =
      ZynLibFactory::UseSeparateDeviceTokenItem() ? kDeviceIdentifierVdi : kDeviceIdentifierDevice;
  std::string key;
  if (GetDeviceIdentifier(kind, key) != 0) return std::string();
  return key;
}

// The constructor's default argument; any other pair of routines can be passed in its place.
PrincipalCiphers DefaultPrincipalCiphers() {
  return PrincipalCiphers{{&PrimaryEncrypt, &PrimaryDecrypt}, {&ComparisonEncrypt, &ComparisonDecrypt}};
}

// The group id is only stored; both stores come from the factory on construction.
UserPrincipalStores::UserPrincipalStores(std::string creatorId, std::string groupId)
    : creatorId_(std::move(creatorId)), groupId_(std::move(groupId)) {
  principalDao_ = ZynLibFactory::GetInstance()->CreateUserPrincipalDao();
  profileDao_ = ZynLibFactory::GetInstance()->CreateUserProfileDao();
}

UserPrincipalManager::UserPrincipalManager(std::unique_ptr<UserPrincipalStores> stores, PrincipalCiphers ciphers)
    : stores_(std::move(stores)), ciphers_(ciphers) {}

// The detail has the form "success|<data>|<key digest>". On save the data is the plain device id,
// so it is hashed. On read it is the stored base64 identifier, which is already encrypted and goes
// out as it is.
void UserPrincipalManager::ReportMismatch(bool save, bool comparisonSucceeded, const std::string& data,
                                          const std::string& key) const {
  // Everything sits inside the try, so a throw from hashing, logging or reporting never escapes
  // into a save or read.
  try {
    // The key is this machine's identifier and a saved device id is what the record hides: only
    // their fingerprints leave the process.
    const std::string detail = std::string(comparisonSucceeded ? "success" : "failure") + "|" +
                               (save ? Fingerprint(data) : data) + "|" + Fingerprint(key);
    ZynLog(name_.c_str(), kLogError, "", "Cipher implementations disagree on %s: %s", save ? "save" : "read",
           detail.c_str());
    int32_t osError = -1;
    ReportStorageEvent(save ? kEncryptMismatchSubCategory : kDecryptMismatchSubCategory,
                       save ? kEncryptMismatchCode : kDecryptMismatchCode, "-1", detail, osError, StorageEventDetails(),
                       0);
  } catch (...) {
    ZynLog(name_.c_str(), kLogError, "", "Cipher comparison not reported");
  }
}

std::unique_ptr<UserPrincipalEntity> UserPrincipalManager::GetPrincipal(PrincipalMgrStatus& status) {
  status = kPrincipalMgrSuccess;
  PrincipalDaoStatus daoStatus = kPrincipalDaoSuccess;
  std::unique_ptr<UserPrincipalEntity> principal = stores_->PrincipalDao().Read(daoStatus);
  // A null result with a success status is treated as kPrincipalDaoReadFailed, so the caller
  // always gets a non-success status with null.
  if (daoStatus != kPrincipalDaoSuccess || !principal) {
    status = MapPrincipalDaoStatus(daoStatus == kPrincipalDaoSuccess ? kPrincipalDaoReadFailed : daoStatus);
    return nullptr;
  }
  const std::string& identifier = principal->GetIdentifierForKeyrixInteraction();
  const std::string encrypted = Base64Decode(identifier);
  const std::string key = GetPrincipalBindingKey();
  std::string plain;
  // The comparison runs only after a primary success, so a primary failure sends no report and
  // leaves `plain` empty.
  if (ciphers_.primary.decrypt(encrypted, key, plain) == 0) {
    std::string compared;
    const bool comparisonSucceeded = ciphers_.comparison.decrypt(encrypted, key, compared) == 0;
    if (plain != compared) ReportMismatch(false, comparisonSucceeded, identifier, key);
  }
  // A failed decryption leaves the id empty, which still gives the principal.
  if (!OSUtils::IsValidUtf8(plain)) {
    // Output that is not valid UTF-8 is treated as a record bound to another key. It is reported
    // as not found (6), and GetUserProfile then deletes the profile.
    ZynLog(name_.c_str(), kLogError, "", "Stored device id does not decrypt on this machine");
    status = kPrincipalMgrNotFound;
    return nullptr;
  }
  principal->SetDeviceId(plain);
  return principal;
}

PrincipalMgrStatus UserPrincipalManager::SavePrincipal(const std::string& deviceToken, const std::string& deviceId,
                                                       bool newDeviceToken, const std::string& tokenAnswer) {
  // An empty id takes the factory's current one. The flag that call sets is not read.
  std::string id = deviceId;
  if (id.empty()) {
    bool skipPrincipal = false;
    id = ZynLibFactory::GetInstance()->GetCurrentDeviceId(skipPrincipal);
  }
  const std::string key = GetPrincipalBindingKey();
  std::string identifier;
  std::string encrypted;
  // When the primary encryption fails, the identifier stays empty and the principal is still
  // written with it; the comparison is skipped.
  if (ciphers_.primary.encrypt(id, key, encrypted) == 0) {
    identifier = Base64Encode(encrypted.data(), static_cast<uint32_t>(encrypted.size()));
    std::string compared;
    const bool comparisonSucceeded = ciphers_.comparison.encrypt(id, key, compared) == 0;
    if (encrypted != compared) ReportMismatch(true, comparisonSucceeded, id, key);
  }
  // A failed write returns before the helper is told, so the tool never hears of a principal that
  // was not stored.
  const PrincipalDaoStatus written = stores_->PrincipalDao().Write(stores_->GetCreatorId(), deviceToken, identifier);
  if (written != kPrincipalDaoSuccess) return MapPrincipalDaoStatus(written);

  std::shared_ptr<ZynuHelper> helper = ZynLibFactory::GetInstance()->GetZynuHelper();
  bool skipPrincipal = false;
  // The helper gets the factory's current id, which can differ from the id just encrypted when the
  // caller passed one.
  const std::string currentId = ZynLibFactory::GetInstance()->GetCurrentDeviceId(skipPrincipal);
  std::string answer = tokenAnswer;
  const uint16_t updated =
      helper ? helper->UpdateIdentity(deviceToken, currentId, newDeviceToken, answer) : ZynuHelper::kStarted;
  // The helper tool's own failures leave the principal as saved. But the update first asks the
  // identity service for an access token with the device token, and when the service refuses it
  // the user's data is cleared, the principal just written with it: that save has failed.
  if (updated == ZynuHelper::kFetchAccessTokenFailed) {
    // Re-reading decides the outcome. If the principal survived the refusal, the save still
    // succeeds; if the read fails, for whatever reason, the result is kPrincipalMgrTokenRefused.
    PrincipalDaoStatus readStatus = kPrincipalDaoSuccess;
    if (!stores_->PrincipalDao().Read(readStatus) || readStatus != kPrincipalDaoSuccess) {
      ZynLog(name_.c_str(), kLogError, "", "Principal not kept: the identity service refused its device token");
      return kPrincipalMgrTokenRefused;
    }
  }
  ZynLog(name_.c_str(), kLogInfo, "", "Principal saved");
  return kPrincipalMgrSuccess;
}

PrincipalMgrStatus UserPrincipalManager::SavePrincipalAndProfile(const std::string& deviceToken,
                                                                 const std::string& profile,
                                                                 const std::string& deviceId) {
  // Passing false and an empty answer makes the helper get "updateidentity". An empty deviceId
  // lets the principal take the factory's id, but SaveUserProfile then returns 12 after the
  // principal has already been saved.
  const PrincipalMgrStatus saved = SavePrincipal(deviceToken, deviceId, false, std::string());
  if (saved == kPrincipalMgrSuccess) return SaveUserProfile(profile, deviceId);
  ZynLog(name_.c_str(), kLogInfo, "", "Principal not saved (%u): profile kept as it was", saved);
  return saved;
}

PrincipalMgrStatus UserPrincipalManager::SaveUserProfile(const std::string& profile, const std::string& deviceId) {
  // Both texts are checked before any encryption, since the device id is the profile's key.
  if (profile.empty() || deviceId.empty()) {
    ZynLog(name_.c_str(), kLogError, "", "No profile or no device id to save it with");
    return kPrincipalMgrProfileFailed;
  }
  std::string encrypted;
  // Profiles use only the primary routine; no comparison or mismatch report.
  if (ciphers_.primary.encrypt(profile, deviceId, encrypted) != 0) {
    ZynLog(name_.c_str(), kLogError, "", "Profile not encrypted");
    return kPrincipalMgrProfileFailed;
  }
  if (stores_->ProfileDao().Write(Base64Encode(encrypted.data(), static_cast<uint32_t>(encrypted.size()))) !=
      kProfileDaoSuccess) {
    ZynLog(name_.c_str(), kLogError, "", "Profile not stored");
    return kPrincipalMgrProfileFailed;
  }
  ZynLog(name_.c_str(), kLogInfo, "", "Profile saved");
  return kPrincipalMgrSuccess;
}

PrincipalMgrStatus UserPrincipalManager::GetUserProfile(std::string& profile) {
  std::string stored;
  // The profile is read first, so a missing profile never triggers a principal read or a deletion.
  if (stores_->ProfileDao().Read(stored) != kProfileDaoSuccess) {
    ZynLog(name_.c_str(), kLogError, "", "No stored profile");
    return kPrincipalMgrProfileFailed;
  }
  PrincipalMgrStatus principalStatus = kPrincipalMgrSuccess;
  std::unique_ptr<UserPrincipalEntity> principal = GetPrincipal(principalStatus);
  if (!principal) {
    // Only a principal that is gone or unreadable makes the profile useless; a passing read
    // failure or refused access must not destroy it.
    if (principalStatus == kPrincipalMgrNotFound || principalStatus == kPrincipalMgrParseError) DeleteUserProfile();
    ZynLog(name_.c_str(), kLogError, "", "No principal for the stored profile: %u", principalStatus);
    return kPrincipalMgrProfileFailed;
  }
  // The key is the principal's decrypted device id. Any decryption failure deletes the profile,
  // and the result stays 12 whether or not that deletion succeeds.
  if (ciphers_.primary.decrypt(Base64Decode(stored), principal->GetDeviceId(), profile) != 0) {
    DeleteUserProfile();
    ZynLog(name_.c_str(), kLogError, "", "Stored profile does not decrypt");
    return kPrincipalMgrProfileFailed;
  }
  ZynLog(name_.c_str(), kLogInfo, "", "Profile read");
  return kPrincipalMgrSuccess;
}

PrincipalMgrStatus UserPrincipalManager::DeleteUserProfile() {
  if (stores_->ProfileDao().Delete() != kProfileDaoSuccess) {
    ZynLog(name_.c_str(), kLogError, "", "Profile not deleted");
    return kPrincipalMgrProfileFailed;
  }
  ZynLog(name_.c_str(), kLogInfo, "", "Profile deleted");
  return kPrincipalMgrSuccess;
}

PrincipalMgrStatus UserPrincipalManager::DeletePrincipal() {
  PrincipalMgrStatus readStatus = kPrincipalMgrSuccess;
  // The read comes before the delete because the user id for sign-out can only come from the
  // record about to be removed. A failed read does not block the deletion.
  std::unique_ptr<UserPrincipalEntity> principal = GetPrincipal(readStatus);
  const PrincipalDaoStatus deleted = stores_->PrincipalDao().Delete();
  if (deleted != kPrincipalDaoSuccess) {
    ZynLog(name_.c_str(), kLogError, "", "Principal not deleted: %u", deleted);
    return MapPrincipalDaoStatus(deleted);
  }
  // Only a principal that was read successfully is signed out; the helper's result is ignored and
  // the status is success.
  if (readStatus == kPrincipalMgrSuccess && principal) {
    std::shared_ptr<ZynuHelper> helper = ZynLibFactory::GetInstance()->GetZynuHelper();
    if (helper) helper->SignOut(principal->GetUserId());
  }
  ZynLog(name_.c_str(), kLogInfo, "", "Principal deleted");
  return kPrincipalMgrSuccess;
}

}  // namespace orvix::zyn::internal

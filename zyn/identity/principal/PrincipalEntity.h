// The signed-in user's principal: the identity service's device token with the few values the SDK
// keeps beside it, as the SDK sees it and as it is kept in secure storage.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

namespace orvix::zyn::internal {

// Who created a principal record and when (milliseconds since 1970 UTC).
class PrincipalEntity {
 public:
  PrincipalEntity(std::string creatorId, uint64_t creationTimestamp, uint64_t modificationTimestamp);
  virtual ~PrincipalEntity() = default;

 protected:
  std::string creatorId_;
  uint64_t creationTimestamp_;
  uint64_t modificationTimestamp_;
};

// The principal handed to callers. The user id comes from the device token's claims; the device id
// is empty until the principal manager has decrypted the stored identifier.
class UserPrincipalEntity : public PrincipalEntity {
 public:
  UserPrincipalEntity(std::string creatorId, uint64_t creationTimestamp, uint64_t modificationTimestamp,
                      std::string userId, std::string identifierForKeyrixInteraction, std::string deviceToken);
  ~UserPrincipalEntity() override = default;

  const std::string& GetUserId() const { return userId_; }
  const std::string& GetIdentifierForKeyrixInteraction() const { return identifierForKeyrixInteraction_; }
  const std::string& GetDeviceId() const { return deviceId_; }
  const std::string& GetDeviceToken() const { return deviceToken_; }
  UserPrincipalEntity& SetDeviceId(const std::string& deviceId);

 private:
  std::string userId_;
  std::string identifierForKeyrixInteraction_;  // base64 of the device id encrypted with this machine's key
  std::string deviceId_;
  std::string deviceToken_;
};

// The principal as it is kept in the device-token item. Neither the user id nor the plain device
// id is ever part of it.
class UserPrincipalStoredEntity {
 public:
  // Note the order: the device token comes before the identifier here.
  UserPrincipalStoredEntity(std::string creatorId, uint64_t creationTimestamp, uint64_t modificationTimestamp,
                            std::string deviceToken, std::string identifierForKeyrixInteraction);

  const std::string& GetCreatorId() const { return creatorId_; }
  const std::string& GetDeviceToken() const { return deviceToken_; }
  const std::string& GetIdentifierForKeyrixInteraction() const { return identifierForKeyrixInteraction_; }
  uint64_t GetCreationTimestamp() const { return creationTimestamp_; }
  uint64_t GetModificationTimestamp() const { return modificationTimestamp_; }

  // Replaces `out` with the stored JSON (the family's applications read this exact form). False,
  // `out` untouched and an error line logged, when it could not be made.
  bool ToJson(std::string& out) const;
  // The record of a parsed stored value; absent and null members give empty texts and 0. Throws
  // the JSON library's error for a member of the wrong type or a root neither object nor null.
  static std::unique_ptr<UserPrincipalStoredEntity> FromJson(const Json::Value& value);

 private:
  const std::string name_ = "UserPrincipalStoredEntity";
  std::string creatorId_;
  uint64_t creationTimestamp_;
  uint64_t modificationTimestamp_;
  std::string deviceToken_;
  std::string identifierForKeyrixInteraction_;
};

}  // namespace orvix::zyn::internal

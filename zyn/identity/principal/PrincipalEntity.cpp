/*
 * Holds the principal records and moves the stored form to and from JSON. PrincipalEntity carries
 * the creator id and two time stamps. UserPrincipalEntity adds the user id, the interaction
 * identifier, the device token and a device id that is set afterwards. UserPrincipalStoredEntity
 * is the persisted form: ToJson writes its five members and returns false after logging any
 * exception. FromJson reads the same five members back and lets the JSON library's conversion
 * errors reach its caller.
 */
#include "zyn/identity/principal/PrincipalEntity.h"

#include <json/writer.h>

#include <exception>
#include <utility>

#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn::internal {
namespace {

// Member names of the stored JSON.
constexpr char kCreatorId[] = "creatorId";
constexpr char kDeviceToken[] = "deviceToken";
constexpr char kCreationTimestamp[] = "creationTimestamp";
constexpr char kModificationTimestamp[] = "modificationTimestamp";
constexpr char kIdentifier[] = "identifierForKeyrixInteraction";

// The JSON library's own conversions: they throw for the wrong types, which the store reports.
std::string TextMember(const Json::Value& value, const char* name) { return value[name].asString(); }
// A missing member reads as 0; a negative number, a fraction or a string throws instead of being
// clamped.
uint64_t TimeMember(const Json::Value& value, const char* name) { return value[name].asUInt64(); }

}  // namespace

PrincipalEntity::PrincipalEntity(std::string creatorId, uint64_t creationTimestamp, uint64_t modificationTimestamp)
    : creatorId_(std::move(creatorId)),
      creationTimestamp_(creationTimestamp),
      modificationTimestamp_(modificationTimestamp) {}

UserPrincipalEntity::UserPrincipalEntity(std::string creatorId, uint64_t creationTimestamp,
                                         uint64_t modificationTimestamp, std::string userId,
                                         std::string identifierForKeyrixInteraction, std::string deviceToken)
    : PrincipalEntity(std::move(creatorId), creationTimestamp, modificationTimestamp),
      userId_(std::move(userId)),
      identifierForKeyrixInteraction_(std::move(identifierForKeyrixInteraction)),
      deviceToken_(std::move(deviceToken)) {}

// Returns the entity itself so the device id can be set in the same expression that builds or
// reads it.
UserPrincipalEntity& UserPrincipalEntity::SetDeviceId(const std::string& deviceId) {
  deviceId_ = deviceId;
  return *this;
}

UserPrincipalStoredEntity::UserPrincipalStoredEntity(std::string creatorId, uint64_t creationTimestamp,
                                                     uint64_t modificationTimestamp, std::string deviceToken,
                                                     std::string identifierForKeyrixInteraction)
    : creatorId_(std::move(creatorId)),
      creationTimestamp_(creationTimestamp),
      modificationTimestamp_(modificationTimestamp),
      deviceToken_(std::move(deviceToken)),
      identifierForKeyrixInteraction_(std::move(identifierForKeyrixInteraction)) {}

// Assigning `out` is the last step, so on any exception `out` keeps its old contents and the
// result is false.
bool UserPrincipalStoredEntity::ToJson(std::string& out) const {
  try {
    Json::Value value;
    value[kCreatorId] = creatorId_;
    value[kDeviceToken] = deviceToken_;
    // The explicit 64-bit value keeps large time stamps whole instead of going through a narrower
    // integer overload.
    value[kCreationTimestamp] = Json::Value(static_cast<Json::UInt64>(creationTimestamp_));
    value[kModificationTimestamp] = Json::Value(static_cast<Json::UInt64>(modificationTimestamp_));
    value[kIdentifier] = identifierForKeyrixInteraction_;
    // The default writer: sorted members, tab indentation, " : ", no line break at the end.
    Json::StreamWriterBuilder writer;
    out = Json::writeString(writer, value);
    return true;
  } catch (const std::exception& error) {
    ZynLog(name_.c_str(), kLogError, "", "Principal not serialised: %s", error.what());
  } catch (...) {
    ZynLog(name_.c_str(), kLogError, "", "Principal not serialised");
  }
  return false;
}

// No partial entity is built: a throw from any conversion leaves nothing made. The constructor
// takes the device token before the identifier, which is a different order from the JSON reads.
std::unique_ptr<UserPrincipalStoredEntity> UserPrincipalStoredEntity::FromJson(const Json::Value& value) {
  std::string creatorId = TextMember(value, kCreatorId);
  std::string deviceToken = TextMember(value, kDeviceToken);
  const uint64_t created = TimeMember(value, kCreationTimestamp);
  const uint64_t modified = TimeMember(value, kModificationTimestamp);
  std::string identifier = TextMember(value, kIdentifier);
  return std::make_unique<UserPrincipalStoredEntity>(std::move(creatorId), created, modified, std::move(deviceToken),
                                                     std::move(identifier));
}

}  // namespace orvix::zyn::internal

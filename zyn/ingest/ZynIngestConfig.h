// The telemetry's process-wide configuration (the signed-in user's guid that events carry) and the
// fixed vocabulary that turns the numbers of the event model into the texts events carry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zyn/identity/keyrix/ZynApiResults.h"
#include "zyn/identity/principal/GetZynProfileResult.h"

namespace orvix::zyn::internal {

class ZynIngestConfig {
 public:
  // A copy of the user guid; empty until a profile result named one.
  std::string GetUserGuid() const;
  // Takes the user guid from the member "authId" of a profile result's user-profile JSON: an
  // empty text changes nothing, JSON without the member empties the guid, text that does not
  // parse (or a member that is not a text) leaves it.
  void SetUserProfileInfo(const std::string& userProfile);
  // The same for a profile request's result; nothing changes without a payload.
  void SetUserProfileInfo(const APIStatusResult<GetZynProfileResult>& result);

 private:
  mutable std::mutex mutex_;
  std::string userGuid_;
};

// The one configuration, made on the first call of either; it lives until the process ends.
ZynIngestConfig& GetIngestConfig();
std::shared_ptr<ZynIngestConfig> GetIngestConfigShared();

// Sub-category names; "NotDefine" with an error line for an id without a name.
std::string GetIngestApiName(int32_t subCategory);
// Event category: 1 profile, 2 workflow, 3 network, 4 storage; "NotDefine" with an error line.
std::string GetIngestCategoryName(int32_t category);
// -1 "error", 0 "info"; "unknown".
std::string GetIngestLevelName(int32_t level);
// 0 "notifcation", 1 "response"; "unknown".
std::string GetIngestTypeName(int32_t type);
// Sub-types 1-8; "NotDefine" with an error line.
std::string GetIngestSubTypeName(int32_t subType);
// Kinds of profile response 0-6; "RESPONSE_UNDEFINED".
std::string GetIngestProfileResponseName(int32_t kind);
// Storage operations 0-5; "ZynIngestStorageOp_UNDEFINED".
std::string GetIngestStorageOpName(int32_t operation);
// Storage types 1-3; "NONE".
std::string GetIngestStorageTypeName(int32_t type);
// Installation states of the desktop app, the workflow app and its helper, 1-8; "NONE".
std::string GetIngestLudInstallStateName(int32_t state);

}  // namespace orvix::zyn::internal

// The payload of a finished profile request of the SDK core: the web workflow the application
// must be shown (or none), the signed-in user's profile JSON kept exactly as set (the record does
// not look into it) with its time stamp and cache lifetime, and the record's own status. A plain
// value, copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "compat/platform/clock.h"
#include "zyn/platform/config/ZynStatusCode.h"

namespace orvix::zyn {

// The profile part of a profile result.
struct ZynProfileData {
  ZynProfileData()
      : profileTimestamp(std::chrono::duration_cast<std::chrono::seconds>(
                             compat::clock().wallNow().time_since_epoch())
                             .count()) {}

  std::string userProfile;     // "{}" or empty when there is no user
  int64_t profileTimestamp;    // seconds since 1970 when the profile was made
  int64_t cacheLifetime = 0;   // milliseconds; 0 when the answer named none
};

class GetZynProfileResult {
 public:
  GetZynProfileResult() = default;
  // No workflow and no profile: only the status.
  explicit GetZynProfileResult(int32_t ownStatus) : ownStatus_(ownStatus) {}
  GetZynProfileResult(std::string workflowText, ZynProfileData data, int32_t ownStatus)
      : workflowText_(std::move(workflowText)), data_(std::move(data)), ownStatus_(ownStatus) {}

  const std::string& GetUserProfile() const { return data_.userProfile; }
  void SetUserProfile(const std::string& userProfile) { data_.userProfile = userProfile; }
  int64_t GetProfileTimestamp() const { return data_.profileTimestamp; }
  int64_t GetCacheLifetime() const { return data_.cacheLifetime; }
  const ZynProfileData& GetProfileData() const { return data_; }
  ZynProfileData& ProfileData() { return data_; }

  // The web-workflow descriptor (JSON) to show, empty when none.
  const std::string& GetWorkflowText() const { return workflowText_; }
  void SetWorkflowText(const std::string& text) { workflowText_ = text; }

  int32_t GetOwnStatus() const { return ownStatus_; }
  std::error_code GetOwnError() const { return make_error_code(static_cast<ZynStatusCode>(ownStatus_)); }
  void SetOwnStatus(int32_t status) { ownStatus_ = status; }

 private:
  std::string workflowText_;
  ZynProfileData data_;
  int32_t ownStatus_ = 0;
};

}  // namespace orvix::zyn

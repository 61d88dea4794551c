// The payload of a finished profile request of the SDK core: the signed-in user's profile JSON,
// kept exactly as set (the record does not look into it). A plain value, copied freely.
#pragma once

#include <string>

namespace orvix::zyn {

class GetZynProfileResult {
 public:
  GetZynProfileResult() = default;

  const std::string& GetUserProfile() const { return userProfile_; }
  void SetUserProfile(const std::string& userProfile) { userProfile_ = userProfile; }

 private:
  std::string userProfile_;  // empty when there is none
};

}  // namespace orvix::zyn

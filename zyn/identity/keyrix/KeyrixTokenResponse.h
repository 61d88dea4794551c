// The identity service's token answer, as every token grant returns it.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::zyn {

struct KeyrixTokenResponse {
  std::string access_token;
  std::string device_token;
  std::string error;
  std::string jump;
  uint64_t expires_in = 0;  // the access token's lifetime, in milliseconds
  std::string redirect_uri;
  std::string userId;
  std::string authId;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string countryCode;
  std::string displayName;
  std::string account_type;
  std::string pba;
  std::string dt_format;
};

}  // namespace orvix::zyn

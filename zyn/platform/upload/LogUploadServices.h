// What the recurring log upload needs from the SDK's upper layers: an access token for the upload
// and the stored proxy credentials. The SDK core hands its implementation to the poster; until
// then the plain one below answers "not configured", so nothing is sent.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace orvix::zyn {

class LogUploadServices {
 public:
  virtual ~LogUploadServices() = default;
  // The connector's status; on success `token` is the bearer access token.
  virtual std::error_code GetConnectorStatus(std::string& token) = 0;
  // An access token from the identity service; on success `tokenResponse` is its JSON answer.
  virtual std::error_code KeyrixAccessToken(bool flag, std::string& tokenResponse) = 0;
  // 0 with both proxy values from storage; 4 when no storage can be had.
  virtual uint32_t GetProxyCredentials(std::string& userName, std::string& password) = 0;
};

// Stands in until the SDK core installs its services: no token, no credentials, and a log line
// that says so.
class PlainLogUploadServices : public LogUploadServices {
 public:
  std::error_code GetConnectorStatus(std::string& token) override;
  std::error_code KeyrixAccessToken(bool flag, std::string& tokenResponse) override;
  uint32_t GetProxyCredentials(std::string& userName, std::string& password) override;
};

// The "access_token" member of a token answer; "" when the text is empty, not JSON or has none.
std::string GetAccessTokenFromJson(const std::string& json);

}  // namespace orvix::zyn

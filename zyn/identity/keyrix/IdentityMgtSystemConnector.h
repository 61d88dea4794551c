// The identity-service client's table of operations.
#pragma once

#include <cstdint>
#include <string>

#include "zyn/identity/keyrix/KeyrixClientInfo.h"
#include "zyn/identity/keyrix/KeyrixTokenResponse.h"

namespace orvix::zyn {

// Pure abstract table of identity-service operations: most return an int32 status and hand results
// back through reference parameters; the URL builders and GetPendingJumpData return strings
// directly, and GetClientInfo a pointer.
class IdentityMgtSystemConnector {
 public:
  // Fills the answer and debug id and reports through deviceTokenChanged whether the device token
  // changed; refresh is passed through to the implementation.
  virtual int32_t FetchAccessTokenFromDeviceToken(const std::string& deviceToken, const std::string& deviceId,
                                                  std::string& answer, bool& deviceTokenChanged,
                                                  std::string& debugId, bool refresh) = 0;
  virtual int32_t BuildJumpUrlWorkflow(const std::string& jumpUrl, const std::string& redirectUri,
                                       const std::string& debugId, std::string& workflow) = 0;
  // Status plus the access token through an out-parameter, keyed by the device token.
  virtual int32_t GetCachedAccessToken(const std::string& deviceToken, std::string& accessToken) = 0;
  virtual int32_t LookupCachedAccessToken(const std::string& deviceToken, std::string& accessToken,
                                          std::string& answer) = 0;
  // Returns the answer text and the expiry through out-parameters.
  virtual int32_t FetchAccessTokenForAuthCode(const std::string& code, std::string& answer, uint64_t& expiresIn) = 0;
  // Yields the device token, access token, expiry, user-info flag and answer together from one
  // auth code.
  virtual int32_t FetchDeviceTokenForAuthCode(const std::string& code, const std::string& deviceId,
                                              const std::string& jumpInstanceId, std::string& deviceToken,
                                              std::string& accessToken, uint64_t& expiresIn, bool& hasUserInfo,
                                              std::string& answer) = 0;
  // Reports through deviceTokenChanged whether the device token changed and can hand back a jump
  // workflow alongside the token.
  virtual int32_t GetAccessToken(const std::string& deviceToken, const std::string& deviceId,
                                 std::string& accessToken, std::string& jumpWorkflow, bool& deviceTokenChanged) = 0;
  // Like GetAccessToken, but fills a whole KeyrixTokenResponse instead of a token string.
  virtual int32_t GetAccessTokenInfo(const std::string& deviceToken, const std::string& deviceId,
                                     KeyrixTokenResponse& info, std::string& jumpWorkflow,
                                     bool& deviceTokenChanged) = 0;
  virtual int32_t FetchProfile(const std::string& token, std::string& profile, bool force) = 0;
  // Besides the status, returns a revocation kind through an out-parameter.
  virtual int32_t RevokeDeviceToken(const std::string& deviceToken, int32_t& revocationKind) = 0;
  virtual void ClearCaches() = 0;
  virtual int32_t FetchContinueToken(const std::string& accessToken, const std::string& targetClientId,
                                     const std::string& targetScope, const std::string& targetRedirectUri,
                                     const std::string& targetResponseType, std::string& answer) = 0;
  // Turns answer text into a token response; the status tells whether parsing succeeded.
  virtual int32_t ParseTokenResponse(const std::string& answer, KeyrixTokenResponse& out) = 0;
  virtual int32_t ParseJumpResponse(const std::string& answer, std::string& jump) = 0;
  virtual KeyrixClientInfo* GetClientInfo() = 0;
  // Virtual, so an implementation can be deleted through this interface.
  virtual ~IdentityMgtSystemConnector() = default;
  // Returns the URL itself rather than a status.
  virtual std::string BuildAuthorizeUrl(const std::string& deviceId) = 0;
  virtual std::string BuildLogoutUrl() = 0;
  virtual int32_t GetKeyrixZuzuInternalExternalBrowserUrls(std::string& internalUrl, std::string& externalUrl) = 0;
  virtual int32_t GetKeyrixJumpInternalExternalBrowserUrls(const std::string& jumpUrl, const std::string& redirectUri,
                                                           std::string& internalUrl, std::string& externalUrl) = 0;
  virtual int32_t FetchDeviceTokenFromAuthCodeForSystemBrowser(const std::string& code, const std::string& deviceId,
                                                               std::string& deviceToken, std::string& accessToken,
                                                               uint64_t& expiresIn, std::string& answer) = 0;
  // Looks the data up by workflow instance id and returns it directly.
  virtual std::string GetPendingJumpData(const std::string& workflowInstanceId) = 0;
};

}  // namespace orvix::zyn

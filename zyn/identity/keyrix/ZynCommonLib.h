// The SDK core's operations that the identity-service client needs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zyn/identity/keyrix/KeyrixConnector.h"

namespace orvix::zyn {

class ZynCommonLib {
 public:
  // The SDK status code of a connector status; 503 for numbers outside 0-43.
  static int32_t MapConnectorStatus(int32_t connectorStatus);
  // Saves a new device token (and the token answer, or an empty text) as the principal, with the
  // factory's current device id, as a new device token; the SDK status of the manager's answer.
  static int32_t SavePrincipalWithDeviceId(const std::string& deviceToken, const std::string& answer);
  // The SDK status of a principal manager's status: 0 0, 1 240, 2 239, 3 237, 4 and 5 238, 6 242,
  // 7 102, 8 5, 9 106, 10 104, 11 103, any other 501.
  static int32_t MapPrincipalSaveStatus(uint32_t managerStatus);
  // The local sign-out clean-up: the stored principal and the user's profile go.
  static void ClearCachedUserData();
};

// Replaces the save of SavePrincipalWithDeviceId (tests record the saves with it; empty: the
// principal manager's). Returns the previous one.
using SavePrincipalHandler = std::function<int32_t(const std::string& deviceToken, const std::string& answer)>;
SavePrincipalHandler SetSavePrincipalHandler(SavePrincipalHandler handler);

// A client identity whose client id, secret and scope are the given texts or, for each empty one,
// the SDK configuration's; the host is the configuration's identity-service host. Null without a
// configuration.
std::unique_ptr<KeyrixClientInfo> CreateKeyrixClientInfo(const std::string& scope, const std::string& clientId,
                                                         const std::string& clientSecret);
// A connector owning such a client identity; null without a configuration.
std::unique_ptr<KeyrixConnector> CreateKeyrixConnector(const std::string& scope, const std::string& clientId,
                                                       const std::string& clientSecret);

}  // namespace orvix::zyn

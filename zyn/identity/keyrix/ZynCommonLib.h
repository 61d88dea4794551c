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
  // Hands a new device token (and the token answer, or an empty text) to the principal store;
  // the SDK status of the store's answer. 501 while no store is installed.
  static int32_t SavePrincipalWithDeviceId(const std::string& deviceToken, const std::string& answer);
};

// The principal store's save operation as SavePrincipalWithDeviceId calls it; the principal
// layer above this library installs it (empty: none). Returns the previous one.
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

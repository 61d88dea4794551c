// The client identity of one identity-service connector.
#pragma once

#include <string>

namespace orvix::zyn {

// Immutable holder of four strings fixed at construction; each getter returns a const reference
// that stays valid while the object lives.
class KeyrixClientInfo {
 public:
  // Takes each string by value and moves it into its member.
  KeyrixClientInfo(std::string clientId, std::string clientSecret, std::string scope, std::string identityServiceHost)
      : clientId_(std::move(clientId)),
        clientSecret_(std::move(clientSecret)),
        scope_(std::move(scope)),
        identityServiceHost_(std::move(identityServiceHost)) {}

  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetClientSecret() const { return clientSecret_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetIdentityServiceHost() const { return identityServiceHost_; }

 private:
  std::string clientId_;
  std::string clientSecret_;
  std::string scope_;
  std::string identityServiceHost_;
};

}  // namespace orvix::zyn

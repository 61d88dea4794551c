// The process-wide switches of the server's control settings: whether sign-in may move to the
// system browser, and which keychain operations must go through the SDK's helper tool. The
// controller reads the first; the keychain store reads the routing through KeychainRouting,
// which this profile answers from the moment it exists.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

namespace orvix::zyn::internal {

struct ServerControlSettings;
bool ApplyServerControlSettings(const Json::Value& settings, ServerControlSettings& out);

class ServerConfiguredControlProfile {
 public:
  // The one instance, made on first use; it lives until the process ends.
  static ServerConfiguredControlProfile* GetInstance();

  // The service forbids moving sign-in to the system browser.
  bool IsExternalBrowserAuthDisabled() const;

  // Logs the new mask, then stores it; the field lock is taken before the logging lock.
  void SetKeychainRouteMask(int32_t mask);

  bool IsKeychainWriteRoutedToZynu() const { return HasRouteBit(writeRouteBit_); }
  bool IsKeychainReadRoutedToZynu() const { return HasRouteBit(readRouteBit_); }
  bool IsKeychainDeleteRoutedToZynu() const { return HasRouteBit(deleteRouteBit_); }

  ServerConfiguredControlProfile(const ServerConfiguredControlProfile&) = delete;
  ServerConfiguredControlProfile& operator=(const ServerConfiguredControlProfile&) = delete;

 private:
  // The settings reader is the switch's only writer.
  friend bool ApplyServerControlSettings(const Json::Value& settings, ServerControlSettings& out);

  ServerConfiguredControlProfile() = default;
  void SetExternalBrowserAuthDisabled(bool disabled);
  bool HasRouteBit(int32_t bit) const;

  const std::string name_ = "ServerConfiguredControlProfile";
  mutable std::mutex fieldMutex_;
  bool externalBrowserAuthDisabled_ = false;
  int32_t keychainRouteMask_ = 0;
  const int32_t writeRouteBit_ = 1;
  const int32_t readRouteBit_ = 2;
  const int32_t deleteRouteBit_ = 4;
};

}  // namespace orvix::zyn::internal

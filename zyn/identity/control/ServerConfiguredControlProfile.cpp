/*
 * Makes the process-wide profile and answers the keychain store's routing questions from it.
 * GetInstance makes the profile once and, in the same step, installs an adapter that forwards each
 * routing query to the profile's mask. From then on, routing answers come from the profile. Each
 * getter and setter takes the field mutex for its single read or write.
 */
#include "zyn/identity/control/ServerConfiguredControlProfile.h"

#include "zyn/platform/config/KeychainRouting.h"
#include "zyn/platform/logging/LogLevel.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn::internal {
namespace {

// The keychain store sits below this library, so it asks through the platform's seam.
class ProfileKeychainRouting : public KeychainRouting {
 public:
  explicit ProfileKeychainRouting(const ServerConfiguredControlProfile& profile) : profile_(profile) {}
  bool IsKeychainWriteRoutedToZynu() const override { return profile_.IsKeychainWriteRoutedToZynu(); }
  bool IsKeychainReadRoutedToZynu() const override { return profile_.IsKeychainReadRoutedToZynu(); }
  bool IsKeychainDeleteRoutedToZynu() const override { return profile_.IsKeychainDeleteRoutedToZynu(); }

 private:
  // Only a reference is kept; the profile is never deleted, so the reference stays valid for the
  // adapter's whole life.
  const ServerConfiguredControlProfile& profile_;
};

}  // namespace

ServerConfiguredControlProfile* ServerConfiguredControlProfile::GetInstance() {
  // Made under the compiler's guard of the local static, which is the creation lock.
  static ServerConfiguredControlProfile* instance = [] {
    auto* profile = new ServerConfiguredControlProfile();
    SetKeychainRouting(new ProfileKeychainRouting(*profile));
    return profile;
  }();
  return instance;
}

bool ServerConfiguredControlProfile::IsExternalBrowserAuthDisabled() const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return externalBrowserAuthDisabled_;
}

void ServerConfiguredControlProfile::SetKeychainRouteMask(int32_t mask) {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  ZynLog(name_.c_str(), kLogInfo, nullptr, "Keychain route mask from the server: %d", mask);
  keychainRouteMask_ = mask;
}

void ServerConfiguredControlProfile::SetExternalBrowserAuthDisabled(bool disabled) {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  externalBrowserAuthDisabled_ = disabled;
}

// Example: a mask of 5 routes writes (bit 1) and deletes (bit 4) but not reads (bit 2).
bool ServerConfiguredControlProfile::HasRouteBit(int32_t bit) const {
  std::lock_guard<std::mutex> lock(fieldMutex_);
  return (keychainRouteMask_ & bit) != 0;
}

}  // namespace orvix::zyn::internal

// Which keychain operations the server's control settings send through the SDK's helper tool.
// The keychain store asks this before every item operation; the settings live in the identity
// library above storage, which installs its answer here when its control profile comes up.
// Until then nothing is routed, which is also what the profile answers before any settings.
#pragma once

namespace orvix::zyn {

class KeychainRouting {
 public:
  virtual ~KeychainRouting() = default;
  virtual bool IsKeychainWriteRoutedToZynu() const = 0;
  virtual bool IsKeychainReadRoutedToZynu() const = 0;
  virtual bool IsKeychainDeleteRoutedToZynu() const = 0;
};

// The installed answer, or the plain one that routes nothing. Never null.
const KeychainRouting& GetKeychainRouting();

// Installs `routing` (null: the plain one again). It must live until the process ends or until
// it is replaced.
void SetKeychainRouting(const KeychainRouting* routing);

}  // namespace orvix::zyn

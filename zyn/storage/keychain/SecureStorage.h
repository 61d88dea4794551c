// The SDK's item store as its users see it: items addressed by a service name and a key, each
// operation answering a storage status (0 done, 8 no such item). DataStorage is the one store.
#pragma once

#include <string>

#include "zyn/platform/encoding/Encodings.h"
#include "zyn/storage/common/SecureStorageStatus.h"

namespace orvix::zyn {

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;

  // `attributes` (may be null) are stored beside the item on a write; a read appends the stored
  // pairs and the item's time to them.
  virtual SecureStorageStatus Set(const std::string& service, const std::string& key, const std::string& value,
                                  const NameValueList* attributes) = 0;
  virtual SecureStorageStatus Get(const std::string& service, const std::string& key, std::string& value,
                                  NameValueList* attributes) = 0;
  virtual SecureStorageStatus Delete(const std::string& service, const std::string& key, bool flag) = 0;
  // As the three above, but a new keychain item goes into the system's keychain.
  virtual SecureStorageStatus SetWithFlag(const std::string& service, const std::string& key,
                                          const std::string& value, const NameValueList* attributes) = 0;
  virtual SecureStorageStatus GetWithFlag(const std::string& service, const std::string& key, std::string& value,
                                          NameValueList* attributes) = 0;
  virtual SecureStorageStatus DeleteWithFlag(const std::string& service, const std::string& key, bool flag) = 0;
};

}  // namespace orvix::zyn

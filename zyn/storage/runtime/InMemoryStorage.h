// The identity values several SDK components share while the process runs and that no store
// keeps: the current identity (the device token once an identity is known), its device id and the
// user GUID the SDK recorded at start. One instance per process; a reset empties it in place, so
// pointers callers hold stay valid.
#pragma once

#include <mutex>
#include <string>

namespace orvix::zyn {

class InMemoryStorage {
 public:
  // The process-wide instance, never null.
  static InMemoryStorage* GetInstance();

  // Empties the three values. Returns true.
  bool Reset();

  std::string GetUserGuid() const;
  std::string GetDeviceId() const;
  std::string GetCachedGuid() const;
  void SetUserGuid(const std::string& value);
  void SetDeviceId(const std::string& value);
  void SetCachedGuid(const std::string& value);

  // Forgets the current identity (user GUID and device id); the cached GUID stays.
  void ClearUserData();

  InMemoryStorage(const InMemoryStorage&) = delete;
  InMemoryStorage& operator=(const InMemoryStorage&) = delete;

 private:
  InMemoryStorage() = default;

  std::string userGuid_;
  std::string deviceId_;
  std::string cachedGuid_;
  const std::string name_ = "InMemoryStorage";
};

}  // namespace orvix::zyn

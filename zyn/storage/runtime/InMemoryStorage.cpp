/*
 * Keeps three identity strings for the whole process, guarded by one mutex that every method
 * takes, so callers on any thread read and write whole values. Getters return copies made under
 * the lock. Reset clears all three values, while ClearUserData clears only the identity and device
 * id.
 */
#include "zyn/storage/runtime/InMemoryStorage.h"

#include "zyn/platform/encoding/HiddenString.h"
#include "zyn/platform/logging/ZynLog.h"

namespace orvix::zyn {
namespace {

constexpr auto kUserGuidSet = HideString("Current identity replaced");
constexpr auto kUserDataCleared = HideString("Current identity and device id cleared");

// One mutex for the instance pointer and every field; it lives as long as the instance.
std::mutex& StateMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

InMemoryStorage* InMemoryStorage::GetInstance() {
  // The same lock guards first creation, so concurrent first calls receive one instance. The
  // instance is never deleted.
  std::lock_guard<std::mutex> lock(StateMutex());
  static InMemoryStorage* instance = nullptr;
  if (instance == nullptr) instance = new InMemoryStorage();
  return instance;
}

bool InMemoryStorage::Reset() {
  std::lock_guard<std::mutex> lock(StateMutex());
  userGuid_.clear();
  deviceId_.clear();
  cachedGuid_.clear();
  return true;
}

std::string InMemoryStorage::GetUserGuid() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  // Copied out while the lock is held, so a concurrent setter cannot leave the caller with a
  // half-written value.
  return userGuid_;
}

std::string InMemoryStorage::GetDeviceId() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  return deviceId_;
}

std::string InMemoryStorage::GetCachedGuid() const {
  std::lock_guard<std::mutex> lock(StateMutex());
  return cachedGuid_;
}

void InMemoryStorage::SetUserGuid(const std::string& value) {
  // Logged before the state lock is taken: the logging lock and this one are never held together.
  ZynLog(name_.c_str(), kLogDebug, nullptr, "%s", RevealHiddenString(kUserGuidSet).c_str());
  std::lock_guard<std::mutex> lock(StateMutex());
  userGuid_ = value;
}

void InMemoryStorage::SetDeviceId(const std::string& value) {
  std::lock_guard<std::mutex> lock(StateMutex());
  deviceId_ = value;
}

void InMemoryStorage::SetCachedGuid(const std::string& value) {
  std::lock_guard<std::mutex> lock(StateMutex());
  cachedGuid_ = value;
}

void InMemoryStorage::ClearUserData() {
  // Logged before the lock is taken, for the same reason as in SetUserGuid.
  ZynLog(name_.c_str(), kLogDebug, nullptr, "%s", RevealHiddenString(kUserDataCleared).c_str());
  std::lock_guard<std::mutex> lock(StateMutex());
  userGuid_.clear();
  deviceId_.clear();
}

}  // namespace orvix::zyn

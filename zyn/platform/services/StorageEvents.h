// Storage telemetry as the platform layer reports it. The SDK's telemetry sits above this
// library, so it installs its sink here when it starts; until then events are handed to nobody.
// Tests install a recording sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvix::zyn {

// The details handed with every storage telemetry event.
struct StorageEventDetails {
  explicit StorageEventDetails(int32_t type = 0) : storeType(type) {}

  std::string installedPath;
  std::string sharedLibrariesPath;
  std::string userAgent;
  int32_t resourcePresent = 0;
  int32_t storeType = 0;  // 1 file store, 2 keychain
  std::string contentAction;
  std::string contentName;
};
using StorageOpStatus = StorageEventDetails;

// The status code of a storage event that reports a failure.
inline constexpr int32_t kStorageGenericFailure = 503;

// One queued storage event as the sink receives it.
struct StorageEvent {
  int32_t subCategory = 0;
  int32_t statusCode = 0;
  std::string errorCode;
  std::string description;
  int32_t osError = 0;
  StorageEventDetails details;
  int32_t last = 0;
};

using StorageEventSink = std::function<void(const StorageEvent&)>;

// Replaces the sink (empty: events go nowhere). Returns the previous one.
StorageEventSink SetStorageEventSink(StorageEventSink sink);

// Queues one general storage event; an empty error-code text becomes "-1" when the status code
// is not 0 and "0" otherwise. Never fails towards the caller.
void ReportStorageEvent(int32_t subCategory, int32_t statusCode, const std::string& errorCode,
                        const std::string& description, int32_t& osError, const StorageOpStatus& details,
                        int32_t last);

// One queued event of a named storage item (an item key, or an event name such as "Fallback").
struct StorageItemEvent {
  std::string key;
  int32_t kind = 0;  // 1 create, 2 lookup/read, 3 modify/write, 4 delete
  std::string errorCode;
  bool failed = false;
  std::string description;
  StorageEventDetails details;
  int32_t last = 0;
};

using StorageItemEventSink = std::function<void(const StorageItemEvent&)>;

// Replaces the item-event sink (empty: events go nowhere). Returns the previous one.
StorageItemEventSink SetStorageItemEventSink(StorageItemEventSink sink);

// Queues one event of a named item. Never fails towards the caller.
void ReportStorageItemEvent(const std::string& key, int32_t kind, const std::string& errorCode, bool failed,
                            const std::string& description, const StorageOpStatus& details, int32_t last);

// One queued keychain event: an operation on an item's access or attributes (with its event
// number), or the creation of an access object (number 0).
struct KeychainEvent {
  enum Source : int32_t { kItem = 1, kAccess = 2 };
  Source source = kItem;
  int32_t kind = 0;
  std::string errorCode;  // the OS status in decimal
  int32_t number = 0;
  bool failed = false;
  StorageEventDetails details;
  int32_t last = 0;
};

using KeychainEventSink = std::function<void(const KeychainEvent&)>;

// Replaces the keychain-event sink (empty: events go nowhere). Returns the previous one.
KeychainEventSink SetKeychainEventSink(KeychainEventSink sink);

// Queues one keychain event of `kind` with its event number. Never fails towards the caller.
void ReportKeychainItemEvent(int32_t kind, const std::string& errorCode, int32_t number, bool failed,
                             const StorageOpStatus& details, int32_t last);
// Queues one keychain access-control event of `kind`. Never fails towards the caller.
void ReportKeychainAccessEvent(int32_t kind, const std::string& errorCode, bool failed, const StorageOpStatus& details,
                               int32_t last);

}  // namespace orvix::zyn

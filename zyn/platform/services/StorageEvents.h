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

}  // namespace orvix::zyn
